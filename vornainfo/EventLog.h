// The Windows event log's application-error entry (English wording), as
// users paste it into crash reports:
//     Faulting application name: App.exe, version: 1.0.0.0, time stamp: 0x5f0e1d2c
//     Faulting module name: App.exe, version: 1.0.0.0, time stamp: 0x5f0e1d2c
//     Exception code: 0xc0000005
//     Fault offset: 0x0012ab34
// The fault offset is relative to the faulting module's load address, so it
// answers as an RVA of that module, wherever the module was loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// Reads an entry line by line; remembers the faulting module's name.
class EventLogReader {
public:
    struct FaultOffset {
        std::size_t offset = 0;  // byte offset of the value in the line
        std::string_view text;   // the value as written
        std::uint64_t value = 0;
    };

    // The fault offset on this line when it belongs to the module named
    // `moduleFileName` (letter case ignored); nothing otherwise.
    std::optional<FaultOffset> Feed(std::string_view line, std::string_view moduleFileName);

    const std::string& FaultingModule() const { return faultingModule_; }

private:
    std::string faultingModule_;
};

}  // namespace vorna
