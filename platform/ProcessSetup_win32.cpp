#include "platform/ProcessSetup.h"

namespace vorna {

// Windows has no signal for a file-size limit: a write that cannot be made
// simply fails.
void SetUpProcess() {}

}  // namespace vorna
