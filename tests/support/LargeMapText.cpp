/*
 * Makes up the text of a linker map of roughly a wanted size; the same seed and size give the same
 * text again. All units are planned before anything is written, because the table at the head
 * needs the total length of each segment. The sections are then written in order through Out,
 * which gathers the text and hands it to a sink in large pieces. Units stay in address order
 * throughout, and their publics are worked out afresh for each listing. Two thin wrappers collect
 * the pieces in a string or a file.
 */
#include "tests/support/LargeMapText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/Errors.h"

namespace vorna {
namespace {

// splitmix64: the same numbers with every compiler and standard library.
struct Rng {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Returns 0 for n = 0 without drawing a number, so such a call does not move the sequence on.
    std::uint32_t Below(std::uint32_t n) { return n ? static_cast<std::uint32_t>(Next() % n) : 0; }
    bool Chance(std::uint32_t perMille) { return Below(1000) < perMille; }
    template <std::size_t N>
    const char* Pick(const char* const (&words)[N]) {
        return words[Below(N)];
    }
};

constexpr const char* kPrefixes[] = {"System", "Vcl",  "Winapi",  "Data",    "Xml",  "FireDAC",
                                     "App",    "Core", "Reports", "Network", "Soap", "IdGlobal"};
constexpr const char* kWords[] = {
    "Classes", "Forms",  "Controls", "Graphics", "Utils",   "Helpers", "Storage", "Grid",
    "Parser",  "Engine", "Model",    "View",     "Dialogs", "Consts",  "Types",   "Sockets",
    "Stream",  "Buffer", "Cache",    "Session",  "Printer", "Invoice", "Ledger",  "Render",
    "Editor",  "Layout", "Query",    "Schema",   "Crypto",  "Archive", "Menus",   "Actions"};
constexpr const char* kMethods[] = {
    "Create",   "Destroy",        "Add",          "Delete",  "Clear",   "Assign",    "GetItem", "SetItem",
    "GetCount", "LoadFromStream", "SaveToStream", "Execute", "Update",  "Paint",     "Notify",  "DoChange",
    "Loaded",   "ReadState",      "WriteState",   "Resize",  "KeyDown", "MouseMove", "Format",  "Parse",
    "Validate", "Refresh",        "Open",         "Close"};

constexpr std::uint32_t kTextBase = 0x00401000;

// Rounds up to a multiple of to: 13 to 4 gives 16, and 16 stays 16. The sum with to - 1 must fit
// in 32 bits.
std::uint32_t Align(std::uint32_t value, std::uint32_t to) { return (value + to - 1) / to * to; }

// All that is kept of a unit between planning and writing. Offsets count from the start of their
// segment; names and line pairs are made from seed when they are needed.
struct UnitPlan {
    std::string name;    // dotted unit name
    std::string source;  // file name in the line-number heads
    std::uint64_t seed = 0;
    std::uint32_t codeOff = 0, codeSize = 0;    // segment 1
    std::uint32_t icodeOff = 0, icodeSize = 0;  // segment 2, size 0 = none
    std::uint32_t dataOff = 0, dataSize = 0;    // segment 3
    std::uint32_t bssOff = 0, bssSize = 0;      // segment 4
    std::uint32_t tlsOff = 0, tlsSize = 0;      // segment 5
    std::uint32_t publics = 0;                  // publics in the code piece
    std::uint32_t lines = 0;                    // pairs of the .text block (0 = no block)
    std::uint32_t icodeLines = 0;               // pairs of the .itext block
    bool project = false;                       // a form unit of the project
};

struct Public {
    std::uint16_t seg;
    std::uint32_t off;
    std::string name;
};

// Buffered output that counts what it wrote.
class Out {
public:
    // Holds a reference to sink, which must outlive this object. The extra 4096 bytes leave room
    // for the text that takes the buffer past kChunk, as Put looks at the size only after
    // appending.
    explicit Out(const std::function<void(std::string_view)>& sink) : sink_(sink) {
        buffer_.reserve(kChunk + 4096);
    }
    ~Out() { Flush(); }
    // The sink is called once 1 MiB or more has gathered, whatever the text is at that point, so a
    // piece can end in the middle of a line.
    void Put(std::string_view s) {
        buffer_.append(s);
        if (buffer_.size() >= kChunk) Flush();
    }
    void Eol() { Put("\r\n"); }
    void Hex(std::uint32_t value, int digits) {
        char text[8];
        for (int i = digits - 1; i >= 0; --i) {
            text[i] = "0123456789ABCDEF"[value & 15];
            value >>= 4;
        }
        Put(std::string_view(text, static_cast<std::size_t>(digits)));
    }
    void Location(std::uint16_t seg, std::uint32_t off) {
        Hex(seg, 4);
        Put(":");
        Hex(off, 8);
    }
    // Right-aligned decimal in a field of the given width.
    void Decimal(std::uint32_t value, int width) {
        char text[16];
        int n = 0;
        do {
            text[15 - n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n < width) text[15 - n++] = ' ';
        Put(std::string_view(text + 16 - n, static_cast<std::size_t>(n)));
    }
    // Left-aligned text in a field of the given width, at least one space after.
    void Field(std::string_view text, std::size_t width) {
        Put(text);
        // The padding is cut from this run of blanks, so it must be at least as long as the widest
        // gap to fill. Text wider than the field is not cut; the blank below still parts it from
        // what follows.
        Put(std::string_view("                        ", text.size() < width ? width - text.size() : 0));
        Put(" ");
    }
    void Flush() {
        if (!buffer_.empty()) {
            written_ += buffer_.size();
            sink_(buffer_);
            buffer_.clear();
        }
    }
    std::size_t Written() const { return written_ + buffer_.size(); }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    const std::function<void(std::string_view)>& sink_;
    std::string buffer_;
    std::size_t written_ = 0;
};

std::string LastPart(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Every public of a unit, in address order within each segment; the same
// unit always gives the same list.
void UnitPublics(const UnitPlan& u, std::vector<Public>& out) {
    out.clear();
    // A generator of its own, begun from the unit's seed: both listings of publics call this and
    // must get the same names and addresses. The mask gives it another start than the line blocks,
    // which begin from the seed itself or its complement.
    Rng rng{u.seed ^ 0xA5A5A5A5u};
    const std::string prefix = u.name + ".";
    std::uint32_t previous = 0;
    for (std::uint32_t j = 0; j < u.publics; ++j) {
        // Spreads the publics evenly, rounded down to 4: with 8 publics in 1000 bytes, number 3
        // falls at 375 and is put at 372. codeSize allows at least 16 bytes for each, so the
        // addresses rise.
        std::uint32_t off =
            u.codeOff + static_cast<std::uint32_t>(std::uint64_t(j) * u.codeSize / u.publics) / 4 * 4;
        if (j > 0 && rng.Chance(5)) off = previous;  // an alias at the same address
        previous = off;
        std::string name;
        // Sets the mix of names in hundredths: 40 methods, 25 plain routines, 10 types, 12 generic
        // lists, 6 $ActRec names and 7 methods with a $ number. The unit's last public stands
        // outside the mix and is always Finalization.
        const std::uint32_t kind = rng.Below(100);
        const std::string cls = std::string("T") + rng.Pick(kWords) + std::to_string(j / 7);
        if (j + 1 == u.publics) {
            name = prefix + "Finalization";
        } else if (u.project && kind < 40) {
            // No unit name in front, as in TForm3.Grid12Click, so the unit can be told only by the
            // address.
            name = "TForm" + std::to_string(rng.Below(40) + 1) + "." + rng.Pick(kWords) + std::to_string(j) +
                   "Click";
        } else if (kind < 40) {
            name = prefix + cls + "." + rng.Pick(kMethods);
        } else if (kind < 65) {
            name = prefix + rng.Pick(kMethods) + rng.Pick(kWords) + std::to_string(j);
        } else if (kind < 75) {
            name = prefix + "." + cls;  // type information
        } else if (kind < 87) {
            name = prefix + "{System.Generics.Collections}TList<" + prefix + cls + ">." + rng.Pick(kMethods);
        } else if (kind < 93) {
            name = prefix + LastPart(u.name) + "$" + std::to_string(j) + "$ActRec";
        } else {
            name = prefix + cls + "." + rng.Pick(kMethods) + "$" + std::to_string(rng.Below(9));
        }
        out.push_back(Public{1, off, std::move(name)});
    }
    // Each further piece has one public, at its start; namedPublics in the planner counts on that.
    // The segments are added in rising order to keep the list sorted by address.
    if (u.icodeSize) out.push_back(Public{2, u.icodeOff, prefix + LastPart(u.name)});
    if (u.dataSize) out.push_back(Public{3, u.dataOff, prefix + "F" + rng.Pick(kWords) + "List"});
    if (u.bssSize) out.push_back(Public{4, u.bssOff, prefix + "$life"});
    if (u.tlsSize) out.push_back(Public{5, u.tlsOff, prefix + rng.Pick(kWords) + "Tls"});
}

bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        return lower(x) < lower(y);
    });
}

void WriteLineBlock(Out& out, const UnitPlan& u, const char* section, std::uint16_t seg, std::uint32_t start,
                    std::uint32_t size, std::uint32_t count, std::uint64_t seed, LargeMapTextStats& stats) {
    out.Eol();
    out.Eol();
    out.Put("Line numbers for ");
    out.Put(u.name);
    out.Put("(");
    out.Put(u.source);
    out.Put(") segment ");
    out.Put(section);
    out.Eol();
    out.Eol();
    Rng rng{seed};
    // count must not be 0; the callers skip blocks without pairs. With 1800 bytes and 100 pairs
    // step is 18, so pair 3 lands at 54 plus 0 to 9, short of pair 4 at 72.
    const std::uint32_t step = std::max<std::uint32_t>(size / count, 1);
    std::uint32_t line = 20 + rng.Below(300);
    std::uint32_t previousAddr = start;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t addr =
            start + static_cast<std::uint32_t>(std::uint64_t(i) * size / count) + rng.Below(step / 2 + 1);
        // Addresses never go back, and about five pairs in a thousand repeat the one before.
        if (addr < previousAddr || (i > 0 && rng.Chance(5))) addr = previousAddr;
        if (addr >= start + size) addr = start + size - 1;
        previousAddr = addr;
        std::uint32_t shown = line;
        if (i > 0 && rng.Chance(20) && line > 30)
            shown = line - 1 - rng.Below(20);  // out of order
        else
            line += 1 + (rng.Chance(150) ? rng.Below(40) : 0);
        if (i % 4 != 0) out.Put(" ");
        out.Decimal(shown, 6);
        out.Put(" ");
        out.Location(seg, addr);
        if (i % 4 == 3 || i + 1 == count) out.Eol();
    }
    stats.LinePairs += count;
    ++stats.LineBlocks;
}

}  // namespace

