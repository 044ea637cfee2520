// Failures of the system calls themselves, made to happen from outside the
// real binary: strace fault injection, an unprivileged user, a huge file.
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const Bytes page_zero = serialize({marker(), page(0)});
const Bytes page_one = serialize({marker(), page(1)});
const Bytes two_pages_zero = serialize({marker(), form("DJVM", {page(0), page(0)})});
const Bytes first_page_one = serialize({marker(), form("DJVM", {page(1), page(0)})});
const Bytes two_pages_one = serialize({marker(), form("DJVM", {page(1), page(1)})});

struct Injection {
    const char* name;
    const char* syscall;
    const char* when;    // which call fails: "" for every one
    const Bytes* before; // the file
    int repairs;         // lines printed before the failure
    const Bytes* after;  // the file afterwards
    const char* message;
    bool on_stdout = false; // the call that fails writes standard output
    const char* error = "EIO";
    int error_number = EIO;
    // A second failure, after the first, on the same path.
    const char* also = "";
};

void PrintTo(const Injection& injection, std::ostream* os)
{
    *os << injection.name;
}

class InjectionTest : public ::testing::TestWithParam<Injection> {};

TEST_P(InjectionTest, ReportsTheFailingCall)
{
    const Injection& injection = GetParam();
    TempDir dir;
    const std::string file = dir.path("f.djvu");
    write_file(file, *injection.before);
    std::vector<std::string> options{"-P", injection.on_stdout ? stdout_file(dir.root) : file, "-e",
                                     std::string("trace=") + injection.syscall, "-e",
                                     std::string("inject=") + injection.syscall + ":error=" + injection.error +
                                         injection.when};
    if (*injection.also != '\0') {
        options[3] += std::string(",") + injection.also;
        options.insert(options.end(), {"-e", std::string("inject=") + injection.also + ":error=EIO"});
    }
    const Outcome outcome = run_traced(options, {TILTMEND_BIN, file}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(injection.repairs));
    EXPECT_EQ(outcome.err,
              report(injection.message, injection.on_stdout ? "standard output" : file, injection.error_number));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(read_file(file), *injection.after);
}

INSTANTIATE_TEST_SUITE_P(
    Syscalls, InjectionTest,
    ::testing::Values(Injection{"write", "pwrite64", "", &page_zero, 0, &page_zero, "Cannot write"},
                      // A line printed ahead of its write would come out too.
                      Injection{"second_write", "pwrite64", ":when=2", &two_pages_zero, 1, &first_page_one,
                                "Cannot write"},
                      Injection{"read", "pread64", "", &page_zero, 0, &page_zero, "Premature end of file"},
                      // 32-bit systems position through _llseek.
                      Injection{"seek_to_end", "/^(_l)?lseek$", "", &page_zero, 0, &page_zero,
                                "Cannot seek through file."},
                      Injection{"close", "close", "", &page_zero, 1, &page_one, "Cannot write"},
                      // The lines are lost, the repairs stay made.
                      Injection{"stdout_write", "write", "", &two_pages_zero, 0, &two_pages_one, "Cannot write",
                                true},
                      Injection{"stdout_close", "close", "", &two_pages_zero, 2, &two_pages_one, "Cannot write",
                                true},
                      // Errno 1, an immutable file or a refused stream: its
                      // own text, not another's.
                      Injection{"open_not_permitted", "openat", "", &page_zero, 0, &page_zero, "Cannot open djvu file.",
                                false, "EPERM", EPERM},
                      Injection{"stdout_write_not_permitted", "write", "", &two_pages_zero, 0, &two_pages_one,
                                "Cannot write", true, "EPERM", EPERM},
                      // A full disk, then a failed close: the first error.
                      Injection{"stdout_full_then_close_fails", "write", "", &two_pages_zero, 0, &two_pages_one,
                                "Cannot write", true, "ENOSPC", ENOSPC, "close"}),
    [](const ::testing::TestParamInfo<Injection>& info) { return info.param.name; });

