/*
 * Compares ages in whole seconds: 300 passes, 302 is too old, a newer MAP passes.
 */
#include "moduledata/MapFileRules.h"

#include <cmath>

namespace vorna {

bool MapFileTooOld(TDateTime mapTime, TDateTime moduleTime) {
    const long long seconds = std::llround((moduleTime - mapTime) * 86400.0);
    return seconds > std::llround(MapAgeTolerance * 86400.0);
}

}  // namespace vorna
