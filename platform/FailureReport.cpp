/*
 * Turns whatever escapes the program's body into report text on standard error and exit status 1.
 * RunWithFailureReport converts foreign exceptions to the tool's own type, and WriteFailureReport
 * then formats, converts and writes them all the same way.
 */
#include "platform/FailureReport.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

namespace vorna {

std::string FormatFailureReport(std::string_view className, std::string_view executableName,
                                std::uint32_t address, std::string_view message) {
    // Eight digits and the terminating NUL; 0x1A2B becomes 00001A2B.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(address));
    std::string text = "Exception ";
    text += className;
    text += " dans le module ";
    text += executableName;
    text += " dans ";
    text += hex;
    text += ".\r\n";
    text += message;
    // "Disk full" gains a full stop, "Disk full." stays as it is, and an empty message leaves an
    // empty line.
    if (!message.empty() && message.back() != '.') text += '.';
    text += "\r\n";
    return text;
}

std::string FormatFailureReport(const Exception& error, std::string_view executableName, bool withDetail) {
    std::string text =
        FormatFailureReport(error.ClassName(), executableName, error.Address(), error.Message());
    if (withDetail && !error.Detail().empty()) {
        text += error.Detail();
        text += "\r\n";
    }
    return text;
}

bool VerboseFailureReport() {
    const char* value = std::getenv("VORNAPACK_VERBOSE");
    return value != nullptr && std::string_view(value) == "1";
}

int WriteFailureReport(const Exception& error, std::string_view executableName) {
    // Both output layers are flushed first, so the report follows the normal output when the two
    // streams share a terminal.
    std::cout.flush();
    std::fflush(stdout);
    const std::string text =
        ToConsoleText(FormatFailureReport(error, executableName, VerboseFailureReport()));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
}

int RunWithFailureReport(const std::function<int()>& body, std::string_view executableName) {
    try {
        return body();
    } catch (const Exception& error) {
        // This handler must precede the one for std::exception, its base class, which would lose
        // the class name, address and detail.
        return WriteFailureReport(error, executableName);
    } catch (const std::bad_alloc&) {
        // The original throw site is unknown here, so the reported address is derived from this
        // handler's own line.
        return WriteFailureReport(EOutOfMemory(std::string(kOutOfMemoryMessage)), executableName);
    } catch (const std::exception& error) {
        return WriteFailureReport(Exception(error.what()), executableName);
    } catch (...) {
        return WriteFailureReport(Exception("Erreur inconnue"), executableName);
    }
}

}  // namespace vorna
