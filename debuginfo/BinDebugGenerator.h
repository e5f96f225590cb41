// Conversion of a MAP file into JDBG debug data.
#pragma once

#include <cstdint>
#include <string>

namespace vorna {

// Builds the debug data of the MAP file, stamps its checksum and saves it
// beside the MAP file with the extension ".jdbg".  False (and no file) when
// the MAP file does not exist.  MAP read errors are raised.
bool MapFileToDebugFile(const std::string& mapPath);
bool MapFileToDebugFile(const std::string& mapPath, std::int32_t& lineErrors,
                        std::int32_t& mapSize, std::int32_t& dataSize);

}  // namespace vorna
