#include "UCompressor.h"

namespace vorna {

// Placeholder until the container lands: stores the data under the "RAW" tag.
ByteString CompressString(const ByteString& data, std::uint8_t scrambleBase,
                          TCompressionFormat format) {
    (void)format;
    if (data.empty()) return {};
    ByteString result = {'R', 'A', 'W'};
    result.insert(result.end(), data.begin(), data.end());
    if (scrambleBase != 0)
        for (std::size_t i = 0; i < result.size(); ++i)
            result[i] ^= static_cast<std::uint8_t>(scrambleBase + i);
    return result;
}

}  // namespace vorna
