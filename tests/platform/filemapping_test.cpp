// Read-only mapping of a whole file, with the LF after its last byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Errors.h"
#include "platform/FileMapping.h"
#include "tests/support/TestFiles.h"
#include "TestSystem.h"

namespace vorna {
namespace {

class FileMappingTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so files of one test are not seen by the
    // next.
    testing::TempDir dir_{"vorna-filemapping"};
};

TEST_F(FileMappingTest, HoldsTheBytesFollowedByAnLf) {
    const std::size_t page = testing::PageSize();
    // Sizes around page boundaries: the LF sits in the last file page or in
    // a page of its own.
    for (const std::size_t size : {std::size_t(1), std::size_t(page - 1), std::size_t(page),
                                   std::size_t(page + 1), std::size_t(3 * page)}) {
        // The pattern holds only the letters A to Z, so an LF found at index size cannot be a byte
        // of the file.
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 26);
        const auto path = dir_.Write("data.bin", bytes);
        const TFileMapping mapping(path);
        // Size() leaves out the added LF. A wrong size stops the test before the comparison could
        // read past the mapping.
        ASSERT_EQ(mapping.Size(), size);
        EXPECT_EQ(std::memcmp(mapping.Data(), bytes.data(), size), 0) << size;
        EXPECT_EQ(mapping.Data()[size], '\n') << size;
    }
}

TEST_F(FileMappingTest, TheFileItselfIsNeverWritten) {
    // The inner block ends the mapping before the file is read back; an LF that reached the disk
    // would show as "abc\n".
    const auto path = dir_.Write("keep.bin", "abc");
    { const TFileMapping mapping(path); }
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, "abc");
}

// OpenIfExists answers these cases with null instead of an exception, so callers must test the
// result.
TEST_F(FileMappingTest, NoFileOrADirectoryIsNothingToHold) {
    EXPECT_EQ(TFileMapping::OpenIfExists(dir_ / "missing"), nullptr);
    EXPECT_EQ(TFileMapping::OpenIfExists(dir_.path()), nullptr);
    EXPECT_EQ(TFileMapping::OpenIfExists(""), nullptr);
    EXPECT_NE(TFileMapping::OpenIfExists(dir_.Write("there", "x")), nullptr);
}

TEST_F(FileMappingTest, AnEmptyFileCannotBeMapped) {
    const auto path = dir_.Write("empty", "");
    try {
        TFileMapping mapping(path);
        FAIL() << "an empty file was mapped";
    } catch (const EFileMappingError& e) {
        EXPECT_EQ(e.Message(), "Failed to create FileMapping");
    }
}

// Opening a FIFO for reading normally blocks until a writer appears, so a plain blocking open
// would hang this test rather than fail it.
TEST_F(FileMappingTest, AFifoFailsAtOnceInsteadOfWaitingForAWriter) {
    const auto path = dir_ / "fifo";
    if (!testing::MakeFifo(path)) GTEST_SKIP() << "no FIFOs on this system (POSIX only)";
    EXPECT_THROW(TFileMapping mapping(path), EFileMappingError);
}

TEST_F(FileMappingTest, AFileThatCannotBeOpenedRaisesTheSystemError) {
    const std::string path = dir_ / "unopenable";
    // Must outlive the attempt below, as it is what keeps the path from being opened.
    const testing::UnopenableFile held(path);
    try {
        TFileMapping mapping(path);
        ADD_FAILURE() << "an unopenable file was mapped";
    } catch (const EOSError& e) {
        const std::string code = std::to_string(testing::UnopenableFile::kOpenError);
        // rfind with position 0 tests for a prefix; the system's own text after the code differs
        // between systems and is not compared.
        EXPECT_EQ(e.Message().rfind("Erreur système. Code : " + code + ".", 0), 0u) << e.Message();
    }
}

}  // namespace
}  // namespace vorna
