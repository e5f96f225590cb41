/*
 * Parses a minidump held in memory into lists of modules, threads and memory blocks, then answers
 * address, pointer and register queries from them. Minidump::Read checks the header, lets
 * ReadDirectory locate the streams, and passes each location to the reader for that stream.
 * Parser::Block bounds-checks the blocks they read and Record reads fields inside them; both throw
 * Failure, which Read turns into an error string. The queries afterwards slice the caller's bytes
 * through file_ without copying, and Memory depends on Read having sorted the blocks by start.
 */
#include "vornainfo/crashreport/Minidump.h"

#include <algorithm>
#include <cstdio>

#include "platform/CodePage.h"
#include "platform/PathText.h"
#include "vornainfo/crashreport/MinidumpLayout.h"

namespace vorna {

namespace {

namespace md = minidump;

// The longest result is "0x", 16 digits and the terminating zero, 19 characters, so the buffer
// cannot truncate a 64-bit value.
std::string Hex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
    return buffer;
}

// Thrown by the parsing helpers and caught inside Minidump::Read and Minidump::Registers, so it
// does not reach their callers. The message is what Read hands back as its error.
struct Failure {
    std::string message;
};

// One record of the file, its fields read by their offsets from
// MinidumpLayout.h; a field the record's bytes do not hold is a failure
// naming the record.
class Record {
public:
    Record(ByteReader bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}
    std::uint16_t U16(std::size_t offset) { return Field(offset, &ByteReader::u16); }
    std::uint32_t U32(std::size_t offset) { return Field(offset, &ByteReader::u32); }
    std::uint64_t U64(std::size_t offset) { return Field(offset, &ByteReader::u64); }
    // Reads a size and a file offset without checking that the block they describe lies in the
    // file; callers pass the result to Parser::Block or check it themselves.
    DumpLocation Location(std::size_t offset) {
        return DumpLocation{U32(offset + md::LocationDescriptor::kDataSize),
                            U32(offset + md::LocationDescriptor::kRva)};
    }
    ByteReader& Bytes() { return bytes_; }

private:
    // The member pointer picks the field's width. A seek past the record and a read that runs off
    // its end both leave `value` empty and end in the same Failure. Each read seeks first, so
    // fields may be read in any order.
    template <typename T>
    T Field(std::size_t offset, std::optional<T> (ByteReader::*read)()) {
        std::optional<T> value;
        if (bytes_.seek(offset)) value = (bytes_.*read)();
        if (!value) throw Failure{what_ + " is cut off"};
        return *value;
    }

