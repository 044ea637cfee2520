// What only Windows has: UTF-16 names, sharing modes, long paths, file
// attributes, standard handles a parent did not pass.
#include "cli/cli.h"
#include "run.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const Bytes zeroed = serialize({marker(), form("DJVM", {chunk("DIRM", Bytes(21, 1)), page(0), page(0)})});
const Bytes repaired = serialize({marker(), form("DJVM", {chunk("DIRM", Bytes(21, 1)), page(1), page(1)})});

struct Name {
    const char* label;
    const char* name;
};

void PrintTo(const Name& name, std::ostream* os)
{
    *os << name.label;
}

class NameTest : public ::testing::TestWithParam<Name> {};

// The name reaches the system as it was typed, and the report shows it as
// UTF-8, byte for byte.
TEST_P(NameTest, OpensAndReportsTheName)
{
    TempDir dir;
    const std::string name = GetParam().name;
    write_file(dir.path(name), zeroed);
    Outcome outcome = run_tool({name}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(2));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(read_file(dir.path(name)), repaired);

    outcome = run_tool({"missing " + name}, dir.root);
    EXPECT_EQ(outcome.err, report("Cannot open djvu file.", "missing " + name, ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(outcome.status, exit_failure);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, NameTest,
    ::testing::Values(Name{"cyrillic", "\xD0\x9A\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0.djvu"},
                      Name{"accented_latin", "Caf\xC3\xA9 cr\xC3\xA8me.djvu"},
                      Name{"cjk", "\xE6\x9B\xB8\xE7\xB1\x8D.djvu"},
                      Name{"outside_the_basic_plane", "\xF0\x9F\x93\x96.djvu"}),
    [](const ::testing::TestParamInfo<Name>& info) { return std::string(info.param.label); });

// A viewer that holds the file without sharing keeps it: the tool changes
// nothing and says why. One that shares it for writing lets the repair in.
TEST(SharingTest, FileHeldByAnotherProgram)
{
    struct Case {
        DWORD share;
        bool opens;
    };
    for (const Case c : {Case{0, false}, Case{FILE_SHARE_READ, false},
                         Case{FILE_SHARE_READ | FILE_SHARE_WRITE, true}}) {
        SCOPED_TRACE("share mode " + std::to_string(c.share));
        TempDir dir;
        write_file(dir.path("f.djvu"), zeroed);
        const HANDLE held = CreateFileW(widened(dir.path("f.djvu")).c_str(), GENERIC_READ, c.share, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const Outcome outcome = run_tool({"f.djvu"}, dir.root);
        CloseHandle(held);
        if (c.opens) {
            EXPECT_EQ(outcome.out, repair_lines(2));
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(read_file(dir.path("f.djvu")), repaired);
        } else {
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, report("Cannot open djvu file.", "f.djvu", ERROR_SHARING_VIOLATION));
            EXPECT_EQ(outcome.status, exit_failure);
            EXPECT_EQ(read_file(dir.path("f.djvu")), zeroed);
        }
    }
}

// Past 260 characters, where the plain form of a path ends.
TEST(LongPathTest, OpensPastTheOldLimit)
{
    TempDir dir;
    std::string path = dir.root;
    while (path.size() < 300) {
        path += "\\" + std::string(40, 'd');
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + widened(path)).c_str(), nullptr)) << GetLastError();
    }
    path += "\\f.djvu";
    write_file("\\\\?\\" + path, zeroed);
    const Outcome outcome = run_tool({path}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(2));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(read_file("\\\\?\\" + path), repaired);
}

