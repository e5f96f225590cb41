// Debug data bytes -> reader lookups.  The first input byte picks how much of
// the block is made to pass validation (signature, version, size rounded to 4,
// checksum restamped), so the fuzzer explores the tables and names of data the
// reader accepts; the reader must stay inside the block whatever they hold.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "debuginfo/BinDebugFormat.h"
#include "debuginfo/BinDebugScanner.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorna;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    // An exact-size copy, so reading past the block is seen by the sanitizer.
    std::vector<std::uint8_t> block(data + 1, data + size);
    if (mode & 1) {
        while (block.size() % 4 != 0 || block.size() <= kDebugHeaderSize) block.push_back(0);
        std::memcpy(block.data(), "JDBG", 4);
        block[4] = kDebugFormatVersion;
        if (mode & 2) StampChecksum(block);
    }
    block.shrink_to_fit();
    std::uint32_t addrs[6] = {0, 0x10, 0x1000, 0x7FFFFFFF, 0xFFFFFFFF, 0};
    if (size >= 5) std::memcpy(&addrs[5], data + size - 4, 4);
    const TBinDebugScanner walked(block.data(), block.size(), false);
    const TBinDebugScanner cached(block.data(), block.size(), true);
    if ((mode & 3) == 3 && !(walked.IsValid() && cached.IsValid())) __builtin_trap();
    // A name that is not UTF-8 is reported, not read past.
    const auto outcome = [](auto&& lookup) -> std::u16string {
        try {
            return lookup();
        } catch (const EUnexpectedEOSequenceError&) {
            return u"<not UTF-8>";
        }
    };
    for (const TBinDebugScanner* reader : {&walked, &cached}) {
        outcome([&] { return reader->StoredModuleName(); });
        try {
            reader->ModuleNameMatches("dir/Module.exe");
        } catch (const EUnexpectedEOSequenceError&) {
        }
        for (std::uint32_t a : addrs) {
            std::uint32_t offset;
            outcome([&] { return reader->FindProcName(a, offset); });
            reader->FindLineNumber(a, offset);
        }
    }
    // The table cache keeps the walks' answers for units and source files.
    for (std::uint32_t a : addrs) {
        if (walked.FindUnitStart(a) != cached.FindUnitStart(a)) __builtin_trap();
        if (outcome([&] { return walked.FindUnitName(a); }) !=
            outcome([&] { return cached.FindUnitName(a); }))
            __builtin_trap();
        if (outcome([&] { return walked.FindSourceName(a); }) !=
            outcome([&] { return cached.FindSourceName(a); }))
            __builtin_trap();
    }
    return 0;
}