    ByteReader bytes_;
    std::string what_;
};

class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> file) : file_(file) {}

    // A reader over a block of the file, or a failure naming the block.
    ByteReader Block(std::uint64_t offset, std::uint64_t size, const std::string& what) const {
        // Comparing the size with what remains after the offset avoids a sum that could wrap. In a
        // 100-byte file, offset 90 with size 20 is refused because only 10 bytes remain, while
        // offset 100 with size 0 passes as an empty block. The casts to size_t below lose nothing
        // because both values are by then bounded by the file's size.
        if (offset > file_.size() || size > file_.size() - offset)
            throw Failure{what + " lies outside the file (offset " + Hex(offset) + ", " + Hex(size) +
                          " bytes, file " + Hex(file_.size()) + " bytes)"};
        return ByteReader(file_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    }

    template <typename T>
    static T Get(std::optional<T> value, const std::string& what) {
        if (!value) throw Failure{what + " is cut off"};
        return *value;
    }

    // The entries of a list stream start after its count; some writers pad
    // the count to 8 bytes.  Checks the stream is large enough for them.
    static std::uint64_t EntriesStart(DumpLocation stream, std::uint64_t countSize, std::uint64_t count,
                                      std::uint64_t entrySize, const std::string& what) {
        // A 64-bit count can make this product wrap. That is harmless because the next line
        // refuses counts above 2^32 whatever `needed` came to, and smaller counts times these
        // small entry sizes fit in 64 bits.
        const std::uint64_t needed = countSize + count * entrySize;
        if (count > (std::uint64_t(1) << 32) || needed > stream.size)
            throw Failure{what + " says it holds " + std::to_string(count) + " entries, more than its " +
                          std::to_string(stream.size) + " bytes can"};
        // Padding is recognised only by an exact size. Three 16-byte entries after a 4-byte count
        // need 52 bytes: a 56-byte stream has its entries at offset 8, while one of 52 bytes, or
        // of any other sufficient size, has them at offset 4.
        if (countSize == md::kListCountSize && stream.size == needed + md::kListCountPadding)
            return stream.rva + countSize + md::kListCountPadding;
        return stream.rva + countSize;
    }

    // A list stream with a 32-bit count: where its entries start, and how many.
    struct List {
        std::uint64_t start = 0;
        std::uint32_t count = 0;
    };
    // A stream too short for its own count fails in Get, while a count of zero is valid and gives
    // an empty list.
    List ReadList(DumpLocation stream, std::uint64_t entrySize, const std::string& what) const {
        ByteReader r = Block(stream.rva, stream.size, what);
        const std::uint32_t count = Get(r.u32(), what);
        return List{EntriesStart(stream, md::kListCountSize, count, entrySize, what), count};
    }

    // Hands each entry of a list stream with a 32-bit count to `visit`, as a
    // reader over its bytes, with its index.
    template <typename Visit>
    void ForEachEntry(DumpLocation stream, std::uint64_t entrySize, const std::string& what,
                      Visit visit) const {
        const List list = ReadList(stream, entrySize, what);
        // EntriesStart has already matched the count to the stream's size, so a corrupt count is
        // refused before the first visit. The visitor may throw Failure to give up the whole list.
        for (std::uint32_t i = 0; i < list.count; ++i)
            visit(Block(list.start + i * entrySize, entrySize, what), i);
    }

    // Checks a memory block lies in the file and in the address space.
    void AddRange(std::vector<DumpMemoryRange>& memory, DumpMemoryRange range,
                  const std::string& what) const {
        // Called only for its check; the reader it returns is dropped. Minidump::Memory later
        // slices the file at these offsets without checking them against the file again.
        Block(range.fileOffset, range.size, what + " at " + Hex(range.start));
        // Written as a subtraction so that it cannot wrap: a block starting at 0xFFFFFFFFFFFFFFF0
        // may hold at most 0xF bytes, and 0x10 is refused.
        if (range.size > ~std::uint64_t(0) - range.start)
            throw Failure{what + " runs past the end of the address space"};
        memory.push_back(range);
    }

    std::span<const std::uint8_t> file_;
};

// A name of the file: a byte count, then UTF-16 code units.
std::string ReadName(const Parser& p, std::uint32_t rva, const std::string& what) {
    Record header(p.Block(rva, md::String::kBuffer, what), what);
    // The length counts bytes, not characters, and leaves out this header: 10 means five UTF-16
    // units starting right after it.
    const std::uint32_t length = header.U32(md::String::kLength);
    if (length % 2 != 0)
        throw Failure{what + " has an odd byte count (" + std::to_string(length) +
                      "), not whole UTF-16 units"};
    // The block is checked before the reserve below, so a corrupt length fails here instead of
    // asking for a huge allocation.
    ByteReader units = p.Block(std::uint64_t(rva) + md::String::kBuffer, length, what);
    std::u16string text;
    text.reserve(length / 2);
    for (std::uint32_t i = 0; i < length; i += 2)
        text += static_cast<char16_t>(Parser::Get(units.u16(), what));
    return UnicodeToUtf8(text);
}

// The streams vornainfo reads, where the directory puts them.
struct StreamPlaces {
    std::optional<DumpLocation> threads, modules, memory, memory64, exception, system;
};

