/*
 * Gives each exception its address and message text. The address is hashed from the throw site
 * once, at construction. RaiseOSError and AssertionFailure pass on the site they were given, so
 * the report names their caller's line, not one in here.
 */
#include "platform/Errors.h"

#include "platform/PathText.h"

namespace vorna {
namespace {

// FNV-1a over "file:line": the same throw site names the same address in
// every build of the same sources.
std::uint32_t AddressOf(const ThrowSite& where) {
    std::uint32_t hash = 2166136261u;
    auto mix = [&hash](std::string_view text) {
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 16777619u;
        }
    };
    mix(FileNameOfPath(where.file));
    mix(":");
    mix(std::to_string(where.line));
    return hash;
}

}  // namespace

Exception::Exception(std::string message, ThrowSite where)
    : message_(std::move(message)), address_(AddressOf(where)) {}

std::string TidySystemMessage(std::string text) {
    // Cutting comes before trimming, so a blank or full stop left at the end by the cut goes too.
    if (text.size() > 256) text.resize(256);
    // The unsigned cast keeps UTF-8 bytes above 127 from comparing as negative and being stripped
    // as blanks.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.'))
        text.pop_back();
    return text;
}

void RaiseOSError(int code, ThrowSite where) {
    throw EOSError("Erreur système. Code : " + std::to_string(code) + ".\r\n" + SysErrorMessage(code), where);
}

void AssertionFailure(std::string_view message, std::string_view sourceName, int line, ThrowSite where) {
    std::string text(message.empty() ? std::string_view("Echec de l'assertion") : message);
    text += " (";
    text += sourceName;
    text += ", ligne ";
    text += std::to_string(line);
    text += ")";
    throw EAssertionFailed(std::move(text), where);
}

}  // namespace vorna
