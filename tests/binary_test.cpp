// The real binary, end to end: its output, its status and the file's bytes
// afterwards.
#include "run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

struct Case {
    const char* name;
    Bytes before;
    Bytes after;
    int repairs;
    const char* message; // null when the run succeeds
    int error = 0;       // the system text in the report
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class FileCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(FileCaseTest, Run)
{
    const Case& c = GetParam();
    TempDir dir;
    write_file(dir.path("f.djvu"), c.before);
    const Outcome outcome = run_tool({"f.djvu"}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(c.repairs));
    EXPECT_EQ(outcome.err, c.message ? report(c.message, "f.djvu", c.error) : "");
    EXPECT_EQ(outcome.status, c.message ? 10 : 0);
    EXPECT_EQ(read_file(dir.path("f.djvu")), c.after);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Files the tool must repair, and only where an INFO chunk's flags are 0.
Case repaired(const char* name, std::vector<Node> (*tree)(unsigned char), int repairs)
{
    return {name, serialize(tree(0)), serialize(tree(1)), repairs, nullptr};
}

INSTANTIATE_TEST_SUITE_P(
    Repairs, FileCaseTest,
    ::testing::Values(
        repaired("single_page", [](unsigned char f) { return std::vector<Node>{marker(), page(f)}; }, 1),
        repaired("three_pages_in_order",
                 [](unsigned char f) {
                     return std::vector<Node>{marker(),
                                              form("DJVM", {chunk("DIRM", Bytes(21, 1)), page(f), page(f), page(f)})};
                 },
                 3),
        repaired("info_at_top_level", [](unsigned char f) { return std::vector<Node>{chunk("INFO", info_flags(f))}; },
                 1),
        repaired("marker_at_every_level",
                 [](unsigned char f) {
                     return std::vector<Node>{
                         marker(), marker(),
                         form("DJVM", {marker(), form("DJVU", {marker(), chunk("INFO", info_flags(f)), marker()}),
                                       marker(), page(f)})};
                 },
                 2),
        repaired("odd_chunks_are_padded",
                 [](unsigned char f) {
                     return std::vector<Node>{marker(), form("DJVU", {chunk("ANTz", Bytes(3, 0)), chunk("Djbz", {}),
                                                                      chunk("TXTa", Bytes(1, 0)),
                                                                      chunk("INFO", info_flags(f))})};
                 },
                 1),
        repaired("empty_page_form_then_more",
                 [](unsigned char f) {
                     return std::vector<Node>{marker(), form("DJVU", {}), form("DJVM", {}), page(f)};
                 },
                 1),
        repaired("odd_last_chunk_without_pad",
                 [](unsigned char f) {
                     return std::vector<Node>{chunk("INFO", info_flags(f)), without_pad(chunk("ANTz", Bytes(3, 0)))};
                 },
                 1),
        // The first reading of the page repairs it; the document level, which
        // goes on at its own end, meets the INFO chunk again and finds 1.
        repaired("page_reaching_past_its_document",
                 [](unsigned char f) {
                     return std::vector<Node>{
                         marker(),
                         with_length(form("DJVM", {form("DJVU", {chunk("Sjbz", Bytes(2, 0)),
                                                                 chunk("INFO", info_flags(f))})}),
                                     26)};
                 },
                 1)),
    case_name);

Case unchanged(const char* name, const Bytes& bytes, const char* message = nullptr, int error = 0)
{
    return {name, bytes, bytes, 0, message, error};
}

INSTANTIATE_TEST_SUITE_P(
    LeftAlone, FileCaseTest,
    ::testing::Values(
        unchanged("empty_file", {}), unchanged("only_the_marker", text("AT&T")),
        unchanged("flags_already_set",
                  serialize({marker(), form("DJVM", {page(1), page(2), page(5), page(6), page(8), page(0xFF)})})),
        unchanged("other_form_types_not_entered",
                  serialize({marker(), form("DJVI", {chunk("INFO", info_flags(0))}),
                             form("THUM", {page(0)})})),
        // The older nine-byte layout: offset 9 is the pad byte, which is 0.
        unchanged("nine_byte_info", serialize({marker(), form("DJVU", {chunk("INFO", Bytes(9, 0)),
                                                                       chunk("Sjbz", Bytes(4, 0))})})),
        // Offset 9 of an empty INFO is a data byte of the next chunk.
        unchanged("empty_info", serialize({chunk("INFO", {}), chunk("Sjbz", Bytes(12, 0))})),
        unchanged("not_a_djvu_file", text("Hello world, this is a text file.\n")),
        // A form shorter than its type: the type is read past the form's end
        // and the walk goes on at the form's end.
        unchanged("form_shorter_than_its_type",
                  serialize({with_length(form("DJVU", {chunk("INFO", info_flags(0))}), 2)})),
        // A length of 2^31 or more ends the level it stands in.
        unchanged("huge_length_ends_its_level",
                  serialize({marker(), with_length(chunk("Sjbz", Bytes(4, 0)), 0xFFFFFFFF), page(0)})),
        unchanged("huge_length_other_form",
                  serialize({marker(), with_length(form("DJVI", {}), 0x80000000), page(0)}))),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Truncated, FileCaseTest,
    ::testing::Values(unchanged("one_byte", text("A"), "Premature end of file"),
                      unchanged("three_bytes", text("AT&"), "Premature end of file"),
                      unchanged("header_cut", text("AT&TFORM\0\0"), "Premature end of file"),
                      unchanged("form_type_cut", concat(text("AT&TFORM"), be32(0)), "Premature end of file"),
                      unchanged("flags_past_end", serialize({with_length(chunk("INFO", Bytes(5, 0)), 10)}),
                                "Cannot read")),
    case_name);

// A form that claims more than the file holds: its repairs stay, then the
// walk runs into the end.
Case truncated_form(const char* name, std::uint32_t length)
{
    const std::vector<Node> before{marker(), with_length(page(0), length)};
    const std::vector<Node> after{marker(), with_length(page(1), length)};
    return {name, serialize(before), serialize(after), 1, "Premature end of file"};
}

INSTANTIATE_TEST_SUITE_P(Overlong, FileCaseTest,
                         ::testing::Values(truncated_form("form_longer_than_file", 1000),
                                           truncated_form("form_length_2_to_the_31", 0x80000000),
                                           truncated_form("form_length_all_ones", 0xFFFFFFFF)),
                         case_name);

// 4 + 8 + 0x7FFFFFF8 wraps to a negative position.
INSTANTIATE_TEST_SUITE_P(Wrapping, FileCaseTest,
                         ::testing::Values(unchanged(
                             "length_wraps_negative",
                             serialize({marker(), with_length(chunk("Sjbz", Bytes(4, 0)), 0x7FFFFFF8), page(0)}),
                             "Cannot seek", EINVAL)),
                         case_name);

// count page forms, each the only chunk of the one before.
Bytes nested_pages(int count)
{
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        const Bytes header = concat(concat(text("FORM"), be32(static_cast<std::uint32_t>(4 + 12 * (count - i - 1)))),
                                    text("DJVU"));
        bytes.insert(bytes.end(), header.begin(), header.end());
    }
    return bytes;
}

// units page forms of length 16, each holding a page form that reaches to
// the end of the file: walked naively, 2^units steps at a depth of 2 * units.
Bytes overlapping_forms(int units)
{
    Bytes bytes;
    const std::uint32_t size = 24u * static_cast<std::uint32_t>(units);
    for (std::uint32_t at = 0; at < size; at += 24)
        bytes = concat(bytes, concat(text("FORM"), concat(be32(16), concat(text("DJVUFORM"),
                                                                          concat(be32(size - at - 20), text("DJVU"))))));
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(Damaged, FileCaseTest,
                         ::testing::Values(unchanged("deep_nesting", nested_pages(100000), "Damaged chunk structure"),
                                           unchanged("overlapping_forms", overlapping_forms(30),
                                                     "Damaged chunk structure"),
                                           unchanged("overlapping_forms_deep", overlapping_forms(40),
                                                     "Damaged chunk structure")),
                         case_name);

TEST(CommandLineTest, NoPathPrintsUsage)
{
    TempDir dir;
    const Outcome outcome = run_tool({}, dir.root);
    EXPECT_EQ(outcome.err, "Usage: tiltmend djvufile\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 10);
}

TEST(CommandLineTest, MissingFileReport)
{
    TempDir dir;
    const Outcome outcome = run_tool({"a.djvu"}, dir.root);
    EXPECT_EQ(outcome.err, "tiltmend: Cannot open djvu file.: a.djvu: : " + std::string(std::strerror(ENOENT)) +
                               "\n\n");
    EXPECT_EQ(outcome.status, 10);
}

TEST(CommandLineTest, StopsAtTheFirstFailure)
{
    TempDir dir;
    const Bytes page_zero = serialize({marker(), page(0)});
    write_file(dir.path("a.djvu"), page_zero);
    write_file(dir.path("c.djvu"), page_zero);
    const Outcome outcome = run_tool({"a.djvu", "b.djvu", "c.djvu"}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(1));
    EXPECT_EQ(outcome.err, report("Cannot open djvu file.", "b.djvu", ENOENT));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(read_file(dir.path("a.djvu")), serialize({marker(), page(1)}));
    EXPECT_EQ(read_file(dir.path("c.djvu")), page_zero);
}

TEST(CommandLineTest, EveryArgumentIsAPathInOrder)
{
    TempDir dir;
    write_file(dir.path("-x.djvu"), serialize({marker(), page(0)}));
    write_file(dir.path("two.djvu"), serialize({marker(), form("DJVM", {page(0), page(0)})}));
    // The same path twice: the second pass finds nothing left to repair.
    // "--" is a path like any other.
    const Outcome outcome = run_tool({"-x.djvu", "-x.djvu", "two.djvu", "--", "-x.djvu"}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(3));
    EXPECT_EQ(outcome.err, report("Cannot open djvu file.", "--", ENOENT));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(read_file(dir.path("-x.djvu")), serialize({marker(), page(1)}));
    EXPECT_EQ(read_file(dir.path("two.djvu")), serialize({marker(), form("DJVM", {page(1), page(1)})}));

    const Outcome again = run_tool({"two.djvu", "-x.djvu"}, dir.root);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);
}

TEST(CommandLineTest, DirectoryFailsToOpen)
{
    TempDir dir;
    const Outcome outcome = run_tool({"."}, dir.root);
    EXPECT_EQ(outcome.err, report("Cannot open djvu file.", ".", EISDIR));
    EXPECT_EQ(outcome.status, 10);
}

// With stdout on /dev/null a C library's terminal check, made when the first
// repair line is printed, may leave ENOTTY behind (glibc restores errno);
// the short read that follows must not report it.
TEST(CommandLineTest, ShortReadCarriesNoStaleSystemText)
{
    TempDir dir;
    write_file(dir.path("f.djvu"), concat(serialize({marker(), page(0)}), text("FORM\0\0")));
    RunOptions options;
    options.cwd = dir.root;
    options.stdout_to_null = true;
    const Outcome outcome = run({TILTMEND_BIN, "f.djvu"}, options);
    EXPECT_EQ(outcome.err, report("Premature end of file", "f.djvu", 0));
    EXPECT_EQ(outcome.status, 10);
}

} // namespace