StreamPlaces ReadDirectory(const Parser& p, std::uint32_t directoryRva, std::uint32_t streamCount) {
    const std::string directoryWhat = "the stream directory (" + std::to_string(streamCount) + " streams)";
    // Checks the whole directory at once, so an absurd stream count is refused before the loop
    // starts. The count is widened first because the product could overflow 32 bits.
    p.Block(directoryRva, std::uint64_t(streamCount) * md::DirectoryEntry::kSize, directoryWhat);
    StreamPlaces places;
    for (std::uint32_t i = 0; i < streamCount; ++i) {
        Record entry(p.Block(directoryRva + std::uint64_t(i) * md::DirectoryEntry::kSize,
                             md::DirectoryEntry::kSize, directoryWhat),
                     directoryWhat);
        const std::uint32_t type = entry.U32(md::DirectoryEntry::kStreamType);
        const DumpLocation location = entry.Location(md::DirectoryEntry::kLocation);
        std::optional<DumpLocation>* slot = nullptr;
        switch (type) {
            case md::kThreadListStream:
                slot = &places.threads;
                break;
            case md::kModuleListStream:
                slot = &places.modules;
                break;
            case md::kMemoryListStream:
                slot = &places.memory;
                break;
            case md::kMemory64ListStream:
                slot = &places.memory64;
                break;
            case md::kExceptionStream:
                slot = &places.exception;
                break;
            case md::kSystemInfoStream:
                slot = &places.system;
                break;
            default:
                // Goes on to the next directory entry. Streams of other types are skipped before
                // their location is checked, so a bad location there does not spoil the dump.
                continue;
        }
        // Keeping either of two streams of one type would be a guess, so the dump is refused. The
        // test is on presence, so an empty first stream counts too.
        if (*slot) throw Failure{"stream type " + std::to_string(type) + " appears twice in the directory"};
        p.Block(location.rva, location.size,
                "stream " + std::to_string(i) + " (type " + std::to_string(type) + ")");
        *slot = location;
    }
    return places;
}

DumpArch ReadSystemInfo(const Parser& p, DumpLocation stream) {
    Record r(p.Block(stream.rva, stream.size, "the system info stream"), "the system info stream");
    const std::uint16_t arch = r.U16(md::SystemInfo::kProcessorArchitecture);
    if (arch == md::kArchitectureX86) return DumpArch::X86;
    if (arch == md::kArchitectureAmd64) return DumpArch::X64;
    throw Failure{"the processor architecture " + std::to_string(arch) +
                  " is not supported (only x86 and x64 are)"};
}

std::vector<DumpModule> ReadModuleList(const Parser& p, DumpLocation stream) {
    std::vector<DumpModule> modules;
    p.ForEachEntry(stream, md::Module::kSize, "the module list stream", [&](ByteReader bytes, auto i) {
        Record e(bytes, "module " + std::to_string(i));
        DumpModule m;
        m.base = e.U64(md::Module::kBaseOfImage);
        m.sizeOfImage = e.U32(md::Module::kSizeOfImage);
        m.checkSum = e.U32(md::Module::kCheckSum);
        m.timeDateStamp = e.U32(md::Module::kTimeDateStamp);
        // The name lies elsewhere in the file, at an offset from the file's start rather than from
        // this entry. A name that cannot be read refuses the whole dump, not just this module.
        m.path = ReadName(p, e.U32(md::Module::kModuleNameRva), "the name of module " + std::to_string(i));
        modules.push_back(std::move(m));
    });
    return modules;
}

std::vector<DumpThread> ReadThreadList(const Parser& p, DumpLocation stream) {
    std::vector<DumpThread> threads;
    p.ForEachEntry(stream, md::Thread::kSize, "the thread list stream", [&](ByteReader bytes, auto i) {
        Record e(bytes, "thread " + std::to_string(i));
        DumpThread t;
        t.id = e.U32(md::Thread::kThreadId);
        // The stack's bytes are found through the memory lists.
        t.stackStart = e.U64(md::Thread::kStack + md::MemoryDescriptor::kStartOfMemoryRange);
        // The offsets add up through nested structures: the stack descriptor in the thread, the
        // location in that descriptor, then its size field. The location's file offset is left
        // unread.
        t.stackSize =
            e.U32(md::Thread::kStack + md::MemoryDescriptor::kMemory + md::LocationDescriptor::kDataSize);
        t.context = e.Location(md::Thread::kThreadContext);
        // Checks the context's place now, so that a damaged one is reported with the thread's id.
        // Its contents are decoded only when Registers is called.
        p.Block(t.context.rva, t.context.size, "the context of thread " + std::to_string(t.id));
        threads.push_back(t);
    });
    return threads;
}

