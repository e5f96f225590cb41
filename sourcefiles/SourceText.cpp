/*
 * Turns source files into UTF-8 lines and answers requests for a line with its neighbours.
 * SourceLines::For has the finder turn a name into a path, loads the file on the first request and
 * keeps the outcome in files_, then cuts out the lines with ContextLines. Load reads the bytes up
 * to a size limit and hands them to FromBytes, which decodes the whole text before splitting it.
 */
#include "sourcefiles/SourceText.h"

#include <fstream>

#include "platform/CodePage.h"
#include "sourcefiles/SourcePaths.h"

namespace vorna {

namespace {

bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t length = 0;
        std::uint32_t min = 0, value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // min is the smallest value that needs this many bytes. It exposes overlong forms: C0
            // 80 decodes to 0, below 0x80, and is refused, while C3 84 gives 0xC4 and passes.
            length = 2, min = 0x80, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, value = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            value = (value << 6) | (t & 0x3F);
        }
        // Besides overlong forms, values past the end of Unicode and surrogate halves are not
        // valid UTF-8.
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string DecodeText(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string units;
        // An odd byte at the end makes no whole unit and is left out.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return UnicodeToUtf8(units);
    }
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (IsValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    AppendAnsiAsUtf8(bytes, out);
    return out;
}

}  // namespace

SourceText SourceText::FromBytes(std::string_view bytes) {
    // Decoding has to come before the split: in UTF-16 a byte 0x0A can be half of another
    // character, such as U+010A.
    const std::string text = DecodeText(bytes);
    SourceText source;
    std::size_t start = 0;
    // A line end that closes the text adds no empty line after it: "a\n" is one line, and empty
    // text has none.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        source.lines_.emplace_back(line);
        start = end + 1;
    }
    return source;
}

std::optional<SourceText> SourceText::Load(const std::string& path, std::string& error) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        error = "cannot be opened";
        return std::nullopt;
    }
    std::string bytes;
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each piece, so a huge file is given up soon after it passes the limit; one
        // of exactly 64 MiB is accepted.
        if (bytes.size() > kMaxBytes) {
            error = "is larger than " + std::to_string(kMaxBytes >> 20) + " MiB";
            return std::nullopt;
        }
    }
    if (in.bad() || !in.eof()) {
        error = "cannot be read to its end";
        return std::nullopt;
    }
    return FromBytes(bytes);
}

std::vector<SourceContextLine> ContextLines(const SourceText& text, std::uint32_t line,
                                            std::uint32_t around) {
    std::vector<SourceContextLine> lines;
    if (line == 0 || line > text.LineCount()) return lines;
    const std::uint32_t first = line > around ? line - around : 1;
    // The sum is made in 64 bits so that a large `around` cannot wrap it.
    const std::uint64_t last = std::min<std::uint64_t>(std::uint64_t(line) + around, text.LineCount());
    for (std::uint64_t n = first; n <= last; ++n)
        lines.push_back({static_cast<std::uint32_t>(n), std::string(text.Line(n)), n == line});
    return lines;
}

std::optional<SourceLines::Shown> SourceLines::For(std::string_view name, std::uint32_t line) {
    if (name.empty() || line == 0) return std::nullopt;
    auto it = files_.find(name);
    if (it == files_.end()) {
        File file;
        file.path = finder_.Find(name).path;
        std::string error;
        if (!file.path.empty()) file.text = SourceText::Load(file.path, error);
        // A file that was not found or not loaded is stored as well, without text, so later
        // requests for that name do not try again.
        it = files_.emplace(std::string(name), std::move(file)).first;
    }
    if (!it->second.text) return std::nullopt;
    Shown shown{it->second.path, ContextLines(*it->second.text, line, kContext)};
    if (shown.lines.empty()) return std::nullopt;
    return shown;
}

}  // namespace vorna
