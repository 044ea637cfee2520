#include "opened_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Walks the whole file in-process, with standard output on a file of its
// own, and returns what the walk printed.
std::string walk(OpenedFile& file)
{
    const std::string printed = file.dir.path("stdout");
    std::fflush(stdout);
#ifdef _WIN32
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE out = CreateFileW(widened(printed).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    walk_file(*file.djvu, file.fd, static_cast<FileOffset>(file.bytes().size()));
    flush_output();
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(out);
#else
    const int saved = dup(STDOUT_FILENO);
    const int out = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(saved, 0);
    EXPECT_GE(out, 0);
    dup2(out, STDOUT_FILENO);
    close(out);
    walk_file(*file.djvu, file.fd, static_cast<FileOffset>(file.bytes().size()));
    flush_output();
    dup2(saved, STDOUT_FILENO);
    close(saved);
#endif
    return read_text(printed);
}

// A bundled document of pages whose chunk bodies have the given sizes, so
// that headers fall on every offset modulo the window and odd sizes need pad
// bytes.
std::vector<Node> document(std::size_t pages, const std::vector<std::size_t>& body_sizes, unsigned char flags)
{
    std::vector<Node> children{chunk("DIRM", Bytes(13, 0x20))};
    for (std::size_t i = 0; i < pages; ++i) {
        std::vector<Node> chunks{chunk("INFO", info_flags(flags))};
        const std::size_t body = body_sizes[i % body_sizes.size()];
        chunks.push_back(chunk("Sjbz", Bytes(body, 0)));
        chunks.push_back(chunk("TXTz", Bytes(body % 5 + 1, 0)));
        children.push_back(form("DJVU", chunks));
    }
    return {marker(), form("DJVM", children)};
}

struct Layout {
    const char* name;
    std::size_t pages;
    std::vector<std::size_t> body_sizes;
};

void PrintTo(const Layout& layout, std::ostream* os)
{
    *os << layout.name;
}

class WalkLayoutTest : public ::testing::TestWithParam<Layout> {};

// Dense and sparse files exercise every way the read window is reloaded.
TEST_P(WalkLayoutTest, RepairsEveryPageAndNothingElse)
{
    const Layout& layout = GetParam();
    const Bytes bytes = serialize(document(layout.pages, layout.body_sizes, 0));
    OpenedFile file(bytes);
    EXPECT_EQ(walk(file), repair_lines(layout.pages));
    EXPECT_EQ(file.bytes(), serialize(document(layout.pages, layout.body_sizes, 1)));
    // A sound file is read about once, far below the bound of twice its
    // size and a MiB that ends the walk of a damaged one.
    EXPECT_LE(file.djvu->bytes_read, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(walk(file), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, WalkLayoutTest,
                         ::testing::Values(Layout{"dense", 5000, {1, 2, 3, 17, 40, 101}},
                                           Layout{"sparse", 40, {100001, 250000}},
                                           Layout{"mixed", 300, {3, 70001, 9, 4000, 8191, 65536}},
                                           // A leap at nearly every chunk: the most reads per byte a
                                           // sound file can ask for.
                                           Layout{"leap_at_every_chunk", 2000, {4097, 5000, 6143, 8191, 8193, 9000}},
                                           Layout{"hundred_thousand_small_pages", 100000, {271}}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// Two bytes hold no header: a read would end the process with "Premature
// end of file".
TEST(WalkTest, ReadsNothingUnlessStartIsBelowEnd)
{
    OpenedFile file({'A', 'T'});
    walk_chunks(*file.djvu, 0, 0);
    walk_chunks(*file.djvu, 2, 2);
    walk_chunks(*file.djvu, 2, -8); // end before start
    EXPECT_EQ(file.djvu->bytes_read, 0);
    EXPECT_EQ(file.bytes(), (Bytes{'A', 'T'}));
}

TEST(WalkTest, LeavesOtherFlagValuesAlone)
{
    std::vector<Node> pages{marker()};
    for (unsigned char flags : {0x01, 0x02, 0x05, 0x06, 0x08, 0xFF})
        pages.push_back(page(flags));
    const Bytes bytes = serialize(pages);
    OpenedFile file(bytes);
    EXPECT_EQ(walk(file), "");
    EXPECT_EQ(file.bytes(), bytes);
}

using WalkDeathTest = ::testing::Test;

TEST(WalkDeathTest, BoundsNestingDepth)
{
    auto nested = [](int depth) {
        Node node = page(0);
        for (int i = 1; i < depth; ++i)
            node = form(i % 2 ? "DJVM" : "DJVU", {node});
        return serialize({marker(), node});
    };
    OpenedFile deep_enough(nested(64));
    EXPECT_EQ(walk(deep_enough), repair_lines(1));
    OpenedFile too_deep(nested(65));
    // GoogleTest reads what a death test wrote as text, a CRLF as "\n".
    EXPECT_EXIT(walk(too_deep), ::testing::ExitedWithCode(10), "Damaged chunk structure: .*file\\.djvu\n$");
}

} // namespace