const Bytes many_pages_zero = serialize({marker(), form("DJVM", std::vector<Node>(200, page(0)))});
const Bytes many_pages_one = serialize({marker(), form("DJVM", std::vector<Node>(200, page(1)))});

struct StreamFault {
    const char* name;
    const char* syscall;
    const char* fault;
    bool on_stderr;   // the fault hits the report on standard error
    int error;        // the error reported for standard output; 0: none
    std::size_t lost; // the bytes the faked short writes said they took
};

void PrintTo(const StreamFault& fault, std::ostream* os)
{
    *os << fault.name;
}

class StreamFaultTest : public ::testing::TestWithParam<StreamFault> {};

// A write that takes fewer bytes than it was given goes on where it
// stopped, every byte once; one interrupted is made again; one that takes
// none is a failure. 200 repairs, then, where the report is under test, a
// missing file. strace fakes a short write by not making the call: the
// bytes it says were taken never arrive, and the rest must follow them
// exactly.
TEST_P(StreamFaultTest, EveryByteOnceOrAReport)
{
    const StreamFault& fault = GetParam();
    TempDir dir;
    write_file(dir.path("f.djvu"), many_pages_zero);
    std::vector<std::string> argv{TILTMEND_BIN, "f.djvu"};
    if (fault.on_stderr)
        argv.push_back("missing.djvu");
    const Outcome outcome = run_traced({"-P", fault.on_stderr ? dir.root + "/.stderr" : stdout_file(dir.root), "-e",
                                        std::string("trace=") + fault.syscall, "-e",
                                        std::string("inject=") + fault.syscall + ":" + fault.fault},
                                       argv, dir.root);
    const std::string lines = repair_lines(200);
    const std::string full_report = report("Cannot open djvu file.", "missing.djvu", ENOENT);
    EXPECT_EQ(outcome.out, fault.error != 0 ? "" : fault.on_stderr ? lines : lines.substr(fault.lost));
    EXPECT_EQ(outcome.err, fault.on_stderr     ? full_report.substr(fault.lost)
                           : fault.error != 0 ? report("Cannot write", "standard output", fault.error)
                                              : "");
    EXPECT_EQ(outcome.status, fault.on_stderr || fault.error != 0 ? 10 : 0);
    EXPECT_EQ(read_file(dir.path("f.djvu")), many_pages_one);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, StreamFaultTest,
    ::testing::Values(StreamFault{"stdout_short", "write", "retval=100:when=1", false, 0, 100},
                      StreamFault{"stdout_one_byte", "write", "retval=1:when=1", false, 0, 1},
                      StreamFault{"stdout_short_twice", "write", "retval=1000:when=1..2", false, 0, 2000},
                      StreamFault{"stdout_interrupted", "write", "error=EINTR:when=1", false, 0, 0},
                      StreamFault{"stdout_takes_nothing", "write", "retval=0", false, EIO, 0},
                      // The report's pieces: its first two whole, then the
                      // rest; the first piece's first three bytes, then the
                      // rest of it and the others.
                      StreamFault{"report_short", "writev", "retval=12:when=1", true, 0, 12},
                      StreamFault{"report_short_inside_a_piece", "writev", "retval=3:when=1", true, 0, 3}),
    [](const ::testing::TestParamInfo<StreamFault>& info) { return info.param.name; });