void ReadMemoryList(const Parser& p, DumpLocation stream, std::vector<DumpMemoryRange>& memory) {
    p.ForEachEntry(stream, md::MemoryDescriptor::kSize, "the memory list stream",
                   [&](ByteReader bytes, auto i) {
                       Record e(bytes, "memory block " + std::to_string(i));
                       DumpMemoryRange range;
                       range.start = e.U64(md::MemoryDescriptor::kStartOfMemoryRange);
                       const DumpLocation where = e.Location(md::MemoryDescriptor::kMemory);
                       range.size = where.size;
                       range.fileOffset = where.rva;
                       p.AddRange(memory, range, "memory block " + std::to_string(i));
                   });
}

// The 64-bit list: a 64-bit count, and the blocks' bytes one after the
// other from one base offset.
void ReadMemory64List(const Parser& p, DumpLocation stream, std::vector<DumpMemoryRange>& memory) {
    const std::string what = "the 64-bit memory list stream";
    Record r(p.Block(stream.rva, stream.size, what), what);
    const std::uint64_t count = r.U64(md::Memory64ListHeader::kNumberOfMemoryRanges);
    // The entries give no file offsets, so this running value supplies them. With a base of 0x1000
    // and blocks of 0x200 and 0x300 bytes, the blocks lie at 0x1000 and 0x1200.
    std::uint64_t offset = r.U64(md::Memory64ListHeader::kBaseRva);
    const std::uint64_t start = Parser::EntriesStart(stream, md::Memory64ListHeader::kSize, count,
                                                     md::MemoryDescriptor64::kSize, what);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string blockWhat = "64-bit memory block " + std::to_string(i);
        Record e(p.Block(start + i * md::MemoryDescriptor64::kSize, md::MemoryDescriptor64::kSize, what),
                 blockWhat);
        DumpMemoryRange range;
        range.start = e.U64(md::MemoryDescriptor64::kStartOfMemoryRange);
        range.size = e.U64(md::MemoryDescriptor64::kDataSize);
        range.fileOffset = offset;
        p.AddRange(memory, range, blockWhat);
        // Must follow AddRange, which has shown that the block ends inside the file; the sum
        // therefore stays within the file's size and cannot wrap.
        offset += range.size;
    }
}

DumpException ReadException(const Parser& p, DumpLocation stream) {
    const std::string what = "the exception stream";
    if (stream.size < md::ExceptionStream::kSize)
        throw Failure{what + " is " + std::to_string(stream.size) +
                      " bytes, too short for an exception record"};
    // Only the fixed part is read, so extra bytes at the end of a longer stream are ignored.
    Record r(p.Block(stream.rva, md::ExceptionStream::kSize, what), what);
    DumpException x;
    x.threadId = r.U32(md::ExceptionStream::kThreadId);
    x.code = r.U32(md::ExceptionStream::kExceptionCode);
    x.flags = r.U32(md::ExceptionStream::kExceptionFlags);
    x.address = r.U64(md::ExceptionStream::kExceptionAddress);
    const std::uint32_t parameters = r.U32(md::ExceptionStream::kNumberParameters);
    // The record has room for a fixed number of parameters. A larger count is capped instead of
    // refused: with room for 15, a count of 20 gives 15 values.
    for (std::uint32_t i = 0; i < parameters && i < md::ExceptionStream::kMaximumParameters; ++i)
        x.parameters.push_back(r.U64(md::ExceptionStream::kExceptionInformation + 8 * i));
    x.context = r.Location(md::ExceptionStream::kThreadContext);
    p.Block(x.context.rva, x.context.size, "the exception's context");
    return x;
}

// Without system info, the size of a context tells the architecture.
DumpArch ArchOfContextSize(std::uint32_t size) {
    if (size == md::ContextX64::kSize) return DumpArch::X64;
    if (size == md::ContextX86::kSize || size == md::ContextX86::kMinimumSize) return DumpArch::X86;
    throw Failure{"the dump has no system info stream and its context size does not tell x86 from x64"};
}

}  // namespace

std::string DumpModule::FileName() const { return std::string(FileNameOfPath(path)); }

