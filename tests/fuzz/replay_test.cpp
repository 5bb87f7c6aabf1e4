// Runs one fuzz target over every file of its seed corpus and of its regressions (the
// inputs that once broke a property), so what the fuzzer found stays fixed in every
// build, the sanitizer builds included. A broken property aborts after naming the file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzzcheck.h"

namespace {

std::vector<std::filesystem::path> Inputs()
{
    std::vector<std::filesystem::path> files;
    for (const char *folder : {"corpus", "regressions"}) {
        const std::filesystem::path dir = std::filesystem::path(MOVRA_FUZZ_DIR) / folder / MOVRA_FUZZ_TARGET;
        if (!std::filesystem::is_directory(dir))
            continue;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzReplay, EveryCorpusAndRegressionInputKeepsTheProperties)
{
    const std::vector<std::filesystem::path> files = Inputs();
    ASSERT_FALSE(files.empty()) << "no seed corpus for " MOVRA_FUZZ_TARGET;
    for (const std::filesystem::path &file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s\n", file.string().c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }
}

} // namespace
