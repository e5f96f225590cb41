#include "debuginfo/MapFileRules.h"

#include <cmath>

namespace vorna {

static_assert(MapAgeLimit == std::chrono::minutes{5}, "MapFileFailureClause names the limit in words");

bool MapFileTooOld(TDateTime mapTime, TDateTime moduleTime) {
    const long long seconds = std::llround((moduleTime - mapTime) * 86400.0);
    return seconds > std::llround(MapAgeTolerance * 86400.0);
}

MapFileState CheckMapFile(const std::string& mapPath, const std::string& modulePath) {
    if (!FileExists(mapPath)) return MapFileState::Missing;
    if (MapFileTooOld(FileModifiedTime(mapPath), FileModifiedTime(modulePath))) return MapFileState::TooOld;
    return MapFileState::Usable;
}

std::string MapFileFailure(MapFileState state) {
    switch (state) {
        case MapFileState::Missing:
            return "Map file not found";
        case MapFileState::TooOld:
            return "Map file too old";
        case MapFileState::Usable:
            break;
    }
    return {};
}

std::string MapFileFailureClause(MapFileState state) {
    switch (state) {
        case MapFileState::Missing:
            return "there is no MAP file beside it";
        case MapFileState::TooOld:
            return "its MAP file is older than the module by more than five minutes";
        case MapFileState::Usable:
            break;
    }
    return {};
}

}  // namespace vorna
