// The lines of source files, for showing the source line of an address
// with its context as crash services do.
//
// Text is read as UTF-8 when it is valid UTF-8 (a byte order mark is
// dropped), as UTF-16 LE after its byte order mark, and otherwise in the
// ANSI code page of the MAP files (platform/CodePage.h), since Delphi sources
// are saved in one of these.  Lines end at LF; a CR before it is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sourcefiles/SourceFinder.h"

namespace vorna {

class SourceText {
public:
    static constexpr std::uint64_t kMaxBytes = 64ull << 20;  // larger files are not shown

    // From a file (UTF-8 path); none, with `error`, when it cannot be read
    // or is larger than kMaxBytes.
    static std::optional<SourceText> Load(const std::string& path, std::string& error);
    static SourceText FromBytes(std::string_view bytes);

    std::size_t LineCount() const { return lines_.size(); }
    // Line `number` (counted from 1), UTF-8 without its end.
    std::string_view Line(std::size_t number) const { return lines_.at(number - 1); }

private:
    std::vector<std::string> lines_;
};

struct SourceContextLine {
    std::uint32_t number = 0;
    std::string text;  // UTF-8
    bool current = false;
};

// Line `line` with up to `around` lines before and after it; empty when the
// text has no such line.
std::vector<SourceContextLine> ContextLines(const SourceText& text, std::uint32_t line, std::uint32_t around);

// The lines of the files that debug data name, found with a SourceFinder,
// each file found and read once.
class SourceLines {
public:
    static constexpr std::uint32_t kContext = 2;

    explicit SourceLines(const std::vector<std::string>& folders) : finder_(folders) {}

    struct Shown {
        std::string path;  // the file found
        std::vector<SourceContextLine> lines;
    };
    // None when the file is not found, cannot be read or has no such line.
    std::optional<Shown> For(std::string_view name, std::uint32_t line);

    const SourceFinder& Finder() const { return finder_; }

private:
    struct File {
        std::string path;
        std::optional<SourceText> text;
    };
    SourceFinder finder_;
    std::map<std::string, File, std::less<>> files_;  // by the name asked for
};

}  // namespace vorna
