// Replays the fuzzer's seeds and every input that once failed through the
// real binary, and checks the repair invariant on what it left behind.
#include "fuzz/invariant.h"
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Looks only at the top level of the two folders. Both must exist, since directory_iterator throws
// when it cannot open one.
std::vector<std::string> inputs()
{
    std::vector<std::string> paths;
    for (const char* folder : {"/fuzz/seeds", "/fuzz/failures"})
        for (const auto& entry : std::filesystem::directory_iterator(std::string(TILTMEND_SOURCE_DIR) + folder))
            if (entry.is_regular_file() && entry.path().filename() != "README")
                paths.push_back(entry.path().string());
    return paths;
}

TEST(ReplayTest, KeptInputsKeepTheInvariant)
{
    const std::vector<std::string> paths = inputs();
    // With no inputs the loop would check nothing and the test would pass.
    ASSERT_FALSE(paths.empty());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        TempDir dir;
        const Bytes before = read_file(path);
        // The tool works on a copy in a fresh folder, so the kept input stays as it is for the
        // next run.
        write_file(dir.path("f.djvu"), before);
        const Outcome outcome = run_tool({"f.djvu"}, dir.root);
        std::string message;
        if (outcome.status == 10) {
            const std::string prefix = "tiltmend: ";
            const std::size_t end = outcome.err.find(": f.djvu");
            ASSERT_EQ(outcome.err.rfind(prefix, 0), 0u) << outcome.err;
            ASSERT_NE(end, std::string::npos) << outcome.err;
            // Cuts out what stands between prefix and file name: "tiltmend: Damaged chunk
            // structure: f.djvu" has end at 33, which leaves the 23 characters "Damaged chunk
            // structure".
            message = outcome.err.substr(prefix.size(), end - prefix.size());
        } else {
            ASSERT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.err, "");
        }
        // An exit status of 0 passes a null message.
        EXPECT_EQ(check_repair(before, read_file(dir.path("f.djvu")), outcome.status ? message.c_str() : nullptr), "");
    }
}

} // namespace
