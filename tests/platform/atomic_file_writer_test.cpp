// A whole new file in one step, on every system: the old file stays as it
// is until the new one is complete; bytes already given can be given again;
// a failure leaves the old file and no temporary file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/AtomicFileWriter.h"
#include "platform/Errors.h"
#include "tests/support/TestFiles.h"

namespace vorna {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class AtomicFileWriterTest : public ::testing::Test {
protected:
    // The names in the folder: only the target, whatever happened.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        return names;
    }
    testing::TempDir dir_{"vorna-atomic"};
};

TEST_F(AtomicFileWriterTest, BytesGivenAgainReplaceThoseWritten) {
    const std::string path = dir_.Write("out.bin", "old");
    std::string reason;
    ASSERT_TRUE(WriteFileAtomically(
        path,
        [&](FileOutput& out) {
            out.Append(Bytes("header:????|"));
            // Large enough to leave the system's buffers behind.
            out.Append(Bytes(std::string(3 << 20, 'x')));
            out.Append(Bytes("|end"));
            EXPECT_EQ(testing::ReadFile(path), "old") << "the old file while the new one is written";
            out.Overwrite(7, Bytes("GUID"));
            out.Overwrite(0, Bytes("H"));
            out.Overwrite((3 << 20) + 12 + 3, Bytes("D"));  // the very last byte
            out.Overwrite(12, Bytes(""));
        },
        reason))
        << reason;
    EXPECT_EQ(testing::ReadFile(path), "Header:GUID|" + std::string(3 << 20, 'x') + "|enD");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.bin"});
}

TEST_F(AtomicFileWriterTest, BytesInOrderOnly) {
    const std::string path = dir_ / "new.bin";
    std::string reason;
    ASSERT_TRUE(WriteFileAtomically(
        path,
        [&](const FileSink& sink) {
            sink(Bytes("one "));
            sink(Bytes(""));
            sink(Bytes("two"));
        },
        reason))
        << reason;
    EXPECT_EQ(testing::ReadFile(path), "one two");
}

// Bytes not yet given cannot be given again; that, or any other exception
// from the producer, leaves the old file as it was and removes the
// temporary file.
TEST_F(AtomicFileWriterTest, FailuresLeaveTheOldFile) {
    const std::string path = dir_.Write("out.bin", "old");
    struct Case {
        const char* what;
        std::function<void(FileOutput&)> produce;
        bool refused;  // by the output (Exception), not by the producer
    };
    const Case cases[] = {
        {"past the end",
         [](FileOutput& out) {
             out.Append(Bytes("abcd"));
             out.Overwrite(2, Bytes("xyz"));
         },
         true},
        {"beyond the end",
         [](FileOutput& out) {
             out.Append(Bytes("abcd"));
             out.Overwrite(5, Bytes(""));
         },
         true},
        {"nothing given", [](FileOutput& out) { out.Overwrite(0, Bytes("a")); }, true},
        {"the producer's own",
         [](FileOutput& out) {
             out.Append(Bytes("abcd"));
             throw std::runtime_error("stop");
         },
         false},
    };
    for (const Case& c : cases) {
        std::string reason;
        bool refused = false;
        try {
            WriteFileAtomically(path, c.produce, reason);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const Exception&) {
            refused = true;
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(refused, c.refused) << c.what;
        EXPECT_EQ(testing::ReadFile(path), "old") << c.what;
        EXPECT_EQ(Names(), std::vector<std::string>{"out.bin"}) << c.what;
    }
}

}  // namespace
}  // namespace vorna
