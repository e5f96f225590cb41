#include "BinDebugGenerator.h"

namespace vorna {

// Placeholder until the generator lands: converts nothing.
bool MapFileToDebugFile(const std::string& mapPath, std::int32_t& lineErrors,
                        std::int32_t& mapSize, std::int32_t& dataSize) {
    (void)mapPath;
    lineErrors = mapSize = dataSize = 0;
    return false;
}

bool MapFileToDebugFile(const std::string& mapPath) {
    std::int32_t lineErrors, mapSize, dataSize;
    return MapFileToDebugFile(mapPath, lineErrors, mapSize, dataSize);
}

}  // namespace vorna
