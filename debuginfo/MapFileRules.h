// The rules every program that takes a module's MAP file applies alike:
// when the MAP file counts as belonging to the module, what a user is told
// when it does not, and how long a run waits for another run on the same
// module.
#pragma once

#include <chrono>
#include <string>

#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {

// How much older than the module the MAP file may be.
inline constexpr std::chrono::minutes MapAgeLimit{5};
// The same in days, as file times are kept.
inline constexpr TDateTime MapAgeTolerance = MapAgeLimit.count() / 1440.0;

// True when a MAP file written at mapTime is too old for a module written at
// moduleTime (older by more than MapAgeTolerance).  The times are file times
// at two-second resolution; they are compared in whole seconds, so a MAP
// exactly MapAgeLimit older always passes whatever rounding the days carry.
bool MapFileTooOld(TDateTime mapTime, TDateTime moduleTime);

// Whether the MAP file beside a module can be used: there, and not too old.
enum class MapFileState { Usable, Missing, TooOld };
MapFileState CheckMapFile(const std::string& mapPath, const std::string& modulePath);

// Why a MAP file cannot be used, as the failure report says it: "Map file
// not found", "Map file too old".  Empty for a usable one.
std::string MapFileFailure(MapFileState state);
// The same as a clause of a longer sentence: "there is no MAP file beside
// it", "its MAP file is older than the module by more than five minutes".
std::string MapFileFailureClause(MapFileState state);

// How long a run waits for another run on the same module to end before it
// gives up (see ModuleLock.h).
inline constexpr std::chrono::minutes ModuleLockTimeout{5};

}  // namespace vorna
