// Failures of the system calls themselves, made to happen from outside the
// real binary: strace fault injection, an unprivileged user, a huge file.
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const Bytes page_zero = serialize({marker(), page(0)});
const Bytes page_one = serialize({marker(), page(1)});

struct Injection {
    const char* name;
    const char* syscall;
    const char* message;
    int repairs;          // lines printed before the failure
    const Bytes* after;   // the file afterwards
};

void PrintTo(const Injection& injection, std::ostream* os)
{
    *os << injection.name;
}

class InjectionTest : public ::testing::TestWithParam<Injection> {};

TEST_P(InjectionTest, ReportsTheFailingCall)
{
    const Injection& injection = GetParam();
    const std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed for fault injection";
    TempDir dir;
    const std::string file = dir.path("f.djvu");
    write_file(file, page_zero);
    RunOptions options;
    options.cwd = dir.root;
    options.traced = true;
    const Outcome outcome = run({strace, "-o", "/dev/null", "-P", file, "-e", std::string("trace=") + injection.syscall,
                                 "-e", std::string("inject=") + injection.syscall + ":error=EIO", TILTMEND_BIN, file},
                                options);
    EXPECT_EQ(outcome.out, repair_lines(injection.repairs));
    EXPECT_EQ(outcome.err, report(injection.message, file, EIO));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(read_file(file), *injection.after);
}

INSTANTIATE_TEST_SUITE_P(
    Syscalls, InjectionTest,
    ::testing::Values(Injection{"write", "pwrite64", "Cannot write", 0, &page_zero},
                      Injection{"read", "pread64", "Premature end of file", 0, &page_zero},
                      Injection{"seek_to_end", "lseek", "Cannot seek through file.", 0, &page_zero},
                      Injection{"close", "close", "Cannot write", 1, &page_one}),
    [](const ::testing::TestParamInfo<Injection>& info) { return info.param.name; });

// The byte is handed to the system before its line is written.
TEST(WriteThroughTest, RepairPrecedesItsLine)
{
    const std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed to trace the calls";
    TempDir dir;
    const std::string file = dir.path("f.djvu");
    const std::string log = dir.path("calls");
    write_file(file, serialize({marker(), form("DJVM", {page(0), page(0)})}));
    RunOptions options;
    options.cwd = dir.root;
    options.traced = true;
    const Outcome outcome =
        run({strace, "-o", log, "-e", "trace=pwrite64,write", "-e", "signal=none", TILTMEND_BIN, file}, options);
    ASSERT_EQ(outcome.status, 0);
    std::ifstream calls(log);
    std::string line;
    std::vector<std::string> order;
    while (std::getline(calls, line)) {
        if (line.rfind("pwrite64(", 0) == 0)
            order.push_back("repair");
        else if (line.rfind("write(1,", 0) == 0 && line.find("correcting orientation") != std::string::npos)
            order.push_back("line");
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "repair");
    EXPECT_EQ(std::count(order.begin(), order.end(), "repair"), 2);
}

TEST(PermissionTest, ReadOnlyFileFailsToOpenEvenWhenUpright)
{
    // Under /tmp, which every user can pass through, whatever TMPDIR says.
    TempDir dir("/tmp");
    // The unprivileged user must reach the binary, wherever the build is.
    const std::string binary = dir.path("tiltmend");
    write_file(binary, read_file(TILTMEND_BIN));
    chmod(binary.c_str(), 0755);
    const std::string file = dir.path("f.djvu");
    write_file(file, page_one);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    chmod(file.c_str(), 0444);
    RunOptions options;
    options.cwd = dir.root;
    options.unprivileged = true;
    const Outcome outcome = run({binary, "f.djvu"}, options);
    EXPECT_EQ(outcome.err, report("Cannot open djvu file.", "f.djvu", EACCES));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(outcome.out, "");
}

// 2^31 bytes do not fit a 32-bit offset: a report, never a silent success.
TEST(HugeFileTest, TooLargeForOffsets)
{
    TempDir dir;
    const std::string file = dir.path("f.djvu");
    write_file(file, page_zero);
    ASSERT_EQ(truncate(file.c_str(), off_t{1} << 31), 0);
    const Outcome outcome = run_tool({"f.djvu"}, dir.root);
    EXPECT_EQ(outcome.err, report("Cannot seek through file.", "f.djvu", EOVERFLOW));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(outcome.out, "");
    std::ifstream in(file, std::ios::binary);
    Bytes head(page_zero.size());
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, page_zero);
}

} // namespace
