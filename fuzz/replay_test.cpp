// Replays a fuzz target's seeds and the inputs of its past findings in the
// ordinary builds (and so under the sanitizer build of the suite), without
// libFuzzer. The target aborts on a finding, which ends this test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// files_in: the plain files of folder, but for hidden ones (.gitkeep).
std::vector<std::filesystem::path> files_in(const char *folder)
{
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            files.push_back(entry.path());
    }
    return files;
}

// replay: runs the fuzz target once on the content of file.
void replay(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Said before the run: a finding aborts the process.
    fprintf(stderr, "replaying %s\n", file.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

TEST(FuzzCorpus, RunsCleanlyWhenReplayedWithoutTheFuzzer)
{
    const auto seeds = files_in(FUZZ_CORPUS_DIR);
    EXPECT_FALSE(seeds.empty()) << "no seeds in " << FUZZ_CORPUS_DIR;
    for (const auto &file : seeds)
        replay(file);
    for (const auto &file : files_in(FUZZ_REGRESSIONS_DIR))
        replay(file);
}

}  // namespace
