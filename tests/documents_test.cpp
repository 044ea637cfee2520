// Documents written by the DjVu encoders, with their flags set to 0 as older
// encoders wrote them: the repair must give back the encoders' bytes.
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

// What djvudump lists of a file, or empty when it is not installed.
std::string dump(const std::string& path, const std::string& cwd)
{
    const std::string djvudump = find_program("djvudump");
    if (djvudump.empty())
        return "";
    RunOptions options;
    options.cwd = cwd;
    const Outcome outcome = run({djvudump, path}, options);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

class DocumentTest : public ::testing::TestWithParam<Document> {};

TEST_P(DocumentTest, RepairGivesBackTheEncodersBytes)
{
    const Document& document = GetParam();
    TempDir dir;
    std::vector<std::string> args;
    std::vector<std::string> dumps;
    for (const std::string& file : document.files) {
        const std::string copy = dir.path(file.substr(file.rfind('/') + 1));
        write_file(copy, read_file(documents + "zeroed/" + file));
        args.push_back(copy);
        dumps.push_back(dump(copy, dir.root));
    }
    const Outcome first = run_tool(args, dir.root);
    EXPECT_EQ(first.out, repair_lines(document.pages));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(read_file(args[i]), read_file(documents + "original/" + document.files[i])) << args[i];
        EXPECT_EQ(dump(args[i], dir.root), dumps[i]) << args[i];
    }
    const Outcome second = run_tool(args, dir.root);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.status, 0);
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

} // namespace
