// WritePlan, the one portable loop that writes a module's new layout, driven
// through a PlanOutput that records every call instead of touching a file:
// the gathering of small pieces, the copies of large unchanged ranges of the
// module (also when the system copies less than asked), the checksum summed
// on the way and written last, and a failing output.  No system call is
// involved, so the same cases hold on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/pe/ModuleFile.h"
#include "platform/pe/PeWriter.h"
#include "tests/fixtures/PeChecksum.h"

namespace vorna {
namespace {

constexpr std::size_t kMiB = 1 << 20;

ByteString Pattern(std::size_t size, std::uint8_t seed) {
    ByteString bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

// A PlanOutput over memory: the module file is `module`, the new file grows
// in `written`, and each call is logged as one line.
class RecordingOutput final : public PlanOutput {
public:
    explicit RecordingOutput(const ByteString& module, bool copiesFromModule)
        : module_(module), copies_(copiesFromModule) {}

    bool Append(const std::uint8_t* data, std::size_t size) override {
        log.push_back("append " + std::to_string(size));
        if (failAppendAfter && appends_++ == *failAppendAfter) return false;
        written.insert(written.end(), data, data + size);
        return true;
    }
    bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        log.push_back("write at " + std::to_string(offset) + " " + std::to_string(size));
        if (offset + size > written.size()) return false;
        std::copy(data, data + size, written.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
    }
    std::optional<std::uint64_t> ModuleOffset(const std::uint8_t* data, std::size_t size) const override {
        if (!copies_ || data < module_.data() || data + size > module_.data() + module_.size())
            return std::nullopt;
        return static_cast<std::uint64_t>(data - module_.data());
    }
    std::size_t CopyModuleRange(std::uint64_t offset, std::size_t size) override {
        const std::size_t n = copyLimit ? std::min(size, *copyLimit) : size;
        log.push_back("copy " + std::to_string(offset) + " " + std::to_string(size) + " -> " +
                      std::to_string(n));
        written.insert(written.end(), module_.begin() + static_cast<std::ptrdiff_t>(offset),
                       module_.begin() + static_cast<std::ptrdiff_t>(offset + n));
        return n;
    }
    bool ReadModule(std::uint64_t offset, std::uint8_t* into, std::size_t size) override {
        log.push_back("read " + std::to_string(offset) + " " + std::to_string(size));
        std::copy(module_.begin() + static_cast<std::ptrdiff_t>(offset),
                  module_.begin() + static_cast<std::ptrdiff_t>(offset + size), into);
        return true;
    }

    ByteString written;
    std::vector<std::string> log;
    std::optional<std::size_t> copyLimit;        // the system copies at most this much per call
    std::optional<std::size_t> failAppendAfter;  // this many appends succeed, the next fails

private:
    const ByteString& module_;
    bool copies_;
    std::size_t appends_ = 0;
};

// A module of 3 MiB + 5 bytes and a plan that mixes views of it with owned
// pieces: small ones, a 200 000-byte unchanged range, a large unchanged range
// of 2.5 MiB, and a new 1.5 MiB piece of its own.  The zeros at 137-147 hold
// the checksum field when there is one to fill in.
constexpr std::uint64_t kChecksumAt = 140;
struct Fixture {
    ByteString module = Pattern(3 * kMiB + 5, 1);
    PeOutputPlan plan;
    Fixture() {
        const std::span<const std::uint8_t> bytes(module);
        plan.AppendView(bytes.subspan(0, 100));
        plan.AppendOwned(Pattern(37, 2));
        plan.AppendZeros(11);
        plan.AppendView(bytes.subspan(100, 200000));
        plan.AppendOwned(Pattern(3, 3));
        plan.AppendView(bytes.subspan(300000, 5 * kMiB / 2));
        plan.AppendOwned(Pattern(3 * kMiB / 2, 4));
        plan.AppendView(bytes.subspan(module.size() - 5, 5));
    }
};

TEST(WritePlan, SmallPiecesAreGatheredIntoOneWrite) {
    ByteString module = Pattern(4096, 5);
    PeOutputPlan plan;
    for (int i = 0; i < 50; ++i) plan.AppendOwned(Pattern(100 + i, static_cast<std::uint8_t>(i)));
    plan.AppendView(std::span<const std::uint8_t>(module).subspan(10, 4000));  // below the copy threshold
    RecordingOutput out(module, /*copiesFromModule=*/true);
    ASSERT_TRUE(WritePlan(plan, out));
    EXPECT_EQ(out.log, (std::vector<std::string>{"append " + std::to_string(plan.Size())}));
    EXPECT_EQ(out.written, plan.Flatten());
}

TEST(WritePlan, EachWayOfWritingGivesThePlansBytes) {
    struct Row {
        const char* what;
        bool copiesFromModule;
        std::optional<std::size_t> copyLimit;
        bool deferredChecksum;
        std::vector<std::string> log;
    };
    const std::string total = std::to_string(Fixture().plan.Size());
    const Row rows[] = {
        // Every piece from memory (Windows): small ones gathered, 1 MiB and
        // larger ones written alone.
        {"from memory",
         false,
         std::nullopt,
         false,
         {"append 200151", "append 2621440", "append 1572864", "append 5"}},
        // Unchanged ranges of 64 KiB or more are copied by the system.
        {"copied",
         true,
         std::nullopt,
         false,
         {"append 148", "copy 100 200000 -> 200000", "append 3", "copy 300000 2621440 -> 2621440",
          "append 1572864", "append 5"}},
        // A short copy: the rest of the range is read and written in 1 MiB chunks.
        {"short copy",
         true,
         std::size_t{150000},
         false,
         {"append 148", "copy 100 200000 -> 150000", "read 150100 50000", "append 50000", "append 3",
          "copy 300000 2621440 -> 150000", "read 450000 1048576", "append 1048576", "read 1498576 1048576",
          "append 1048576", "read 2547152 374288", "append 374288", "append 1572864", "append 5"}},
        // A checksum to sum: nothing is copied unseen, every range is read in
        // chunks, and the field (left zero by the layout) is written last.
        {"checksum",
         true,
         std::nullopt,
         true,
         {"append 148", "read 100 200000", "append 200000", "append 3", "read 300000 1048576",
          "append 1048576", "read 1348576 1048576", "append 1048576", "read 2397152 524288", "append 524288",
          "append 1572864", "append 5", "write at 140 4"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        if (row.deferredChecksum) f.plan.deferredChecksumAt = kChecksumAt;
        RecordingOutput out(f.module, row.copiesFromModule);
        out.copyLimit = row.copyLimit;
        ASSERT_TRUE(WritePlan(f.plan, out));
        EXPECT_EQ(out.log, row.log);
        ByteString expected = f.plan.Flatten();
        if (row.deferredChecksum) {
            // The checksum of the bytes as written, computed from its definition.
            const std::uint32_t sum = fixtures::PeChecksum(expected.data(), expected.size(), kChecksumAt);
            StoreLE32(expected.data() + kChecksumAt, sum);
        }
        EXPECT_EQ(out.written.size(), expected.size());
        EXPECT_TRUE(out.written == expected);
    }
}

TEST(WritePlan, AFailedWriteStopsTheLoop) {
    for (std::size_t failing : {0u, 1u, 2u}) {
        SCOPED_TRACE(failing);
        Fixture f;
        RecordingOutput out(f.module, /*copiesFromModule=*/true);
        out.failAppendAfter = failing;
        EXPECT_FALSE(WritePlan(f.plan, out));
        // Nothing is called after the failed append.
        ASSERT_FALSE(out.log.empty());
        EXPECT_EQ(out.log.back().rfind("append", 0), 0u) << out.log.back();
        EXPECT_LT(out.written.size(), f.plan.Size());
    }
}

}  // namespace
}  // namespace vorna
