// The on-disk records of a Windows minidump and the two CPU contexts it can
// hold, described once: the byte offset of each field inside its record and
// the record's size.  The reader addresses fields only through these names.
//
// All fields are little-endian; "RVA" here means a file offset, as the
// format calls it.  32-bit unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna::minidump {

constexpr std::uint32_t kSignature = 0x504D444Du;  // "MDMP"
constexpr std::uint16_t kVersion = 0xA793;         // the low word of the version field

// The header, at file offset 0.
struct Header {
    static constexpr std::size_t kSignature = 0;
    static constexpr std::size_t kVersion = 4;
    static constexpr std::size_t kNumberOfStreams = 8;
    static constexpr std::size_t kStreamDirectoryRva = 12;
    static constexpr std::size_t kCheckSum = 16;
    static constexpr std::size_t kTimeDateStamp = 20;
    static constexpr std::size_t kFlags = 24;  // 64-bit
    static constexpr std::size_t kSize = 32;
};

// A block of the file: its size, then its file offset.
struct LocationDescriptor {
    static constexpr std::size_t kDataSize = 0;
    static constexpr std::size_t kRva = 4;
    static constexpr std::size_t kSize = 8;
};

// One entry of the stream directory.
struct DirectoryEntry {
    static constexpr std::size_t kStreamType = 0;
    static constexpr std::size_t kLocation = 4;  // LocationDescriptor
    static constexpr std::size_t kSize = 12;
};

// Stream types read.
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kMemoryListStream = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kMemory64ListStream = 9;

// The thread, module and memory lists: a 32-bit count, then the entries.
// Some writers pad the count to 8 bytes; the stream's size tells.
constexpr std::size_t kListCountSize = 4;
constexpr std::size_t kListCountPadding = 4;

// A block of process memory in the memory list (and a thread's stack).
struct MemoryDescriptor {
    static constexpr std::size_t kStartOfMemoryRange = 0;  // 64-bit
    static constexpr std::size_t kMemory = 8;              // LocationDescriptor
    static constexpr std::size_t kSize = 16;
};

// The 64-bit memory list: this header, then MemoryDescriptor64 entries whose
// bytes follow one another from the base RVA on.
struct Memory64ListHeader {
    static constexpr std::size_t kNumberOfMemoryRanges = 0;  // 64-bit
    static constexpr std::size_t kBaseRva = 8;               // 64-bit
    static constexpr std::size_t kSize = 16;
};
struct MemoryDescriptor64 {
    static constexpr std::size_t kStartOfMemoryRange = 0;  // 64-bit
    static constexpr std::size_t kDataSize = 8;            // 64-bit
    static constexpr std::size_t kSize = 16;
};

// One entry of the thread list.
struct Thread {
    static constexpr std::size_t kThreadId = 0;
    static constexpr std::size_t kSuspendCount = 4;
    static constexpr std::size_t kPriorityClass = 8;
    static constexpr std::size_t kPriority = 12;
    static constexpr std::size_t kTeb = 16;            // 64-bit
    static constexpr std::size_t kStack = 24;          // MemoryDescriptor
    static constexpr std::size_t kThreadContext = 40;  // LocationDescriptor
    static constexpr std::size_t kSize = 48;
};

// One entry of the module list.
struct Module {
    static constexpr std::size_t kBaseOfImage = 0;  // 64-bit
    static constexpr std::size_t kSizeOfImage = 8;
    static constexpr std::size_t kCheckSum = 12;
    static constexpr std::size_t kTimeDateStamp = 16;
    static constexpr std::size_t kModuleNameRva = 20;  // a String
    static constexpr std::size_t kVersionInfo = 24;    // 52 bytes
    static constexpr std::size_t kCvRecord = 76;       // LocationDescriptor
    static constexpr std::size_t kMiscRecord = 84;     // LocationDescriptor
    static constexpr std::size_t kSize = 108;
};

// A name: its length in bytes (of UTF-16 code units), then the units.
struct String {
    static constexpr std::size_t kLength = 0;
    static constexpr std::size_t kBuffer = 4;
};

// The exception stream: the thread, the exception record, the thread's
// context at the exception.
struct ExceptionStream {
    static constexpr std::size_t kThreadId = 0;
    static constexpr std::size_t kExceptionCode = 8;
    static constexpr std::size_t kExceptionFlags = 12;
    static constexpr std::size_t kExceptionRecord =
        16;  // 64-bit: the chained record's address in the process
    static constexpr std::size_t kExceptionAddress = 24;  // 64-bit
    static constexpr std::size_t kNumberParameters = 32;
    static constexpr std::size_t kExceptionInformation = 40;  // 64-bit each
    static constexpr unsigned kMaximumParameters = 15;
    static constexpr std::size_t kThreadContext = 160;  // LocationDescriptor
    static constexpr std::size_t kSize = 168;
};

// The system info stream: the processor architecture comes first.
struct SystemInfo {
    static constexpr std::size_t kProcessorArchitecture = 0;  // 16-bit
    static constexpr std::size_t kMinimumSize = 2;
};
constexpr std::uint16_t kArchitectureX86 = 0;
constexpr std::uint16_t kArchitectureAmd64 = 9;

// The x86 thread context (CONTEXT of 32-bit Windows).
struct ContextX86 {
    static constexpr std::size_t kContextFlags = 0;
    static constexpr std::size_t kEdi = 156;
    static constexpr std::size_t kEsi = 160;
    static constexpr std::size_t kEbx = 164;
    static constexpr std::size_t kEdx = 168;
    static constexpr std::size_t kEcx = 172;
    static constexpr std::size_t kEax = 176;
    static constexpr std::size_t kEbp = 180;
    static constexpr std::size_t kEip = 184;
    static constexpr std::size_t kSegCs = 188;
    static constexpr std::size_t kEFlags = 192;
    static constexpr std::size_t kEsp = 196;
    static constexpr std::size_t kSegSs = 200;
    static constexpr std::size_t kMinimumSize = 204;  // up to SegSs, without the extended registers
    static constexpr std::size_t kSize = 716;
};

// The x64 thread context (CONTEXT of 64-bit Windows).  The general
// registers rax ... r15 follow one another in the unwind codes' order.
struct ContextX64 {
    static constexpr std::size_t kContextFlags = 48;
    static constexpr std::size_t kRax = 120;  // 64-bit each, rax ... r15
    static constexpr unsigned kGeneralRegisters = 16;
    static constexpr std::size_t kRip = 248;
    static constexpr std::size_t kMinimumSize = 256;  // up to rip
    static constexpr std::size_t kXmm0 = 416;  // in the legacy save area; 16 bytes each, xmm0 ... xmm15
    static constexpr unsigned kXmmRegisters = 16;
    static constexpr std::size_t kXmmEnd = kXmm0 + 16 * kXmmRegisters;
    static constexpr std::size_t kSize = 1232;
};

}  // namespace vorna::minidump
