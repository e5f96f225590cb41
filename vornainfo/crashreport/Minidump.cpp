#include "vornainfo/crashreport/Minidump.h"

#include <algorithm>
#include <cstdio>

#include "platform/CodePage.h"

namespace vorna {

namespace {

constexpr std::uint32_t kSignature = 0x504D444Du;  // "MDMP"
constexpr std::uint16_t kVersion = 0xA793;

// Stream types.
constexpr std::uint32_t kThreadList = 3;
constexpr std::uint32_t kModuleList = 4;
constexpr std::uint32_t kMemoryList = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfo = 7;
constexpr std::uint32_t kMemory64List = 9;

// Entry sizes.
constexpr std::uint64_t kDirectoryEntrySize = 12;
constexpr std::uint64_t kThreadSize = 48;
constexpr std::uint64_t kModuleSize = 108;
constexpr std::uint64_t kMemoryDescriptorSize = 16;
constexpr std::uint64_t kMemory64DescriptorSize = 16;
constexpr std::uint64_t kExceptionStreamSize = 168;

// Processor architectures of the system info stream.
constexpr std::uint16_t kArchX86 = 0;
constexpr std::uint16_t kArchAmd64 = 9;

// The smallest contexts that hold the registers read here.
constexpr std::uint32_t kX86ContextMin = 204;
constexpr std::uint32_t kX64ContextMin = 256;
constexpr std::uint32_t kX86ContextFull = 716;
constexpr std::uint32_t kX64ContextFull = 1232;
constexpr std::uint32_t kX64ContextXmm = 0x1A0;  // xmm0, in the legacy save area
constexpr std::uint32_t kX64ContextXmmEnd = kX64ContextXmm + 16 * 16;

std::string Hex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
    return buffer;
}

struct Failure {
    std::string message;
};

class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> file) : file_(file) {}

    // A reader over a block of the file, or a failure naming the block.
    ByteReader Block(std::uint64_t offset, std::uint64_t size, const std::string& what) const {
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
        const std::uint64_t needed = countSize + count * entrySize;
        if (count > (std::uint64_t(1) << 32) || needed > stream.size)
            throw Failure{what + " says it holds " + std::to_string(count) + " entries, more than its " +
                          std::to_string(stream.size) + " bytes can"};
        if (countSize == 4 && stream.size == needed + 4) return stream.rva + 8u;
        return stream.rva + countSize;
    }

    // A list stream with a 32-bit count: where its entries start, and how many.
    struct List {
        std::uint64_t start = 0;
        std::uint32_t count = 0;
    };
    List ReadList(DumpLocation stream, std::uint64_t entrySize, const std::string& what) const {
        ByteReader r = Block(stream.rva, stream.size, what);
        const std::uint32_t count = Get(r.u32(), what);
        return List{EntriesStart(stream, 4, count, entrySize, what), count};
    }

    // Hands each entry of a list stream with a 32-bit count to `visit`, as a
    // reader over its bytes, with its index.
    template <typename Visit>
    void ForEachEntry(DumpLocation stream, std::uint64_t entrySize, const std::string& what,
                      Visit visit) const {
        const List list = ReadList(stream, entrySize, what);
        for (std::uint32_t i = 0; i < list.count; ++i)
            visit(Block(list.start + i * entrySize, entrySize, what), i);
    }

    // Checks a memory block lies in the file and in the address space.
    void AddRange(std::vector<DumpMemoryRange>& memory, DumpMemoryRange range,
                  const std::string& what) const {
        Block(range.fileOffset, range.size, what + " at " + Hex(range.start));
        if (range.size > ~std::uint64_t(0) - range.start)
            throw Failure{what + " runs past the end of the address space"};
        memory.push_back(range);
    }

    std::span<const std::uint8_t> file_;
};

std::u16string ReadUtf16(ByteReader& reader, std::uint32_t bytes) {
    std::u16string text;
    text.reserve(bytes / 2);
    for (std::uint32_t i = 0; i + 1 < bytes; i += 2) text += static_cast<char16_t>(*reader.u16());
    return text;
}

}  // namespace