// Two files of 200 repairs with standard output a file that the file-size
// limit (8,704 bytes) lets take 378 of their 400 lines: the last write
// crosses it, is short, and the rest fails. A report, never a success.
TEST(StreamFaultTest, FileSizeLimitCrossedByTheLastWrite)
{
    TempDir dir;
    // Pages of INFO alone, so that the files stay under the limit too.
    const Bytes small_pages =
        serialize({marker(), form("DJVM", std::vector<Node>(200, form("DJVU", {chunk("INFO", info_flags(0))})))});
    write_file(dir.path("a.djvu"), small_pages);
    write_file(dir.path("b.djvu"), small_pages);
    RunOptions options;
    options.cwd = dir.root;
    const Outcome outcome =
        run({"/bin/sh", "-c", "ulimit -f 17 && exec \"$0\" a.djvu b.djvu > out", TILTMEND_BIN}, options);
    EXPECT_EQ(outcome.err, report("Cannot write", "standard output", EFBIG));
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(read_text(dir.path("out")), repair_lines(400).substr(0, 8704));
}

// A document whose first leap lies past its first window, with a
// directory, so that the tool asks what is in memory, and nothing to
// repair after it (a repair starts from a cleared error): cut short inside
// its last header.
const Bytes document_cut_short = concat(
    serialize({marker(), form("DJVM", {chunk("DIRM", Bytes(7, 0x81)), page(0),
                                       form("DJVU", {chunk("INFO", info_flags(1)), chunk("Sjbz", Bytes(300000, 0))}),
                                       page(1)})}),
    text("FORM\0\0"));

// 65 page forms, each the only chunk of the one before: one more than the
// walk enters.
Node nested_forms(int count)
{
    return count == 1 ? form("DJVU", {}) : form("DJVU", {nested_forms(count - 1)});
}

// 179 repairs: the line of the last one has the lines before it written
// out, into a pipe whose reader has gone; then the failure, with no repair
// between, which would start from a cleared error.
Bytes after_a_failed_write(const Bytes& failure)
{
    return concat(serialize({marker(), form("DJVM", std::vector<Node>(179, page(0)))}), failure);
}

const Bytes cut_short = after_a_failed_write(text("FORM\0\0"));
const Bytes nested_too_deep = after_a_failed_write(serialize({nested_forms(65)}));
const Bytes flags_past_the_end = after_a_failed_write(concat(text("INFO"), be32(10)));
// The 179 repairs just before the largest offset, after a chunk that
// reaches to them, and an INFO header 15 bytes before it, read with them:
// its flags byte would lie past the largest offset.
const Bytes repairs_then_info = concat(serialize(std::vector<Node>(179, page(0))), concat(text("INFO"), be32(10)));
const std::int64_t repairs_start = INT32_MAX - 7 - static_cast<std::int64_t>(repairs_then_info.size());
// An odd body is followed by its pad byte.
const Bytes body_to_the_repairs = concat(text("Sjbz"), be32(static_cast<std::uint32_t>(repairs_start - 8 - (repairs_start & 1))));

struct StaleText {
    const char* name;
    // strace's options for the run, FILE for the file's path; empty: a run
    // whose standard output is a pipe whose reader has gone.
    std::vector<std::string> trace;
    const Bytes* file;
    const char* message;
    // Where given, the file reaches to the largest offset, these bytes
    // ending 7 bytes before it, with holes before them.
    const Bytes* last = nullptr;
};

void PrintTo(const StaleText& c, std::ostream* os)
{
    *os << c.name;
}

class StaleTextTest : public ::testing::TestWithParam<StaleText> {};

