// Reading the linker's MAP text.
//
// A detailed MAP file is 8-bit text in four sections, always in this order:
//
//    Start         Length     Name                   Class
//    0001:00401000 000084C1CH .text                  CODE          <- segment classes
//
//   Detailed map of segments
//    0001:00000000 0000E2C4 C=CODE S=.text G=(none) M=System ACBP=A9 <- unit pieces
//
//     Address             Publics by Name                           <- publics (twice:
//    0001:00002B80       System.SysUtils.Format                        by name, by value)
//
//   Line numbers for System(System.pas) segment .text              <- per unit and segment
//     209 0001:00002B80   210 0001:00002B84 ...                       line/address pairs
//
// TAbstractMapParser holds the whole file for its lifetime and walks it once,
// front to back, reporting each recognised entry to one of six handlers.  It
// copies nothing: names travel as positions in the held text (TMapTextPos) and
// become text only when MapTextToString is asked for them.
//
// The held text has no terminator of its own, so every reader of the walk
// checks the end.  One byte beyond the end is guaranteed to be an LF that does
// not belong to the text (see FileMapping.h); it lets MapTextToString, which
// gets a bare position, stop at the end of the text exactly as it stops at a
// line end.  Malformed text never fails: missing numbers read as 0, missing
// words as empty tokens, and a section ends at the first line that does not
// begin with a decimal digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vorna {

class TFileMapping;

// The position of one byte of the held MAP text, or none.  Valid while the
// parser that handed it out lives.
struct TMapTextPos {
    const char* Ptr = nullptr;

    explicit operator bool() const noexcept { return Ptr != nullptr; }
    bool operator==(const TMapTextPos&) const = default;
};

// A MAP address segment:offset, both written in hexadecimal.
struct TMapLocation {
    std::uint16_t SegNumber = 0;  // low 16 bits of the segment value read
    std::uint32_t SegOffset = 0;  // compared as unsigned wherever compared

    bool operator==(const TMapLocation&) const = default;
};

// MAP text given in memory instead of by file name (tests, fuzzing, tools
// that already hold the bytes).  The parser keeps its own copy.
struct TMapTextBytes {
    std::string_view Text;
};

// One line-number pair as the walk reads it.
struct TMapLinePair {
    std::int32_t LineNo = 0;
    TMapLocation Location;
};

class TAbstractMapParser {
public:
    // Holds the text of the file when it exists and is not a directory;
    // otherwise holds none and the walk reports nothing.  Raises EOSError when
    // the file cannot be opened, EFileMappingError "Failed to create
    // FileMapping" when it cannot be mapped (an empty file), and
    // EFileMappingViewError for a failed view or size query.  Does not walk.
    TAbstractMapParser(const std::string& mapPath, std::uint32_t moduleBase);
    // Holds a copy of the given bytes (an empty text is held, with length 0).
    TAbstractMapParser(TMapTextBytes text, std::uint32_t moduleBase);
    virtual ~TAbstractMapParser();

    TAbstractMapParser(const TAbstractMapParser&) = delete;
    TAbstractMapParser& operator=(const TAbstractMapParser&) = delete;

    // The name at a position, decoded from the 8-bit code page:
    //  - at '(' : the bytes after it up to ')' or a line end (a file name);
    //  - toLineEnd set: up to '(' or a line end (a public's whole name);
    //  - otherwise: up to '(' or white space (one word).
    // No position gives empty text; the end of the text ends every form.
    static std::u16string MapTextToString(TMapTextPos textPos, bool toLineEnd);
    // The same bytes, undecoded; a view into the held text.
    static std::string_view MapTextSpan(TMapTextPos textPos, bool toLineEnd);

    bool HasText() const noexcept { return FText != nullptr; }
    const char* TextStart() const noexcept { return FText; }
    std::size_t TextLength() const noexcept { return FLength; }
    std::uint32_t ModuleBase() const noexcept { return FModuleBase; }
    TMapTextPos CurrentUnitPos() const noexcept { return FCurrentUnitPos; }
    TMapTextPos CurrentFilePos() const noexcept { return FCurrentFilePos; }

protected:
    // Walks the held text once and calls the handlers in text order.
    void ReadMapText();

    virtual void HandleClassEntry(TMapLocation location, std::uint32_t length, TMapTextPos sectionPos,
                                  TMapTextPos classPos) = 0;
    virtual void HandleSegmentEntry(TMapLocation location, std::uint32_t length, TMapTextPos classPos,
                                    TMapTextPos unitPos) = 0;
    virtual void HandlePublicByName(TMapLocation location, TMapTextPos namePos) = 0;
    virtual void HandlePublicByValue(TMapLocation location, TMapTextPos namePos) = 0;
    virtual void HandleLineUnit(TMapTextPos unitPos, TMapTextPos filePos) = 0;
    virtual void HandleLineNumber(std::int32_t lineNo, TMapLocation location) = 0;
    // The pairs of one block, up to a few hundred at a time, in text order
    // and before the next block's HandleLineUnit: by default HandleLineNumber
    // for each, in turn; a parser may take them all in one call.
    virtual void HandleLineNumbers(std::span<const TMapLinePair> pairs);

private:
    std::unique_ptr<TFileMapping> FMapping;  // a mapped file, or
    std::unique_ptr<char[]> FCopy;           // a copy of in-memory text
    const char* FText = nullptr;             // none when no file existed
    std::size_t FLength = 0;
    std::uint32_t FModuleBase = 0;
    TMapTextPos FCurrentUnitPos;
    TMapTextPos FCurrentFilePos;
};

}  // namespace vorna
