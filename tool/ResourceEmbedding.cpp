#include "ResourceEmbedding.h"

namespace vorna {

// Placeholder until the resource writer lands: refuses every module.
bool EmbedPackedData(const std::string& modulePath) {
    (void)modulePath;
    return false;
}

}  // namespace vorna
