// Reading Windows minidump files (.dmp, signature "MDMP").
//
// A minidump is a header, a directory of streams and the streams, all placed
// by file offsets ("RVAs" in the format's words).  vornainfo reads the
// streams a call stack needs:
//   system info   the processor architecture (x86 or x64)
//   module list   base, size of image, checksum, time stamp and path of
//                 every module of the process
//   thread list   every thread's id, stack memory and register context
//   exception     the exception record and the faulting thread's context
//   memory list, 64-bit memory list
//                 the process memory the dump carries (thread stacks at
//                 least), by address
// Every field is read with the bounded byte reader.  A dump that is cut off,
// whose streams or blocks lie outside the file, or whose counts do not fit
// the sizes it gives is refused with one sentence saying what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteIO.h"
#include "vornainfo/crashreport/RegisterSet.h"

namespace vorna {

enum class DumpArch { X86, X64 };

// A block of the file: its size and its offset.
struct DumpLocation {
    std::uint32_t size = 0;
    std::uint32_t rva = 0;
};

struct DumpModule {
    std::uint64_t base = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t checkSum = 0;
    std::uint32_t timeDateStamp = 0;
    std::string path;  // UTF-8, as the process knew it

    std::string FileName() const;  // after the last '\' or '/'
    bool Contains(std::uint64_t address) const { return address >= base && address - base < sizeOfImage; }
};

struct DumpThread {
    std::uint32_t id = 0;
    std::uint64_t stackStart = 0;
    std::uint64_t stackSize = 0;
    DumpLocation context;
};

struct DumpException {
    std::uint32_t threadId = 0;
    std::uint32_t code = 0;
    std::uint32_t flags = 0;
    std::uint64_t address = 0;
    std::vector<std::uint64_t> parameters;  // at most 15
    DumpLocation context;
};

struct DumpMemoryRange {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t fileOffset = 0;
};

struct MinidumpRead;

class Minidump {
public:
    // Reads the dump from bytes that outlive the object.  Never throws for
    // malformed input.
    static MinidumpRead Read(std::span<const std::uint8_t> file);

    DumpArch arch = DumpArch::X86;
    bool archFromSystemInfo = false;
    std::uint32_t timeDateStamp = 0;
    std::vector<DumpModule> modules;
    std::vector<DumpThread> threads;
    std::optional<DumpException> exception;
    std::vector<DumpMemoryRange> memory;  // sorted by start

    unsigned PointerSize() const { return arch == DumpArch::X64 ? 8 : 4; }
    const DumpThread* FindThread(std::uint32_t id) const;
    const DumpModule* ModuleAt(std::uint64_t address) const;

    // `size` bytes of process memory at the address when the dump holds all
    // of them in one block; nothing otherwise.
    std::optional<std::span<const std::uint8_t>> Memory(std::uint64_t address, std::size_t size) const;
    std::optional<std::uint64_t> Pointer(std::uint64_t address) const;

    // The registers of a context block; nothing when it lies outside the file
    // or is too small for the architecture.
    std::optional<RegisterSet> Registers(DumpLocation context) const;

private:
    std::span<const std::uint8_t> file_;
};

struct MinidumpRead {
    std::optional<Minidump> dump;
    std::string error;  // one sentence when !dump
};

// The usual name of an exception code ("access violation", ...), or "" when
// the code is not one vornainfo knows.
const char* ExceptionCodeName(std::uint32_t code);

}  // namespace vorna
