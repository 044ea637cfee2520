// The real binary, end to end: its output, its status and the file's bytes
// afterwards.
#include "platform/platform.h"
#include "run.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace {

// The system's errors for a name that no file has and for a folder opened
// as a file.
#ifdef _WIN32
constexpr int no_such_file = ERROR_FILE_NOT_FOUND;
constexpr int directory_error = ERROR_ACCESS_DENIED;
#else
constexpr int no_such_file = ENOENT;
constexpr int directory_error = EISDIR;
#endif

struct Case {
    const char* name;
    Bytes before;
    Bytes after;
    std::string out;
    std::string err;
    int status;
    const char* redirect = "";                 // the shell's redirections for the run
    std::vector<std::string> paths{"f.djvu"}; // f.djvu holds before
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
    Outcome outcome;
    if (*c.redirect == '\0') {
        outcome = run_tool(c.paths, dir.root);
    } else {
#ifdef _WIN32
        FAIL() << "no shell to redirect the streams";
#endif
        std::vector<std::string> argv{TILTMEND_BIN};
        argv.insert(argv.end(), c.paths.begin(), c.paths.end());
        RunOptions options;
        options.cwd = dir.root;
#ifndef _WIN32
        // A disk that is always full is Linux's and FreeBSD's, not macOS's.
        if (std::strstr(c.redirect, "/dev/full") != nullptr && access("/dev/full", W_OK) != 0)
            GTEST_SKIP() << "this system has no /dev/full";
        outcome = run(redirected(c.redirect, argv), options);
#endif
    }
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(read_file(dir.path("f.djvu")), c.after);
}

// What a run over f.djvu alone prints: repairs lines, then the report for
// message, if any.
Case outcome(const char* name, const Bytes& before, const Bytes& after, int repairs, const char* message = nullptr,
             int error = 0)
{
    return {name, before, after, repair_lines(repairs), message ? report(message, "f.djvu", error) : "",
            message ? 10 : 0};
}

std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Files the tool must repair, and only where an INFO chunk's flags are 0.
Case repaired(const char* name, std::vector<Node> (*tree)(unsigned char), int repairs)
{
    return outcome(name, serialize(tree(0)), serialize(tree(1)), repairs);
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
    return outcome(name, bytes, bytes, 0, message, error);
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
    return outcome(name, serialize(before), serialize(after), 1, "Premature end of file");
}

// Lengths from 0x7FFFFFF4 on carry the form's end past the largest offset:
// its end is taken as that offset, and its pages are walked all the same.
INSTANTIATE_TEST_SUITE_P(Overlong, FileCaseTest,
                         ::testing::Values(truncated_form("form_longer_than_file", 1000),
                                           truncated_form("form_end_just_below_the_largest_offset", 0x7FFFFFF2),
                                           truncated_form("form_end_at_the_largest_offset", 0x7FFFFFF3),
                                           truncated_form("form_end_one_past_the_largest_offset", 0x7FFFFFF4),
                                           truncated_form("form_length_2_to_the_31_less_1", 0x7FFFFFFF),
                                           truncated_form("form_length_2_to_the_31", 0x80000000),
                                           truncated_form("form_length_all_ones", 0xFFFFFFFF)),
                         case_name);

// A chunk that reaches past the largest offset ends its level: no position
// wraps to a negative number.
INSTANTIATE_TEST_SUITE_P(
    Wrapping, FileCaseTest,
    ::testing::Values(
        unchanged("length_past_the_largest_offset_ends_its_level",
                  serialize({marker(), with_length(chunk("Sjbz", Bytes(4, 0)), 0x7FFFFFF8), page(0)})),
        // Only its own level: the page after the document is repaired.
        outcome("chunk_in_a_form_past_the_largest_offset_ends_the_form",
                serialize({marker(), form("DJVM", {with_length(form("THUM", {}), 0x7FFFFFF0), page(0)}), page(0)}),
                serialize({marker(), form("DJVM", {with_length(form("THUM", {}), 0x7FFFFFF0), page(0)}), page(1)}),
                1)),
    case_name);

// A page form whose length (16) ends inside its own INFO chunk: data byte 9
// of that chunk is the second byte of the next page's length field, which a
// write would turn from 0x26 into 0x10026.
Bytes page_ending_inside_its_info()
{
    return concat(concat(text("AT&TFORM"), concat(be32(16), concat(text("DJVUINFO"), be32(10)))),
                  concat(Bytes{0x09, 0xF6, 0x0C, 0xE4}, serialize({page(0)})));
}

