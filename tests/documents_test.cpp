// Documents written by the DjVu encoders, with their flags set to 0 as older
// encoders wrote them: the repair must give back the encoders' bytes.
#include "fuzz/invariant.h"
#include "run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string documents = std::string(TILTMEND_SOURCE_DIR) + "/tests/documents/";

struct Document {
    const char* name;
    std::vector<std::string> files; // under original/ and zeroed/
    int pages;
};

void PrintTo(const Document& document, std::ostream* os)
{
    *os << document.name;
}

// What djvudump lists of a file.
std::string dump(const std::string& djvudump, const std::string& path, const std::string& cwd)
{
    RunOptions options;
    options.cwd = cwd;
    const Outcome outcome = run({djvudump, path}, options);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

class DocumentTest : public ::testing::TestWithParam<Document> {};

// Copies the document's zeroed files into dir; returns the copies' paths.
std::vector<std::string> copy_zeroed(const Document& document, const TempDir& dir)
{
    std::vector<std::string> copies;
    for (const std::string& file : document.files) {
        copies.push_back(dir.path(file.substr(file.rfind('/') + 1)));
        write_file(copies.back(), read_file(documents + "zeroed/" + file));
    }
    return copies;
}

TEST_P(DocumentTest, RepairGivesBackTheEncodersBytes)
{
    const Document& document = GetParam();
    TempDir dir;
    const std::vector<std::string> copies = copy_zeroed(document, dir);
    const Outcome first = run_tool(copies, dir.root);
    EXPECT_EQ(first.out, repair_lines(document.pages));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    for (std::size_t i = 0; i < copies.size(); ++i)
        EXPECT_EQ(read_file(copies[i]), read_file(documents + "original/" + document.files[i])) << copies[i];
    const Outcome second = run_tool(copies, dir.root);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.status, 0);
}

// The DjVu tools see the same chunks after the repair as before it.
TEST_P(DocumentTest, ListingUnchangedByTheRepair)
{
    const std::string djvudump = find_program("djvudump");
    if (djvudump.empty())
        GTEST_SKIP() << "djvudump (Debian's djvulibre-bin) is not installed";
    TempDir dir;
    const std::vector<std::string> copies = copy_zeroed(GetParam(), dir);
    std::vector<std::string> before;
    for (const std::string& copy : copies)
        before.push_back(dump(djvudump, copy, dir.root));
    EXPECT_EQ(run_tool(copies, dir.root).status, 0);
    for (std::size_t i = 0; i < copies.size(); ++i)
        EXPECT_EQ(dump(djvudump, copies[i], dir.root), before[i]) << copies[i];
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, DocumentTest,
    ::testing::Values(Document{"photo", {"photo.djvu"}, 1}, Document{"bitonal", {"bitonal.djvu"}, 1},
                      Document{"palette", {"palette.djvu"}, 1}, Document{"bundled", {"bundled.djvu"}, 3},
                      Document{"annotated", {"annotated.djvu"}, 1},
                      Document{"shared_annotations", {"shared-annotations.djvu"}, 3},
                      Document{"thumbnails", {"thumbnails.djvu"}, 3},
                      Document{"indirect",
                               {"indirect/index.djvu", "indirect/photo.djvu", "indirect/bitonal.djvu",
                                "indirect/palette.djvu"},
                               3}),
    [](const ::testing::TestParamInfo<Document>& info) { return info.param.name; });

// A document cut at every length: the repairs before the cut are made,
// and the run ends as a truncated file ends, never as a damaged one.
TEST(DocumentCutTest, EveryCutEndsAsTruncated)
{
    const Bytes whole = read_file(documents + "zeroed/bundled.djvu");
    TempDir dir;
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        write_file(dir.path("f.djvu"), cut);
        const Outcome outcome = run_tool({"f.djvu"}, dir.root);
        const bool truncated = outcome.err == report("Premature end of file", "f.djvu", 0) ||
                               outcome.err == report("Cannot read", "f.djvu", 0);
        EXPECT_TRUE(outcome.status == 0 ? outcome.err.empty() : truncated) << outcome.err;
        EXPECT_EQ(check_repair(cut, read_file(dir.path("f.djvu")), outcome.status ? "Premature end of file" : nullptr),
                  "");
    }
}

} // namespace
