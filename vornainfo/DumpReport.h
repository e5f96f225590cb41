// vornainfo --dump: the exception and call stacks of a minidump, with the
// frames in the given modules named from their embedded debug data.
//
// Each given module is matched to the dump's module list by file name
// (letter case ignored) and used only when it is the build the process had
// loaded: same size of image, time stamp and checksum.  A module that is not
// in the dump, or is another build, is reported and left out; its frames
// then read as "??" like those of any module we were not given.
//
// Text output:
//     dump       crash.dmp, x64, 2 threads, 9 modules
//     exception  0xC0000005 access violation, flags 0x00000000, at 0x0000000140001587
//                writing to 0x0000000000000000
//     module     crash.exe: used, loaded at 0x0000000140000000
//
//     thread 0x0000002C (the exception's thread)
//       #0 0x0000000140001587 crash.exe Crash StoreValue+0x17 crash.c:27+0x7
//       #1 0x00000001400015B1 crash.exe Crash Compute+0x19 crash.c:33+0xE
//       #4 0x00007FFFFFE3A2B0 kernel32.dll ?? ?? ??:0
//       #5 0x0000000140001234 crash.exe Crash main+0x21 crash.c:45+0x5 (found by scanning)
// x86 frames found by following the frame pointer chain end in
// "(found by the frame chain)"; JSON names each frame's way in "foundBy":
// "context", "unwind", "frame" or "scan".
// With sources, the frame's source line follows it with two lines of context
// (JSON: sourcePath and sourceLines in the frame).
// Return addresses (every frame after the first) are looked up one byte
// earlier, inside the call instruction, so that the line is the call's own
// line; the offsets shown still count to the address printed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteIO.h"
#include "sourcefiles/SourceText.h"

namespace vorna {

struct DumpCommand {
    std::string dumpPath;
    std::vector<std::string> modulePaths;
    bool allThreads = false;
    bool json = false;
    bool cacheTables = true;
    SourceLines* sources = nullptr;  // --source-path: lines shown under each frame that has one
};

// Runs the command; returns vornainfo's exit status.
int RunDumpCommand(const DumpCommand& command, std::ostream& out, std::ostream& err);

// The same on bytes already in memory: the dump, and the bytes of each
// module of command.modulePaths in order (`unreadable[i]`: that module's
// file could not be read, its bytes are ignored).
int ReportDump(const DumpCommand& command, std::span<const std::uint8_t> dumpBytes,
               const std::vector<std::span<const std::uint8_t>>& moduleBytes,
               const std::vector<bool>& unreadable, std::ostream& out, std::ostream& err);

}  // namespace vorna