Bytes repaired_second_page()
{
    Bytes bytes = page_ending_inside_its_info();
    bytes[28 + 12 + 8 + 9] = 1; // the next page's own flags byte
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(OutsideItsPage, FileCaseTest,
                         ::testing::Values(outcome("flags_byte_past_its_page", page_ending_inside_its_info(),
                                                   repaired_second_page(), 1)),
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
// the end of the file, then tail: walked naively, 2^units passes over the
// tail, at a depth of 2 * units.
Bytes overlapping_forms(int units, const Bytes& tail = {})
{
    Bytes bytes;
    const std::uint32_t size = 24u * static_cast<std::uint32_t>(units) + static_cast<std::uint32_t>(tail.size());
    for (std::uint32_t at = 0; at < 24u * static_cast<std::uint32_t>(units); at += 24)
        bytes = concat(bytes, concat(text("FORM"), concat(be32(16), concat(text("DJVUFORM"),
                                                                          concat(be32(size - at - 20), text("DJVU"))))));
    return concat(bytes, tail);
}

// Chunks far apart: each header of a pass costs a read of its own.
Bytes spread_chunks()
{
    std::vector<Node> chunks;
    for (int i = 0; i < 16; ++i)
        chunks.push_back(chunk("Sjbz", Bytes(65528, 0)));
    return serialize(chunks);
}

// A document form that ends where its page's data begins, the page
// reaching to the end of the file and holding markers markers: the walk
// meets every marker twice, in the page and again at the top level, as it
// meets a page's chunks where the page reaches past its document. The
// identifiers it reads: the marker, the two forms' and the markers' twice.
Bytes markers_met_twice(int markers)
{
    const Bytes content = [markers] {
        Bytes bytes;
        for (int i = 0; i < markers; ++i)
            bytes = concat(bytes, text("AT&T"));
        return bytes;
    }();
    return concat(concat(text("AT&TFORM"), concat(be32(16), text("DJVMFORM"))),
                  concat(be32(static_cast<std::uint32_t>(4 + content.size())), concat(text("DJVU"), content)));
}

// Chunks of 1 KiB up to bytes, headers close together: each pass over them
// reads all their bytes.
Bytes dense_chunks(std::size_t bytes)
{
    return serialize(std::vector<Node>(bytes / 1024, chunk("Sjbz", Bytes(1016, 0))));
}

// A sibling page form at the top level, then count page forms, each the only
// chunk of the one before.
Bytes nest_after_a_sibling(int count)
{
    return concat(serialize({marker(), page(0)}), nested_pages(count));
}

// Each bound that ends a damaged walk, met just within and just past it,
// where no other bound is crossed: the identifiers (a quarter of the size
// and 1024), the bytes (twice the size and a MiB) and the depth of forms
// (64), the last also after a form that the walk has left.
INSTANTIATE_TEST_SUITE_P(
    Bounds, FileCaseTest,
    ::testing::Values(outcome("identifiers_just_within_the_bound", markers_met_twice(1028),
                              markers_met_twice(1028), 0),
                      unchanged("identifiers_just_past_the_bound", markers_met_twice(1029), "Damaged chunk structure"),
                      // 4 passes over 256 KiB: 1 MiB read of 1.5 MiB allowed.
                      outcome("four_passes_within_the_byte_bound", overlapping_forms(2, dense_chunks(256 * 1024)),
                              overlapping_forms(2, dense_chunks(256 * 1024)), 0),
                      // 32 passes over 1 MiB: 32 MiB of 3 MiB allowed, with
                      // 32,768 identifiers of 263,168 and a few hundred reads.
                      unchanged("passes_past_the_byte_bound", overlapping_forms(5, dense_chunks(1024 * 1024)),
                                "Damaged chunk structure"),
                      outcome("nest_of_64_after_a_sibling", nest_after_a_sibling(64),
                              concat(serialize({marker(), page(1)}), nested_pages(64)), 1),
                      outcome("nest_of_65_after_a_sibling", nest_after_a_sibling(65),
                              concat(serialize({marker(), page(1)}), nested_pages(65)), 1,
                              "Damaged chunk structure")),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Damaged, FileCaseTest,
    ::testing::Values(unchanged("deep_nesting", nested_pages(100000), "Damaged chunk structure"),
                      unchanged("overlapping_forms", overlapping_forms(30), "Damaged chunk structure"),
                      unchanged("overlapping_forms_deep", overlapping_forms(40), "Damaged chunk structure"),
                      // 1,024 passes over 16 headers stay within the identifier
                      // bound; the bytes they read do not.
                      unchanged("overlapping_forms_over_spread_chunks", overlapping_forms(10, spread_chunks()),
                                "Damaged chunk structure")),
    case_name);

#ifndef _WIN32
// The shell's redirections and pipes; windows_test.cpp has the Windows
// cases.

// 200 pages print more than a standard output buffer holds, so lines are
// written out during the walk, not only at the end.
Bytes many_pages(unsigned char flags, const Bytes& tail = {})
{
    return concat(serialize({marker(), form("DJVM", std::vector<Node>(200, page(flags)))}), tail);
}

const Bytes cut_header = text("FORM\0\0");

// Streams the caller closed or that fail: no byte of the file but the
// repairs changes, and a lost line is never reported as success.
INSTANTIATE_TEST_SUITE_P(
    Streams, FileCaseTest,
    ::testing::Values(
        Case{"stdout_closed", many_pages(0), many_pages(1), "", "", 0, ">&-"},
        Case{"stderr_closed",
             many_pages(0, cut_header),
             many_pages(1, cut_header),
             repair_lines(200),
             "",
             10,
             "2>&-"},
        Case{"all_closed", many_pages(0, cut_header), many_pages(1, cut_header), "", "", 10, "<&- >&- 2>&-"},
        Case{"stdout_full",
             many_pages(0),
             many_pages(1),
             "",
             report("Cannot write", "standard output", ENOSPC),
             10,
             ">/dev/full",
             {"f.djvu", "f.djvu"}},
        Case{"report_follows_the_lines_before_it",
             many_pages(0),
             many_pages(1),
             repair_lines(200) + report("Cannot open djvu file.", "missing.djvu", ENOENT),
             "",
             10,
             "2>&1",
             {"f.djvu", "missing.djvu", "f.djvu"}}),
    case_name);

#endif

// The command line: no path, and paths that name no file the tool can open.
const Bytes page_zero_file = serialize({marker(), page(0)});

INSTANTIATE_TEST_SUITE_P(
    CommandLine, FileCaseTest,
    ::testing::Values(Case{"no_path_prints_usage", page_zero_file, page_zero_file, "",
                           "Usage: tiltmend djvufile" TILTMEND_LINE_END, 10, "", {}},
                      Case{"missing_file_report", page_zero_file, page_zero_file, "",
                           "tiltmend: Cannot open djvu file.: a.djvu: : " +
                               std::string(system_error_text(no_such_file)) + TILTMEND_LINE_END TILTMEND_LINE_END,
                           10, "", {"a.djvu"}},
                      Case{"directory_fails_to_open", page_zero_file, page_zero_file, "",
                           report("Cannot open djvu file.", ".", directory_error), 10, "", {"."}}),
    case_name);

TEST(CommandLineTest, StopsAtTheFirstFailure)
{
    TempDir dir;
    const Bytes page_zero = serialize({marker(), page(0)});
    write_file(dir.path("a.djvu"), page_zero);
    write_file(dir.path("c.djvu"), page_zero);
    const Outcome outcome = run_tool({"a.djvu", "b.djvu", "c.djvu"}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(1));
    EXPECT_EQ(outcome.err, report("Cannot open djvu file.", "b.djvu", no_such_file));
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
    EXPECT_EQ(outcome.err, report("Cannot open djvu file.", "--", no_such_file));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(read_file(dir.path("-x.djvu")), serialize({marker(), page(1)}));
    EXPECT_EQ(read_file(dir.path("two.djvu")), serialize({marker(), form("DJVM", {page(1), page(1)})}));

    const Outcome again = run_tool({"two.djvu", "-x.djvu"}, dir.root);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0);
}

#ifndef _WIN32
// Pipes, file-size limits and signals of POSIX systems; windows_test.cpp
// and windows_test.sh have the Windows cases.
// A reader gone before the first line: the writes fail, the run goes on
// through every file, then says the lines were lost.
TEST(CommandLineTest, ReaderGoneIsAFailedWrite)
{
    TempDir dir;
    std::vector<std::string> argv{TILTMEND_BIN};
    for (const char* path : {"a.djvu", "b.djvu", "c.djvu"}) {
        write_file(dir.path(path), many_pages(0));
        argv.push_back(path);
    }
    RunOptions options;
    options.cwd = dir.root;
    options.stdout_unread = true;
    const Outcome outcome = run(argv, options);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.err, report("Cannot write", "standard output", EPIPE));
    EXPECT_EQ(outcome.status, 10);
    for (const char* path : {"a.djvu", "b.djvu", "c.djvu"})
        EXPECT_EQ(read_file(dir.path(path)), many_pages(1)) << path;
}

