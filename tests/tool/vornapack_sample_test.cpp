// The whole job on the repository's sample module: vornapack run as a user
// runs it, its result read back with the module reader and the container
// reader and compared with what the stages produce on their own.
#include <gtest/gtest.h>

#include "debuginfo/BinDebugGenerator.h"
#include "tests/support/MissingData.h"
#include "platform/pe/PeImage.h"
#include "tests/tool/ToolTestSupport.h"
#include "i-libs/Libraries/UCompressor.h"
#include "i-libs/Libraries/UFileUtils.h"

using namespace vorna;
using namespace vorna::testing;

namespace {

const std::string kSampleDir = std::string(VORNA_SOURCE_DIR) + "/sample";

std::vector<ResourceEntry> Resources(const std::string& path) {
    const ByteString bytes = LoadFileToBytes(path);
    auto list = ListResources(bytes);
    EXPECT_TRUE(list.has_value()) << path << " does not read as a PE module";
    return list ? *list : std::vector<ResourceEntry>{};
}

const ResourceEntry* FindVorna(const std::vector<ResourceEntry>& list, int* count) {
    const ResourceEntry* found = nullptr;
    *count = 0;
    for (const auto& entry : list)
        if (entry.type == ResourceId::Number(RT_RCDATA) && entry.name == ResourceId::Text(u"VORNA")) {
            found = &entry;
            ++*count;
        }
    return found;
}

TEST(VornaPackSample, PacksTheSampleAndTheResourceReadsBack) {
    const std::string program = BuiltProgram("vornapack");
    if (!fs::exists(program)) VORNA_MISSING_DATA() << "vornapack not built at " << program;
    if (!FileExists(kSampleDir + "/sample.exe") || !FileExists(kSampleDir + "/sample.map"))
        VORNA_MISSING_DATA() << "the sample is missing from " << kSampleDir;

    // The debug data the conversion makes of the sample's MAP on its own.
    TempDir probe;
    fs::copy_file(kSampleDir + "/sample.map", probe / "sample.map");
    MapFileToDebugFile(probe / "sample.map");
    const ByteString jdbg = LoadFileToBytes(probe / "sample.jdbg");
    if (jdbg.empty()) VORNA_MISSING_DATA() << "the MAP conversion in this build writes no debug data yet";

    TempDir dir;
    fs::copy_file(kSampleDir + "/sample.exe", dir / "sample.exe");
    fs::copy_file(kSampleDir + "/sample.map", dir / "sample.map");
    const auto resourcesBefore = Resources(dir / "sample.exe");

    const RunResult run = RunProgram(program, {"sample.exe"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const auto files = Snapshot(dir.path());
    EXPECT_EQ(files.size(), 2u) << "no .jdbg or .vorna file is left";
    EXPECT_EQ(files.count("sample.exe") + files.count("sample.map"), 2u);

    const auto resourcesAfter = Resources(dir / "sample.exe");
    int count = 0;
    const ResourceEntry* vorna = FindVorna(resourcesAfter, &count);
    ASSERT_NE(vorna, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(vorna->language, 0);
    EXPECT_EQ(vorna->data, CompressString(jdbg, VornaScrambleBase, cfUCL));
    EXPECT_EQ(DecompressContainer(vorna->data, VornaScrambleBase), jdbg);
    // Every resource the module had is still there, unchanged.
    for (const auto& entry : resourcesBefore)
        EXPECT_NE(std::find(resourcesAfter.begin(), resourcesAfter.end(), entry), resourcesAfter.end());
    EXPECT_EQ(resourcesAfter.size(), resourcesBefore.size() + 1);

    // Packing the packed module again replaces the resource: still one, same bytes.
    const RunResult again = RunProgram(program, {dir / "sample.exe"}, "/");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    const auto resourcesAgain = Resources(dir / "sample.exe");
    EXPECT_EQ(resourcesAgain, resourcesAfter);
    EXPECT_EQ(Snapshot(dir.path()).size(), 2u);
}

}  // namespace