// A report names the failure it reports and no error that an earlier call
// left: a look at memory that was refused or could not map, a write to a
// reader that has gone.
TEST_P(StaleTextTest, ReportCarriesNoEarlierError)
{
    const StaleText& c = GetParam();
    TempDir dir;
    write_file(dir.path("f.djvu"), *c.file);
    if (c.last != nullptr) {
        {
            std::fstream out(dir.path("f.djvu"), std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(INT32_MAX - 7 - static_cast<std::int64_t>(c.last->size()));
            out.write(reinterpret_cast<const char*>(c.last->data()), static_cast<std::streamsize>(c.last->size()));
            ASSERT_TRUE(out.good());
        }
        ASSERT_EQ(truncate(dir.path("f.djvu").c_str(), INT32_MAX), 0);
    }
    Outcome outcome;
    if (!c.trace.empty()) {
        std::vector<std::string> trace = c.trace;
        std::replace(trace.begin(), trace.end(), std::string("FILE"), dir.path("f.djvu"));
        outcome = run_traced(trace, {TILTMEND_BIN, "f.djvu"}, dir.root);
    } else {
        RunOptions options;
        options.cwd = dir.root;
        options.stdout_unread = true;
        outcome = run({TILTMEND_BIN, "f.djvu"}, options);
    }
    EXPECT_EQ(outcome.err, report(c.message, "f.djvu", 0));
    EXPECT_EQ(outcome.status, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, StaleTextTest,
    ::testing::Values(StaleText{"refused_look_at_memory",
                                {"-e", "trace=mincore,preadv2", "-e", "inject=mincore:error=ENOMEM", "-e",
                                 "inject=preadv2:error=EAGAIN"},
                                &document_cut_short,
                                "Premature end of file"},
                      StaleText{"mapping_refused",
                                {"-P", "FILE", "-e", "trace=mmap", "-e", "inject=mmap:error=ENOMEM"},
                                &document_cut_short,
                                "Premature end of file"},
                      StaleText{"reader_gone_then_cut_short", {}, &cut_short, "Premature end of file"},
                      StaleText{"reader_gone_then_damaged", {}, &nested_too_deep, "Damaged chunk structure"},
                      StaleText{"reader_gone_then_flags_past_the_end", {}, &flags_past_the_end, "Cannot read"},
                      StaleText{"reader_gone_then_flags_past_the_largest_offset",
                                {},
                                &body_to_the_repairs,
                                "Cannot read",
                                &repairs_then_info}),
    [](const ::testing::TestParamInfo<StaleText>& info) { return info.param.name; });

// A stop asked for during the last file's close ends the run by the signal,
// not with success; one the caller ignores (nohup) is ignored, and the run
// goes to its end.
TEST(StopTest, SignalAtTheRunsEnds)
{
    TempDir dir;
    write_file(dir.path("f.djvu"), two_pages_zero);
    const Outcome stopped = run_traced({"-P", dir.path("f.djvu"), "-e", "trace=close", "-e",
                                        "inject=close:signal=SIGTERM"},
                                       {TILTMEND_BIN, "f.djvu"}, dir.root);
    EXPECT_EQ(stopped.signal, SIGTERM);
    EXPECT_EQ(stopped.out, repair_lines(2));
    write_file(dir.path("f.djvu"), two_pages_zero);
    RunOptions options;
    options.cwd = dir.root;
    // Under strace, as run_traced runs it.
    options.traced = true;
    const Outcome ignored =
        run({"/bin/sh", "-c",
             "trap '' HUP; exec strace -o /dev/null -P f.djvu -e trace=pwrite64 -e inject=pwrite64:signal=SIGHUP "
             "\"$0\" f.djvu",
             TILTMEND_BIN},
            options);
    EXPECT_EQ(ignored.signal, 0);
    EXPECT_EQ(ignored.status, 0);
    EXPECT_EQ(ignored.out, repair_lines(2));
    EXPECT_EQ(read_file(dir.path("f.djvu")), two_pages_one);
}

// Where a closed descriptor cannot be filled, no file is opened.
TEST(StandardStreamsTest, NoFileOpenedWhenNullDeviceFails)
{
    TempDir dir;
    write_file(dir.path("f.djvu"), page_zero);
    const Outcome outcome = run_traced({"-P", "/dev/null", "-e", "trace=openat", "-e", "inject=openat:error=EACCES"},
                                       redirected(">&-", {TILTMEND_BIN, "f.djvu"}), dir.root);
    EXPECT_EQ(outcome.status, 10);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(dir.path("f.djvu")), page_zero);
}

// The byte is handed to the system before its line is written.
TEST(WriteThroughTest, RepairPrecedesItsLine)
{
    TempDir dir;
    const std::string file = dir.path("f.djvu");
    const std::string log = dir.path("calls");
    write_file(file, serialize({marker(), form("DJVM", {page(0), page(0)})}));
    const Outcome outcome = run_traced({"-e", "trace=pwrite64,write", "-e", "signal=none"}, {TILTMEND_BIN, file},
                                       dir.root, log);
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

// Sparse files at the largest sizes: pieces of bytes at chosen offsets, holes
// between them.
struct Piece {
    std::int64_t at;
    Bytes bytes;
};

struct HugeCase {
    const char* name;
    std::int64_t size;
    std::vector<Piece> before;
    std::vector<Piece> after;
    int repairs;
    const char* message; // null when the run succeeds
    int error;
};

void PrintTo(const HugeCase& c, std::ostream* os)
{
    *os << c.name;
}

class HugeFileTest : public ::testing::TestWithParam<HugeCase> {};

// A second, small file after the huge one shows that the run went on.
TEST_P(HugeFileTest, Run)
{
    const HugeCase& c = GetParam();
    TempDir dir;
    const std::string file = dir.path("f.djvu");
    write_file(file, {});
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        for (const Piece& piece : c.before) {
            out.seekp(piece.at);
            out.write(reinterpret_cast<const char*>(piece.bytes.data()), static_cast<std::streamsize>(piece.bytes.size()));
        }
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(truncate(file.c_str(), c.size), 0);
    write_file(dir.path("next.djvu"), page_zero);
    const Outcome outcome = run_tool({"f.djvu", "next.djvu"}, dir.root);
    EXPECT_EQ(outcome.out, repair_lines(c.repairs + (c.message ? 0 : 1)));
    EXPECT_EQ(outcome.err, c.message ? report(c.message, "f.djvu", c.error) : "");
    EXPECT_EQ(outcome.status, c.message ? 10 : 0);
    std::ifstream in(file, std::ios::binary);
    for (const Piece& piece : c.after) {
        Bytes bytes(piece.bytes.size());
        in.seekg(piece.at);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(bytes, piece.bytes) << "at " << piece.at;
    }
    EXPECT_EQ(read_file(dir.path("next.djvu")), c.message ? page_zero : page_one);
}

const Bytes sjbz = text("Sjbz");
const Bytes info_id = text("INFO");

// A page, then a chunk of odd length that ends exactly at the largest
// offset, with no room for its pad byte.
std::vector<Piece> page_then_odd_last_chunk(const Bytes& page)
{
    const std::uint32_t data_start = static_cast<std::uint32_t>(page.size()) + 8;
    return {{0, concat(page, concat(sjbz, be32(INT32_MAX - data_start)))}};
}

// A document of count pages whose three bodies of body bytes each are left
// as holes: headers far apart, as in scanned books. Flags bytes hold flags.
std::vector<Piece> sparse_pages(int count, std::uint32_t body, unsigned char flags)
{
    const std::uint32_t padded = body + (body & 1);
    const std::uint32_t page_data = 4 + 18 + 3 * (8 + padded);
    const std::uint32_t document_data = 4 + static_cast<std::uint32_t>(count) * (8 + page_data);
    std::vector<Piece> pieces{{0, concat(text("AT&TFORM"), concat(be32(document_data), text("DJVM")))}};
    std::int64_t at = 16;
    for (int i = 0; i < count; ++i) {
        const Bytes head = concat(concat(text("FORM"), be32(page_data)),
                                  concat(text("DJVU"), serialize({chunk("INFO", info_flags(flags))})));
        pieces.push_back({at, concat(head, concat(sjbz, be32(body)))});
        at += 8 + 4 + 18 + 8 + padded;
        for (const char* id : {"BG44", "TXTz"}) {
            pieces.push_back({at, concat(text(id), be32(body))});
            at += 8 + padded;
        }
    }
    return pieces;
}

// A crafted file that makes the walk's passes double at every one of
// levels levels, each 32 bytes that end at a page boundary: a document form
// of length 16 whose only child is a document form reaching to the largest
// offset, then a chunk that leaps 8 KiB on to the next level. The small
// form's level and the child's walk both go on from the same place. Then
// plain chunks 8 KiB apart up to size, each header 8 bytes before a page
// end so that each read is a small one, the last reaching past 2^31. Every
// header costs a read of its own, on every pass.
std::vector<Piece> doubling_levels(std::int64_t size, int levels)
{
    std::vector<Piece> pieces{{0, concat(sjbz, be32(4096 - 32 - 8))}};
    std::int64_t at = 4096 - 32;
    for (int level = 0; level < levels; ++level) {
        const std::uint32_t child = static_cast<std::uint32_t>(INT32_MAX - (at + 20));
        const std::uint32_t leap = level + 1 < levels ? 8192 - 32 : 8192 - 8;
        pieces.push_back({at, concat(concat(text("FORM"), concat(be32(16), text("DJVM"))),
                                     concat(concat(text("FORM"), concat(be32(child), text("DJVM"))),
                                            concat(sjbz, be32(leap))))});
        at += 8192;
    }
    for (at += 24; at + 8192 + 8 <= size; at += 8192)
        pieces.push_back({at, concat(sjbz, be32(8192 - 8))});
    pieces.push_back({at, concat(sjbz, be32(static_cast<std::uint32_t>(INT32_MAX - at)))});
    return pieces;
}

const std::vector<Piece> crafted_64_mib = doubling_levels(std::int64_t{64} << 20, 13);
const std::vector<Piece> crafted_largest = doubling_levels(INT32_MAX, 13);

INSTANTIATE_TEST_SUITE_P(
    Sizes, HugeFileTest,
    ::testing::Values(
        // 2^31 bytes do not fit a 32-bit offset: a report, never a silent
        // success.
        HugeCase{"too_large_for_offsets", std::int64_t{1} << 31, {{0, page_zero}}, {{0, page_zero}}, 0,
                 "Cannot seek through file.", EOVERFLOW},
        HugeCase{"odd_last_chunk_at_the_largest_offset", INT32_MAX, page_then_odd_last_chunk(page_zero),
                 page_then_odd_last_chunk(page_one), 1, nullptr, 0},
        // The INFO header ends 7 bytes before the largest offset; its flags
        // byte would lie 2 bytes past it.
        HugeCase{"flags_byte_past_the_largest_offset",
                 INT32_MAX,
                 {{0, concat(sjbz, be32(INT32_MAX - 23))}, {INT32_MAX - 15, concat(info_id, be32(10))}},
                 {{INT32_MAX - 15, concat(info_id, be32(10))}},
                 0,
                 "Cannot read",
                 0},
        // 10,000 pages of 100 KB: a gigabyte, read a header at a time.
        HugeCase{"sound_sparse_gigabyte", std::int64_t{16} + 10000 * (8 + 107392), sparse_pages(10000, 35781, 0),
                 sparse_pages(10000, 35781, 1), 10000, nullptr, 0},
        // Crafted to cost a read of 8 bytes for every header met, with the
        // passes doubling: without a bound on the reads, 20 minutes at the
        // largest size.
        HugeCase{"doubling_levels_64_mib", std::int64_t{64} << 20, crafted_64_mib, crafted_64_mib, 0,
                 "Damaged chunk structure", 0},
        HugeCase{"doubling_levels_at_the_largest_size", INT32_MAX, crafted_largest,
                 {crafted_largest.begin(), crafted_largest.begin() + 20}, 0, "Damaged chunk structure", 0}),
    [](const ::testing::TestParamInfo<HugeCase>& info) { return info.param.name; });

} // namespace