// A path in the long form is used as it stands: a trailing dot, which the
// plain form drops, stays part of the name.
TEST(LongPathTest, LongFormIsTakenAsItStands)
{
    TempDir dir;
    const std::string literal = "\\\\?\\" + dir.path("a2.djvu.");
    write_file(literal, zeroed);
    Outcome outcome = run_tool({literal}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(2));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(read_file(literal), repaired);
    outcome = run_tool({dir.path("a2.djvu.")}, dir.root);
    EXPECT_EQ(outcome.err, report("Cannot open djvu file.", dir.path("a2.djvu."), ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(outcome.status, exit_failure);
    // Only its long form names the file, to remove it too.
    DeleteFileW(widened(literal).c_str());
}

// A file named as a reserved device with an extension, as a share or a
// stick written from another system may hold, opens as the file of that
// name, given alone, in a folder or on a drive; a bare device name is the
// device, as /dev/null is elsewhere: nothing to walk.
TEST(DeviceNameTest, NameWithAnExtensionIsTheFile)
{
    for (const char* name : {"nul.djvu", "aux.djvu", "com1.djvu", "CON.djvu"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + widened(dir.path("sub"))).c_str(), nullptr));
        const std::string here = "\\\\?\\" + dir.path(name);
        const std::string below = "\\\\?\\" + dir.path("sub\\" + std::string(name));
        for (const std::string& given : {std::string(name), "sub\\" + std::string(name), dir.path(name)}) {
            SCOPED_TRACE(given);
            write_file(here, zeroed);
            write_file(below, zeroed);
            const Outcome outcome = run_tool({given}, dir.root);
            EXPECT_EQ(outcome.out, repair_lines(2));
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(read_file(given.rfind("sub", 0) == 0 ? below : here), repaired);
        }
        DeleteFileW(widened(here).c_str());
        DeleteFileW(widened(below).c_str());
        RemoveDirectoryW((L"\\\\?\\" + widened(dir.path("sub"))).c_str());
    }
    TempDir dir;
    Outcome outcome = run_tool({"NUL"}, dir.root);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    // The console cannot be opened as a file; the system's text says why.
    outcome = run_tool({"CON"}, dir.root);
    EXPECT_EQ(outcome.err.rfind("tiltmend: Cannot open djvu file.: CON: : ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.status, exit_failure);
}

// Files of 2 GiB or more are beyond the offsets the tool takes.
TEST(LargeFileTest, TwoGibibytesAreTooLarge)
{
    TempDir dir;
    const HANDLE file = CreateFileW(widened(dir.path("f.djvu")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = std::int64_t{1} << 31;
    ASSERT_TRUE(SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);
    const Outcome outcome = run_tool({"f.djvu"}, dir.root);
    EXPECT_EQ(outcome.err, report("Cannot seek through file.", "f.djvu", ERROR_FILE_TOO_LARGE));
    EXPECT_EQ(outcome.status, exit_failure);
}

// The C runtime expands wildcards, as the shells of other systems do; a
// pattern that matches nothing stays as it is, and names no file.
TEST(WildcardTest, PatternsNameTheFilesTheyMatch)
{
    TempDir dir;
    write_file(dir.path("a.djvu"), zeroed);
    write_file(dir.path("b.djvu"), zeroed);
    write_file(dir.path("c.txt"), zeroed);
    Outcome outcome = run_tool({"*.djvu"}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(4));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(read_file(dir.path("a.djvu")), repaired);
    EXPECT_EQ(read_file(dir.path("b.djvu")), repaired);
    EXPECT_EQ(read_file(dir.path("c.txt")), zeroed);

    outcome = run_tool({"nothing*.djvu"}, dir.root);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("tiltmend: Cannot open djvu file.: nothing*.djvu: : ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.status, exit_failure);
}

// A parent without a console that passes no standard handles: the lines and
// the report go nowhere, never into the file.
TEST(StandardHandlesTest, MissingHandlesWriteToNowhere)
{
    TempDir dir;
    // Cut in the middle of a form's length.
    const Bytes damaged{'A', 'T', '&', 'T', 'F', 'O', 'R', 'M', 0, 0};
    write_file(dir.path("f.djvu"), zeroed);
    write_file(dir.path("damaged.djvu"), damaged);
    RunOptions options;
    options.cwd = dir.root;
    options.without_standard_handles = true;
    Outcome outcome = run({TILTMEND_BIN, "f.djvu"}, options);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(read_file(dir.path("f.djvu")), repaired);
    outcome = run({TILTMEND_BIN, "damaged.djvu"}, options);
    EXPECT_EQ(outcome.status, exit_failure);
    EXPECT_EQ(read_file(dir.path("damaged.djvu")), damaged);
}

// Every file is repaired before the failed write is reported, once.
TEST(StandardHandlesTest, ReaderGoneIsReportedAfterTheRepairs)
{
    TempDir dir;
    write_file(dir.path("a.djvu"), zeroed);
    write_file(dir.path("b.djvu"), zeroed);
    RunOptions options;
    options.cwd = dir.root;
    options.stdout_unread = true;
    const Outcome outcome = run({TILTMEND_BIN, "a.djvu", "b.djvu"}, options);
    EXPECT_EQ(outcome.err, report("Cannot write", "standard output", ERROR_NO_DATA));
    EXPECT_EQ(outcome.status, exit_failure);
    EXPECT_EQ(read_file(dir.path("a.djvu")), repaired);
    EXPECT_EQ(read_file(dir.path("b.djvu")), repaired);
}

} // namespace
