#include <csignal>

#include "platform/ProcessSetup.h"

namespace vorna {

void SetUpProcess() {
    // With SIGXFSZ ignored, a write beyond RLIMIT_FSIZE fails with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace vorna