std::string DumpModule::FileName() const {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

MinidumpRead Minidump::Read(std::span<const std::uint8_t> file) {
    MinidumpRead result;
    Minidump dump;
    dump.file_ = file;
    Parser p(file);
    try {
        ByteReader header = p.Block(0, 32, "the header");
        if (Parser::Get(header.u32(), "the header") != kSignature)
            throw Failure{"not a minidump (no \"MDMP\" signature)"};
        const std::uint32_t version = *header.u32();
        if ((version & 0xFFFF) != kVersion)
            throw Failure{"not a minidump of a known version (version word " + Hex(version & 0xFFFF) + ")"};
        const std::uint32_t streamCount = *header.u32();
        const std::uint32_t directoryRva = *header.u32();
        header.u32();  // checksum
        dump.timeDateStamp = *header.u32();

        ByteReader directory = p.Block(directoryRva, streamCount * kDirectoryEntrySize,
                                       "the stream directory (" + std::to_string(streamCount) + " streams)");
        std::optional<DumpLocation> threads, modules, memory, memory64, exception, system;
        for (std::uint32_t i = 0; i < streamCount; ++i) {
            const std::uint32_t type = *directory.u32();
            DumpLocation location{*directory.u32(), *directory.u32()};
            std::optional<DumpLocation>* slot = nullptr;
            switch (type) {
                case kThreadList:
                    slot = &threads;
                    break;
                case kModuleList:
                    slot = &modules;
                    break;
                case kMemoryList:
                    slot = &memory;
                    break;
                case kMemory64List:
                    slot = &memory64;
                    break;
                case kExceptionStream:
                    slot = &exception;
                    break;
                case kSystemInfo:
                    slot = &system;
                    break;
                default:
                    continue;
            }
            if (*slot)
                throw Failure{"stream type " + std::to_string(type) + " appears twice in the directory"};
            p.Block(location.rva, location.size,
                    "stream " + std::to_string(i) + " (type " + std::to_string(type) + ")");
            *slot = location;
        }

        if (system) {
            ByteReader r = p.Block(system->rva, system->size, "the system info stream");
            const std::uint16_t arch = Parser::Get(r.u16(), "the system info stream");
            if (arch == kArchX86)
                dump.arch = DumpArch::X86;
            else if (arch == kArchAmd64)
                dump.arch = DumpArch::X64;
            else
                throw Failure{"the processor architecture " + std::to_string(arch) +
                              " is not supported (only x86 and x64 are)"};
            dump.archFromSystemInfo = true;
        }

        if (modules) {
            p.ForEachEntry(*modules, kModuleSize, "the module list stream", [&](ByteReader e, auto i) {
                DumpModule m;
                m.base = *e.u64();
                m.sizeOfImage = *e.u32();
                m.checkSum = *e.u32();
                m.timeDateStamp = *e.u32();
                const std::uint32_t nameRva = *e.u32();
                const std::string nameWhat = "the name of module " + std::to_string(i);
                ByteReader n = p.Block(nameRva, 4, nameWhat);
                const std::uint32_t length = *n.u32();
                ByteReader text = p.Block(std::uint64_t(nameRva) + 4, length, nameWhat);
                m.path = UnicodeToUtf8(ReadUtf16(text, length));
                dump.modules.push_back(std::move(m));
            });
        }

        if (threads) {
            p.ForEachEntry(*threads, kThreadSize, "the thread list stream", [&](ByteReader e, auto) {
                DumpThread t;
                t.id = *e.u32();
                e.skip(12 + 8);  // suspend count, priority class, priority, TEB
                t.stackStart = *e.u64();
                t.stackSize = *e.u32();
                e.u32();  // the stack's file offset; its bytes are found through the memory lists
                t.context = DumpLocation{*e.u32(), *e.u32()};
                p.Block(t.context.rva, t.context.size, "the context of thread " + std::to_string(t.id));
                dump.threads.push_back(t);
            });
        }

        if (memory) {
            p.ForEachEntry(*memory, kMemoryDescriptorSize, "the memory list stream",
                           [&](ByteReader e, auto i) {
                               DumpMemoryRange range;
                               range.start = *e.u64();
                               range.size = *e.u32();
                               range.fileOffset = *e.u32();
                               p.AddRange(dump.memory, range, "memory block " + std::to_string(i));
                           });
        }

        if (memory64) {
            const std::string what = "the 64-bit memory list stream";
            ByteReader r = p.Block(memory64->rva, memory64->size, what);
            const std::uint64_t count = Parser::Get(r.u64(), what);
            std::uint64_t offset = Parser::Get(r.u64(), what);
            std::uint64_t start = Parser::EntriesStart(*memory64, 16, count, kMemory64DescriptorSize, what);
            ByteReader e = p.Block(start, count * kMemory64DescriptorSize, what);
            for (std::uint64_t i = 0; i < count; ++i) {
                DumpMemoryRange range;
                range.start = *e.u64();
                range.size = *e.u64();
                range.fileOffset = offset;
                p.AddRange(dump.memory, range, "64-bit memory block " + std::to_string(i));
                offset += range.size;
            }
        }
        std::stable_sort(
            dump.memory.begin(), dump.memory.end(),
            [](const DumpMemoryRange& a, const DumpMemoryRange& b) { return a.start < b.start; });

        if (exception) {
            const std::string what = "the exception stream";
            if (exception->size < kExceptionStreamSize)
                throw Failure{what + " is " + std::to_string(exception->size) +
                              " bytes, too short for an exception record"};
            ByteReader r = p.Block(exception->rva, kExceptionStreamSize, what);
            DumpException x;
            x.threadId = *r.u32();
            r.u32();
            x.code = *r.u32();
            x.flags = *r.u32();
            r.u64();  // the chained record's address in the process
            x.address = *r.u64();
            const std::uint32_t parameters = *r.u32();
            r.u32();
            for (std::uint32_t i = 0; i < 15; ++i) {
                const std::uint64_t value = *r.u64();
                if (i < parameters) x.parameters.push_back(value);
            }
            x.context = DumpLocation{*r.u32(), *r.u32()};
            p.Block(x.context.rva, x.context.size, "the exception's context");
            dump.exception = std::move(x);
        }

        if (!dump.archFromSystemInfo) {
            // Without system info, the size of a context tells the architecture.
            std::uint32_t size = dump.exception
                                     ? dump.exception->context.size
                                     : (dump.threads.empty() ? 0 : dump.threads.front().context.size);
            if (size == kX64ContextFull)
                dump.arch = DumpArch::X64;
            else if (size == kX86ContextFull || size == kX86ContextMin)
                dump.arch = DumpArch::X86;
            else
                throw Failure{
                    "the dump has no system info stream and its context size does not tell x86 from x64"};
        }
    } catch (const Failure& failure) {
        result.error = failure.message;
        return result;
    }
    result.dump = std::move(dump);
    return result;
}

const DumpThread* Minidump::FindThread(std::uint32_t id) const {
    for (const DumpThread& thread : threads)
        if (thread.id == id) return &thread;
    return nullptr;
}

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
    for (int lookBack = 0; lookBack < 4 && it != memory.begin(); ++lookBack) {
        --it;
        const std::uint64_t into = address - it->start;
        if (into < it->size && size <= it->size - into)
            return file_.subspan(static_cast<std::size_t>(it->fileOffset + into), size);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Minidump::Pointer(std::uint64_t address) const {
    auto bytes = Memory(address, PointerSize());
    if (!bytes) return std::nullopt;
    return arch == DumpArch::X64 ? LoadLE64(bytes->data()) : LoadLE32(bytes->data());
}

std::optional<RegisterSet> Minidump::Registers(DumpLocation context) const {
    const std::uint32_t needed = arch == DumpArch::X64 ? kX64ContextMin : kX86ContextMin;
    if (context.size < needed || context.rva > file_.size() || needed > file_.size() - context.rva)
        return std::nullopt;
    ByteReader r(file_.subspan(context.rva, needed));
    RegisterSet regs;
    if (arch == DumpArch::X64) {
        r.seek(120);
        for (std::uint64_t& reg : regs.reg) reg = *r.u64();
        regs.ip = *r.u64();
        if (context.size >= kX64ContextXmmEnd && kX64ContextXmmEnd <= file_.size() - context.rva) {
            ByteReader x(file_.subspan(context.rva + kX64ContextXmm, kX64ContextXmmEnd - kX64ContextXmm));
            for (RegisterSet::Xmm& xmm : regs.xmm) xmm = {*x.u64(), *x.u64()};
            regs.knownXmm = 0xFFFF;
        }
    } else {
        // edi, esi, ebx, edx, ecx, eax, ebp, eip, cs, eflags, esp
        r.seek(156);
        const unsigned order[] = {7, 6, 3, 2, 1, 0, 5};
        for (unsigned slot : order) regs.reg[slot] = *r.u32();
        regs.ip = *r.u32();
        r.skip(8);
        regs.reg[kRegSp] = *r.u32();
    }
    return regs;
}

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
