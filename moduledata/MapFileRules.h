// The rules every program that takes a module's MAP file applies alike:
// when the MAP file counts as belonging to the module, and how long a run
// waits for another run on the same module.
#pragma once

#include <chrono>

#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {

// How much older than the module the MAP file may be: five minutes, in days.
inline constexpr TDateTime MapAgeTolerance = 5.0 / 1440.0;

// True when a MAP file written at mapTime is too old for a module written at
// moduleTime (older by more than MapAgeTolerance).  The times are file times
// at two-second resolution; they are compared in whole seconds, so a MAP
// exactly five minutes older always passes whatever rounding the days carry.
bool MapFileTooOld(TDateTime mapTime, TDateTime moduleTime);

// How long a run waits for another run on the same module to end before it
// gives up (see ModuleLock.h).
inline constexpr std::chrono::minutes ModuleLockTimeout{5};

}  // namespace vorna