// A write past the file-size limit fails instead of killing the run.
TEST(CommandLineTest, FileSizeLimitIsAFailedWrite)
{
    TempDir dir;
    const Bytes before = serialize({marker(), page(0)});
    write_file(dir.path("f.djvu"), before);
    Child child = spawn({TILTMEND_BIN, "f.djvu"}, dir.root, 0);
    const Outcome outcome = finish(child);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, report("Cannot write", "f.djvu", EFBIG));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(read_file(dir.path("f.djvu")), before);
}

std::size_t bytes_changed(const Bytes& before, const Bytes& after)
{
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
        changed += before[i] != after[i];
    return changed;
}

std::size_t lines_in(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct StopCase {
    const char* name;
    int signal_number;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopSignalTest : public ::testing::TestWithParam<StopCase> {};

// The lines of 20,000 repairs fill the pipe long before the walk ends, and
// the run waits for it to be read: the signal always comes mid-walk. It
// ends the run by that signal, with a line for every byte changed.
TEST_P(StopSignalTest, LinesMatchRepairs)
{
    const int signal_number = GetParam().signal_number;
    TempDir dir;
    const std::size_t pages = 20000;
    const Bytes before = serialize({marker(), form("DJVM", std::vector<Node>(pages, page(0)))});
    write_file(dir.path("f.djvu"), before);
    Child child = spawn({TILTMEND_BIN, "f.djvu"}, dir.root);
    const std::string first = read_some(child.out);
    ASSERT_FALSE(first.empty());
    kill(child.pid, signal_number);
    const Outcome outcome = finish(child, first);
    EXPECT_EQ(outcome.signal, signal_number);
    EXPECT_EQ(outcome.err, "");
    const std::size_t lines = lines_in(outcome.out);
    EXPECT_EQ(outcome.out, repair_lines(lines));
    EXPECT_LT(lines, pages);
    EXPECT_EQ(bytes_changed(before, read_file(dir.path("f.djvu"))), lines);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopCase{"interrupt", SIGINT}, StopCase{"terminate", SIGTERM},
                                           StopCase{"hangup", SIGHUP}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// The README's parallel recipe: four runs share one log, one of them meets a
// damaged file. Every line in the log is whole, and the lines match the
// bytes changed.
TEST(SharedLogTest, ParallelRunsKeepEveryLineWhole)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.path("arc").c_str(), 0755), 0);
    const Bytes sound = serialize({marker(), form("DJVM", {page(0), page(0), page(0)})});
    const Bytes damaged = concat(sound, cut_header);
    const int documents = 3000;
    const std::string damaged_path = "arc/d1500.djvu";
    std::vector<std::string> paths;
    for (int i = 0; i < documents; ++i) {
        paths.push_back("arc/d" + std::to_string(i) + ".djvu");
        write_file(dir.path(paths.back()), paths.back() == damaged_path ? damaged : sound);
    }
    RunOptions options;
    options.cwd = dir.root;
    const Outcome outcome =
        run({"/bin/sh", "-c", "find arc -name '*.djvu' -print0 | xargs -0 -n 100 -P 4 \"$0\" > log 2>&1", TILTMEND_BIN},
            options);
    EXPECT_EQ(outcome.status, 123); // xargs: a run ended with status 10

    const Bytes log_bytes = read_file(dir.path("log"));
    std::istringstream log(std::string(log_bytes.begin(), log_bytes.end()));
    const std::string damaged_report = "tiltmend: Premature end of file: " + damaged_path;
    std::size_t repairs = 0;
    std::size_t reports = 0;
    for (std::string line; std::getline(log, line);) {
        if (line == "correcting orientation")
            ++repairs;
        else if (line == damaged_report)
            ++reports;
        else
            ADD_FAILURE() << "torn line: " << line;
    }
    EXPECT_EQ(reports, 1u);
    std::size_t changed = 0;
    for (const std::string& path : paths)
        changed += bytes_changed(path == damaged_path ? damaged : sound, read_file(dir.path(path)));
    EXPECT_EQ(repairs, changed);
    EXPECT_GT(repairs, 0u);
}

#endif

} // namespace