// The target is met only roughly: units are planned until an estimate reaches it, then written.
// The sink gets its pieces in order, and each view is good only during the call, as the buffer is
// emptied after it.
LargeMapTextStats GenerateLargeMapText(std::uint64_t seed, std::size_t targetBytes,
                                       const std::function<void(std::string_view)>& sink) {
    LargeMapTextStats stats;
    Rng rng{seed};

    // Plan the units until their estimated share of text reaches the target.
    std::vector<UnitPlan> units;
    const char* const fixedNames[] = {"System",          "SysInit",        "System.Types", "Winapi.Windows",
                                      "System.SysUtils", "System.Classes", "Vcl.Controls", "Vcl.Forms"};
    std::uint32_t codeEnd = 0, icodeEnd = 0, dataEnd = 0, bssEnd = 0, tlsEnd = 0;
    std::size_t estimate = 2000;
    while (estimate < targetBytes || units.size() < 2) {
        UnitPlan u;
        const std::size_t index = units.size();
        u.seed = rng.Next();
        if (index < std::size(fixedNames)) {
            u.name = fixedNames[index];
        } else if (index % 40 == 39) {
            u.name = "Unit" + std::to_string(index / 40 + 1);
            u.project = true;
        } else {
            u.name = std::string(rng.Pick(kPrefixes)) + "." + rng.Pick(kWords) +
                     (rng.Chance(300) ? std::string(".") + rng.Pick(kWords) : std::string()) +
                     std::to_string(index);
        }
        u.source = u.project && rng.Chance(200)
                       ? "C:\\Users\\Build Agent\\Projects\\Big App\\" + u.name + ".pas"
                       : u.name + ".pas";
        u.publics = 8 + rng.Below(120) + (rng.Chance(100) ? rng.Below(600) : 0);
        const std::uint32_t lines = u.publics * (4 + rng.Below(16));
        u.lines = (index == 0 || rng.Chance(120)) ? 0 : lines;  // some units carry no line info
        // Reckoned from lines, not u.lines, so a unit without line numbers is given the same room
        // as one with them. 10 publics and 50 lines take 900 + 160 = 1060 bytes.
        u.codeSize = Align(lines * 18 + u.publics * 16, 4);
        u.codeOff = codeEnd;
        codeEnd += u.codeSize;
        if (rng.Chance(300)) {
            u.icodeSize = Align(8 + rng.Below(200), 4);
            u.icodeOff = icodeEnd;
            icodeEnd += u.icodeSize;
            u.icodeLines = u.lines ? 1 + rng.Below(4) : 0;
        }
        if (rng.Chance(600)) {
            u.dataSize = 4 + rng.Below(400);
            u.dataOff = dataEnd;
            dataEnd = Align(dataEnd + u.dataSize, 4);
        }
        if (rng.Chance(600)) {
            u.bssSize = 4 + rng.Below(400);
            u.bssOff = bssEnd;
            bssEnd = Align(bssEnd + u.bssSize, 4);
        }
        if (rng.Chance(20) || index == 0) {
            u.tlsSize = 4 + 4 * rng.Below(4);
            u.tlsOff = tlsEnd;
            tlsEnd += u.tlsSize;
        }
        const std::size_t pieces =
            1 + (u.icodeSize != 0) + (u.dataSize != 0) + (u.bssSize != 0) + (u.tlsSize != 0);
        const std::size_t namedPublics = u.publics + pieces - 1;
        // Roughly the bytes the unit will take: 76 for a segment line; each public twice, as it is
        // in both listings, with 23 bytes around the name; 20.5 for a line pair; 80 for the head
        // of a line block. If the layout of those sections changes, these figures must follow, or
        // the size drifts from the target.
        estimate += pieces * 76 + namedPublics * 2 * (23 + u.name.size() + 26) +
                    (u.lines + u.icodeLines) * 41 / 2 + (u.lines ? 80 : 0) + (u.icodeLines ? 80 : 0);
        units.push_back(std::move(u));
    }
    stats.Units = units.size();

    Out out(sink);
    // Each segment begins at the next multiple of 0x1000 after the one before: 0x2345 bytes of
    // code end at 0x403345, so .itext starts at 0x404000.
    const std::uint32_t icodeBase = Align(kTextBase + codeEnd, 0x1000);
    const std::uint32_t dataBase = Align(icodeBase + icodeEnd, 0x1000);
    const std::uint32_t bssBase = Align(dataBase + dataEnd, 0x1000);
    struct ClassLine {
        std::uint16_t seg;
        std::uint32_t base, length;
        const char* section;
        const char* cls;
        const char* group;
    };
    // The place in this array is seg - 1, which the calls of segmentLine below rely on. The first
    // table prints base, an address, after the colon, while the later sections print offsets
    // there.
    const ClassLine classes[] = {{1, kTextBase, codeEnd, ".text", "CODE", "(none)"},
                                 {2, icodeBase, icodeEnd, ".itext", "ICODE", "(none)"},
                                 {3, dataBase, dataEnd, ".data", "DATA", "DGROUP"},
                                 {4, bssBase, bssEnd, ".bss", "BSS", "DGROUP"},
                                 {5, 0, tlsEnd, ".tls", "TLS", "(none)"}};

    out.Eol();
    out.Put(" Start         Length     Name                   Class");
    out.Eol();
    for (const ClassLine& c : classes) {
        out.Put(" ");
        out.Location(c.seg, c.base);
        out.Put(" ");
        out.Hex(c.length, 8);
        out.Put("H ");
        out.Field(c.section, 23);
        out.Put(c.cls);
        out.Eol();
    }
    out.Eol();
    out.Eol();
    out.Put("Detailed map of segments");
    out.Eol();
    out.Eol();
    auto segmentLine = [&](const ClassLine& c, const UnitPlan& u, std::uint32_t off, std::uint32_t size) {
        out.Put(" ");
        out.Location(c.seg, off);
        out.Put(" ");
        out.Hex(size, 8);
        out.Put(" C=");
        out.Field(c.cls, 8);
        out.Put("S=");
        out.Field(c.section, 8);
        out.Put("G=");
        out.Field(c.group, 8);
        out.Put("M=");
        out.Field(u.name, 8);
        out.Put("ACBP=A9");
        out.Eol();
        ++stats.Segments;
    };
    for (const UnitPlan& u : units) segmentLine(classes[0], u, u.codeOff, u.codeSize);
    for (const UnitPlan& u : units)
        if (u.icodeSize) segmentLine(classes[1], u, u.icodeOff, u.icodeSize);
    for (const UnitPlan& u : units)
        if (u.dataSize) segmentLine(classes[2], u, u.dataOff, u.dataSize);
    for (const UnitPlan& u : units)
        if (u.bssSize) segmentLine(classes[3], u, u.bssOff, u.bssSize);
    for (const UnitPlan& u : units)
        if (u.tlsSize) segmentLine(classes[4], u, u.tlsOff, u.tlsSize);

    auto publicLine = [&](const Public& p) {
        out.Put(" ");
        out.Location(p.seg, p.off);
        out.Put("       ");
        out.Put(p.name);
        out.Eol();
    };
    std::vector<Public> publics;

    // Publics by name: units in name order, each unit's names sorted.
    out.Eol();
    out.Eol();
    out.Put("  Address             Publics by Name");
    out.Eol();
    out.Eol();
    // Sorts indexes, not units, because the listing by value and the line numbers still need the
    // units in address order.
    std::vector<std::size_t> byName(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) byName[i] = i;
    std::sort(byName.begin(), byName.end(),
              [&](std::size_t a, std::size_t b) { return LessNoCase(units[a].name, units[b].name); });
    std::vector<const Public*> sorted;
    for (const std::size_t i : byName) {
        UnitPublics(units[i], publics);
        // The pointers go into publics, which the call above has just refilled, so those of the
        // unit before must be dropped here.
        sorted.clear();
        for (const Public& p : publics) sorted.push_back(&p);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Public* a, const Public* b) { return LessNoCase(a->name, b->name); });
        for (const Public* p : sorted) publicLine(*p);
        stats.Publics += publics.size();
    }

    // Publics by value: segment by segment, units in address order.
    out.Eol();
    out.Eol();
    out.Put("  Address             Publics by Value");
    out.Eol();
    out.Eol();
    for (std::uint16_t seg = 1; seg <= 5; ++seg) {
        for (const UnitPlan& u : units) {
            const bool has = seg == 1 || (seg == 2 && u.icodeSize) || (seg == 3 && u.dataSize) ||
                             (seg == 4 && u.bssSize) || (seg == 5 && u.tlsSize);
            if (!has) continue;
            // Made again for each segment the unit has, rather than kept for all units: more work,
            // but only one unit's names are in memory at a time.
            UnitPublics(u, publics);
            for (const Public& p : publics)
                if (p.seg == seg) publicLine(p);
        }
    }

    // Line numbers: per unit its .text block, then its .itext block.
    for (const UnitPlan& u : units) {
        if (u.lines) WriteLineBlock(out, u, ".text", 1, u.codeOff, u.codeSize, u.lines, u.seed, stats);
        if (u.icodeLines)
            WriteLineBlock(out, u, ".itext", 2, u.icodeOff, u.icodeSize, u.icodeLines, ~u.seed, stats);
    }

    out.Eol();
    out.Eol();
    out.Put("Bound resource files");
    out.Eol();
    out.Eol();
    out.Put("Project1.res");
    out.Eol();
    out.Eol();
    out.Eol();
    out.Put("Program entry point at ");
    // 16 bytes before the end of segment 2, or at 0 when the segment is no longer than that.
    out.Location(2, icodeEnd > 16 ? icodeEnd - 16 : 0);
    out.Eol();
    out.Flush();
    stats.Bytes = out.Written();
    return stats;
}

std::string GenerateLargeMapText(std::uint64_t seed, std::size_t targetBytes, LargeMapTextStats* stats) {
    std::string text;
    text.reserve(targetBytes + targetBytes / 20 + 4096);
    const auto result =
        GenerateLargeMapText(seed, targetBytes, [&](std::string_view piece) { text.append(piece); });
    if (stats) *stats = result;
    return text;
}

LargeMapTextStats WriteLargeMapFile(const std::string& path, std::uint64_t seed, std::size_t targetBytes) {
    // Binary mode, as the text brings its own CR LF and text mode on Windows would add another CR.
    // The pointer closes the file if the generator throws.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) RaiseOSError(errno);
    bool failed = false;
    const auto stats = GenerateLargeMapText(seed, targetBytes, [&](std::string_view piece) {
        if (!failed && std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) failed = true;
    });
    // fclose may be the first to report a write that failed, so its result counts. release gives
    // the file up so that it is not closed twice; after an earlier failure fclose is not reached
    // here, and the file stays with the pointer.
    if (failed || std::fclose(file.release()) != 0) RaiseOSError(errno ? errno : EIO);
    return stats;
}

}  // namespace vorna