MinidumpRead Minidump::Read(std::span<const std::uint8_t> file) {
    MinidumpRead result;
    // Filled separately and moved into the result only at the end, so a failure halfway returns an
    // error and no partly read dump.
    Minidump dump;
    dump.file_ = file;
    Parser p(file);
    try {
        Record header(p.Block(0, md::Header::kSize, "the header"), "the header");
        if (header.U32(md::Header::kSignature) != md::kSignature)
            throw Failure{"not a minidump (no \"MDMP\" signature)"};
        const std::uint32_t version = header.U32(md::Header::kVersion);
        // Only the low 16 bits identify the format; the high half may hold anything and is left
        // out of the message too.
        if ((version & 0xFFFF) != md::kVersion)
            throw Failure{"not a minidump of a known version (version word " + Hex(version & 0xFFFF) + ")"};
        const std::uint32_t streamCount = header.U32(md::Header::kNumberOfStreams);
        const std::uint32_t directoryRva = header.U32(md::Header::kStreamDirectoryRva);
        dump.timeDateStamp = header.U32(md::Header::kTimeDateStamp);

        const StreamPlaces streams = ReadDirectory(p, directoryRva, streamCount);
        if (streams.system) {
            dump.arch = ReadSystemInfo(p, *streams.system);
            dump.archFromSystemInfo = true;
        }
        if (streams.modules) dump.modules = ReadModuleList(p, *streams.modules);
        if (streams.threads) dump.threads = ReadThreadList(p, *streams.threads);
        if (streams.memory) ReadMemoryList(p, *streams.memory, dump.memory);
        if (streams.memory64) ReadMemory64List(p, *streams.memory64, dump.memory);
        // Both memory lists go into one vector, and the binary search in Memory needs it ordered
        // by start. A stable sort keeps blocks with equal starts in reading order, so Memory,
        // which walks backwards, tries the one read last first.
        std::stable_sort(
            dump.memory.begin(), dump.memory.end(),
            [](const DumpMemoryRange& a, const DumpMemoryRange& b) { return a.start < b.start; });
        if (streams.exception) dump.exception = ReadException(p, *streams.exception);
        // Has to come after the threads and the exception are read, since their context sizes are
        // the evidence. The exception's context is preferred, then the first thread's; with
        // neither, the size 0 makes ArchOfContextSize refuse the dump.
        if (!dump.archFromSystemInfo)
            dump.arch = ArchOfContextSize(dump.exception         ? dump.exception->context.size
                                          : dump.threads.empty() ? 0
                                                                 : dump.threads.front().context.size);
    } catch (const Failure& failure) {
        result.error = failure.message;
        return result;
    }
    result.dump = std::move(dump);
    return result;
}

// Returns the first thread with the id, or null when there is none. The pointer refers into
// `threads`, so changing that vector or destroying the dump invalidates it.
const DumpThread* Minidump::FindThread(std::uint32_t id) const {
    for (const DumpThread& thread : threads)
        if (thread.id == id) return &thread;
    return nullptr;
}

// Searches in the dump's own order, so if two modules overlapped the earlier entry would win. The
// address just past a module's image does not belong to it.
const DumpModule* Minidump::ModuleAt(std::uint64_t address) const {
    for (const DumpModule& module : modules)
        if (module.Contains(address)) return &module;
    return nullptr;
}

std::optional<std::span<const std::uint8_t>> Minidump::Memory(std::uint64_t address, std::size_t size) const {
    // The last block starting at or below the address, and a few before it
    // (blocks may overlap).
    auto it = std::upper_bound(memory.begin(), memory.end(), address,
                               [](std::uint64_t a, const DumpMemoryRange& r) { return a < r.start; });
    // The search stopped at the first block starting above the address. With starts 0x1000, 0x2000
    // and 0x3000, address 0x2010 stops at 0x3000 and the first step back gives 0x2000. At most
    // four blocks are tried, and an address below all of them tries none.
    for (int lookBack = 0; lookBack < 4 && it != memory.begin(); ++lookBack) {
        --it;
        const std::uint64_t into = address - it->start;
        // The first test keeps the subtraction in the second from wrapping. At 0x10 into a
        // 0x20-byte block, 16 bytes are served, but 17 send the search on to the block before.
        if (into < it->size && size <= it->size - into)
            return file_.subspan(static_cast<std::size_t>(it->fileOffset + into), size);
    }
    return std::nullopt;
}

// Reads 8 or 4 bytes according to `arch`, and a 32-bit pointer comes back widened to 64 bits. No
// value means the dump lacks the memory, which differs from a stored null pointer, returned as 0.
std::optional<std::uint64_t> Minidump::Pointer(std::uint64_t address) const {
    auto bytes = Memory(address, PointerSize());
    if (!bytes) return std::nullopt;
    return arch == DumpArch::X64 ? LoadLE64(bytes->data()) : LoadLE32(bytes->data());
}

std::optional<RegisterSet> Minidump::Registers(DumpLocation context) const {
    const std::size_t needed =
        arch == DumpArch::X64 ? md::ContextX64::kMinimumSize : md::ContextX86::kMinimumSize;
    // The location comes from the caller, so it is checked here as well. Testing the offset first
    // keeps the subtraction from wrapping.
    if (context.size < needed || context.rva > file_.size() || context.size > file_.size() - context.rva)
        return std::nullopt;
    Record c(ByteReader(file_.subspan(context.rva, context.size)), "the context");
    RegisterSet regs;
    try {
        if (arch == DumpArch::X64) {
            for (unsigned i = 0; i < md::ContextX64::kGeneralRegisters; ++i)
                regs.reg[i] = c.U64(md::ContextX64::kRax + 8 * i);
            regs.ip = c.U64(md::ContextX64::kRip);
            // A context too short for the XMM area still gives the general registers and the
            // instruction pointer; knownXmm is then left as it was.
            if (context.size >= md::ContextX64::kXmmEnd) {
                // Each register takes 16 bytes and is read as two 64-bit halves, the lower first:
                // register 1 comes from offsets 16 and 24 past kXmm0.
                for (unsigned i = 0; i < md::ContextX64::kXmmRegisters; ++i)
                    regs.xmm[i] = {c.U64(md::ContextX64::kXmm0 + 16 * i),
                                   c.U64(md::ContextX64::kXmm0 + 16 * i + 8)};
                regs.knownXmm = 0xFFFF;
            }
        } else {
            // In the x64 numbering of RegisterSet: 0 eax, 1 ecx, 2 edx, 3 ebx, 4 esp, 5 ebp, 6 esi, 7 edi.
            const std::size_t offsets[] = {md::ContextX86::kEax, md::ContextX86::kEcx, md::ContextX86::kEdx,
                                           md::ContextX86::kEbx, md::ContextX86::kEsp, md::ContextX86::kEbp,
                                           md::ContextX86::kEsi, md::ContextX86::kEdi};
            // The table is in RegisterSet's order, so its position, not the field's place in the
            // context, decides the index: kEsp is entry 4 and lands in reg[4].
            for (unsigned i = 0; i < 8; ++i) regs.reg[i] = c.U32(offsets[i]);
            regs.ip = c.U32(md::ContextX86::kEip);
        }
    } catch (const Failure&) {
        return std::nullopt;  // not reached: the sizes were checked above
    }
    return regs;
}

// Returns string literals, so the caller frees nothing and can keep the pointer. An unlisted code
// gives an empty string rather than null, which callers can test for to fall back on the number.
const char* ExceptionCodeName(std::uint32_t code) {
    switch (code) {
        case 0xC0000005u:
            return "access violation";
        case 0xC00000FDu:
            return "stack overflow";
        case 0x0EEDFADEu:
            return "Delphi language exception";
        case 0xC0000094u:
            return "integer division by zero";
        case 0xC0000095u:
            return "integer overflow";
        case 0xC000008Eu:
            return "floating-point division by zero";
        case 0xC0000090u:
            return "floating-point invalid operation";
        case 0xC0000091u:
            return "floating-point overflow";
        case 0xC0000093u:
            return "floating-point underflow";
        case 0xC000008Fu:
            return "floating-point inexact result";
        case 0xC000001Du:
            return "illegal instruction";
        case 0xC0000096u:
            return "privileged instruction";
        case 0xC0000006u:
            return "in-page error";
        case 0xC000008Cu:
            return "array bounds exceeded";
        case 0xC0000025u:
            return "non-continuable exception";
        case 0xC0000026u:
            return "invalid disposition";
        case 0xC0000409u:
            return "stack buffer overrun";
        case 0xC0000374u:
            return "heap corruption";
        case 0x80000003u:
            return "breakpoint";
        case 0x80000004u:
            return "single step";
        case 0x80000002u:
            return "datatype misalignment";
        case 0xE06D7363u:
            return "C++ exception";
        case 0x40010005u:
            return "control-C";
    }
    return "";
}

}  // namespace vorna
