// Reading ahead of the walk where the file is on storage. The read-ahead
// changes when bytes arrive, never which bytes the tool writes or what it
// prints, so each case runs the tool twice on the same file: once as a walk
// of a file in memory, once as a walk from storage, either made to look so
// (every read that must not wait fails with EAGAIN, under strace) or
// evicted for real. Both must give the same lines, report, status and
// bytes, whatever the document's directory claims.
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int page_count = 5;
// Room for this many directory entries, whatever a case writes into it.
constexpr std::uint32_t directory_entries = 64;
constexpr std::uint32_t directory_length = 3 + 4 * directory_entries;

// What a case puts in the directory: its first byte, its count and its
// entries, from the true page offsets and the file's size.
struct Directory {
    unsigned char flags;
    std::uint32_t count;
    std::vector<std::uint32_t> entries;
};

using DirectoryOf = std::function<Directory(const std::vector<std::uint32_t>& starts, std::uint32_t size)>;

// The sizes of the three bodies of a page after its INFO.
struct Bodies {
    std::size_t sjbz, bg44, txtz;
};

// Pages of 100 KB, as scanned books have them, whose headers the tool
// follows; of 30 KB and of 7 KB, which it reads whole ahead of the walk.
constexpr Bodies long_pages{50001, 40000, 10000};
constexpr Bodies mid_pages{15001, 10000, 5000};
constexpr Bodies short_pages{4001, 2000, 1000};

// A page: INFO with flags 0 and the three bodies.
Node page_of(const Bodies& bodies)
{
    return form("DJVU", {chunk("INFO", info_flags(0)), chunk("Sjbz", Bytes(bodies.sjbz, 0x55)),
                         chunk("BG44", Bytes(bodies.bg44, 0x66)), chunk("TXTz", Bytes(bodies.txtz, 0x77))});
}

// A bundled document of pages of the given bodies whose directory is what
// directory_of makes of the true one.
Bytes bundled(const std::vector<Bodies>& pages, const DirectoryOf& directory_of)
{
    std::vector<Node> children{chunk("DIRM", Bytes(directory_length))};
    std::vector<std::uint32_t> starts;
    std::uint32_t start = 4 + 12 + 8 + directory_length + (directory_length & 1);
    for (const Bodies& bodies : pages) {
        starts.push_back(start);
        children.push_back(page_of(bodies));
        start += static_cast<std::uint32_t>(serialize({children.back()}).size());
    }
    Bytes file = serialize({marker(), form("DJVM", children)});
    const Directory directory = directory_of(starts, static_cast<std::uint32_t>(file.size()));
    Bytes data{directory.flags, static_cast<unsigned char>(directory.count >> 8),
               static_cast<unsigned char>(directory.count)};
    for (std::uint32_t entry : directory.entries)
        data = concat(data, be32(entry));
    data.resize(directory_length, 0xFF);
    std::copy(data.begin(), data.end(), file.begin() + 4 + 12 + 8);
    return file;
}

Bytes bundled(const Bodies& bodies, const DirectoryOf& directory_of, int pages = page_count)
{
    return bundled(std::vector<Bodies>(static_cast<std::size_t>(pages), bodies), directory_of);
}

Directory listing(std::vector<std::uint32_t> entries)
{
    const std::uint32_t count = static_cast<std::uint32_t>(entries.size());
    return {0x81, count, std::move(entries)};
}

struct DirectoryCase {
    const char* name;
    Bodies bodies;
    DirectoryOf directory_of;
    bool helped; // whether helpers read ahead of the walk
};

DirectoryCase true_offsets(const char* name, const Bodies& bodies, bool helped)
{
    return {name, bodies, [](const auto& starts, auto) { return listing(starts); }, helped};
}

const DirectoryCase directory_cases[] = {
    true_offsets("true_offsets", long_pages, true),
    true_offsets("streamed_pages", mid_pages, true),
    // The walk's growing reads never leap over them.
    true_offsets("short_pages", short_pages, false),
    {"past_the_end", long_pages,
     [](const auto&, std::uint32_t size) {
         return listing({size, size + 1, size + 4096, 0x7FFFFFFF, 0xFFFFFFFF});
     },
     true},
    {"backwards", long_pages, [](const auto& starts, auto) { return listing({starts[4], starts[3], starts[2], starts[1], 0}); },
     true},
    {"into_the_middle_of_chunks", long_pages,
     [](const auto& starts, auto) {
         return listing({starts[0] + 13, starts[1] + 30001, starts[2] + 7, starts[3] + 40000, starts[4] + 1});
     },
     true},
    // The marker and the document form: a scout that believed them would
    // walk the whole file.
    {"the_whole_file", long_pages, [](const auto&, auto) { return listing({0, 4, 4, 0, 4}); }, true},
    // More pages than the chunk holds entries for: the rest of the chunk,
    // all past the end, is taken and dropped.
    {"count_of_65535", long_pages, [](const auto& starts, auto) { return Directory{0x81, 65535, starts}; }, true},
    {"repeated", long_pages,
     [](const auto& starts, auto) { return listing({starts[1], starts[1], starts[0], starts[1], starts[3]}); }, true},
    {"count_of_0", long_pages, [](const auto& starts, auto) { return Directory{0x81, 0, starts}; }, false},
    {"not_bundled", long_pages, [](const auto& starts, auto) { return Directory{0x01, page_count, starts}; }, false},
};

// The file as the case makes it, and the same cut short inside a header of
// its last page, after its INFO, so that the walk ends in a report.
enum class Ending { whole, cut_short };

struct ReadAheadCase {
    DirectoryCase directory;
    Ending ending;
};

void PrintTo(const ReadAheadCase& c, std::ostream* os)
{
    *os << c.directory.name << (c.ending == Ending::whole ? "" : ", cut short");
}

Bytes case_file(const ReadAheadCase& c)
{
    const Bodies& bodies = c.directory.bodies;
    Bytes file = bundled(bodies, c.directory.directory_of);
    if (c.ending == Ending::cut_short)
        file.resize(file.size() - (8 + bodies.bg44) - (8 + bodies.txtz) + 6); // BG44's header
    return file;
}

// The run of the tool on a fresh copy of file: what it printed and what it
// left.
struct Walk {
    Outcome outcome;
    Bytes after;
};

Walk walk_in_memory(const Bytes& file)
{
    TempDir dir;
    write_file(dir.path("f.djvu"), file);
    Walk walk{run_tool({"f.djvu"}, dir.root), {}};
    walk.after = read_file(dir.path("f.djvu"));
    return walk;
}

// The run of argv, the tool under strace on f.djvu in dir's folder, with
// the strace log in dir's file "calls".
Walk walk_traced(const TempDir& dir, std::vector<std::string> argv)
{
    RunOptions options;
    options.cwd = dir.root;
    options.traced = true;
    argv.insert(argv.begin() + 1, {"-f", "-o", dir.path("calls")});
    argv.insert(argv.end(), {TILTMEND_BIN, "f.djvu"});
    Walk walk{run(argv, options), {}};
    walk.after = read_file(dir.path("f.djvu"));
    return walk;
}

// Whether the strace log shows the helpers' descriptor opened: they read
// through one of their own, opened as the walk's through /proc.
bool helpers_started(const std::string& log)
{
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"/proc/self/fd/") != std::string::npos)
            return true;
    return false;
}

// Whether this system passes a read that must not wait to the kernel, where
// strace can answer it (an emulator may answer it itself: the tool then
// asks a mapping, as on a file system that cannot tell).
bool system_can_tell(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    unsigned char byte;
    iovec piece{&byte, 1};
    const bool can = preadv2(fd, &piece, 1, 0, RWF_NOWAIT) >= 0 || errno == EAGAIN;
    close(fd);
    return can;
}

void expect_same(const Walk& cold, const Walk& hot)
{
    EXPECT_EQ(cold.outcome.out, hot.outcome.out);
    EXPECT_EQ(cold.outcome.err, hot.outcome.err);
    EXPECT_EQ(cold.outcome.status, hot.outcome.status);
    EXPECT_EQ(cold.after, hot.after);
}

// How strace answers the tool's two ways of asking whether bytes are in
// memory: the read that must not wait fails with read_error, and the look
// at a mapping (mincore) is left to the system where mapping is empty.
struct Answers {
    std::string read_error;
    std::string mapping; // an injection such as "retval=0", or empty
};

// The look at a mapping answers that nothing is in memory: the call is
// not made, so the tool's vector keeps its zeros.
const char* const nothing_in_memory = "retval=0";

// A walk of file under strace with the system's answers replaced, and
// further injections where given; whether the helper started, whether this
// system could have started it, and the strace log.
struct RefusedWalk {
    Walk walk;
    bool helpers_started;
    bool system_can_tell;
    std::string calls;
};

RefusedWalk walk_refused(const std::string& strace, const Bytes& file, const Answers& answers,
                         const std::vector<std::string>& injections = {})
{
    TempDir dir;
    write_file(dir.path("f.djvu"), file);
    std::vector<std::string> argv{strace, "-e", "trace=preadv2,openat,mincore,clone,clone3", "-e",
                                  "inject=preadv2:error=" + answers.read_error};
    if (!answers.mapping.empty())
        argv.insert(argv.end(), {"-e", "inject=mincore:" + answers.mapping});
    for (const std::string& injection : injections)
        argv.insert(argv.end(), {"-e", "inject=" + injection});
    const Walk walk = walk_traced(dir, argv);
    return {walk, helpers_started(dir.path("calls")), system_can_tell(dir.path("f.djvu")),
            read_text(dir.path("calls"))};
}

class ReadAheadTest : public ::testing::TestWithParam<ReadAheadCase> {};

// Every read that must not wait is refused and no page is in memory, as on
// a file that is all on storage: the helper starts where the directory
// names pages to read, and the walk is the same as in memory.
TEST_P(ReadAheadTest, WalkFromStorageIsTheWalkInMemory)
{
    const ReadAheadCase& c = GetParam();
    const std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed to make reads look cold";
    const Bytes file = case_file(c);
    const Walk hot = walk_in_memory(file);
    EXPECT_EQ(hot.outcome.out, repair_lines(page_count));
    EXPECT_EQ(hot.outcome.err, c.ending == Ending::whole ? "" : report("Premature end of file", "f.djvu", 0));
    const RefusedWalk cold = walk_refused(strace, file, {"EAGAIN", ""});
    expect_same(cold.walk, hot);
    EXPECT_EQ(cold.helpers_started, c.directory.helped && cold.system_can_tell);
}

std::vector<ReadAheadCase> read_ahead_cases()
{
    std::vector<ReadAheadCase> cases;
    for (const DirectoryCase& directory : directory_cases)
        for (Ending ending : {Ending::whole, Ending::cut_short})
            cases.push_back({directory, ending});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Directories, ReadAheadTest, ::testing::ValuesIn(read_ahead_cases()),
                         [](const ::testing::TestParamInfo<ReadAheadCase>& info) {
                             return std::string(info.param.directory.name) +
                                    (info.param.ending == Ending::whole ? "" : "_cut_short");
                         });

struct AnswerCase {
    const char* name;
    Answers answers;
    bool helped;
};

// What the system answers decides whether the helper starts: a file whose
// read that must not wait is refused is on storage; where the read cannot
// tell (overlay and FUSE file systems), a mapping of the page answers; where
// neither can, the walk reads alone. Each walk is the one in memory.
TEST(ReadAheadTest, HelperStartsOnlyWhereTheBytesAreKnownMissing)
{
    const std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed to replace the system's answers";
    const AnswerCase cases[] = {
        {"read refused", {"EAGAIN", ""}, true},
        {"read cannot tell, mapping cold", {"EOPNOTSUPP", nothing_in_memory}, true},
        {"read cannot tell, mapping hot", {"EOPNOTSUPP", ""}, false},
        {"neither can tell", {"EOPNOTSUPP", "error=ENOMEM"}, false},
        {"read fails otherwise", {"EINVAL", nothing_in_memory}, false},
    };
    const Bytes file = case_file({directory_cases[0], Ending::whole});
    const Walk hot = walk_in_memory(file);
    {
        TempDir probe;
        write_file(probe.path("f.djvu"), file);
        if (!system_can_tell(probe.path("f.djvu")))
            GTEST_SKIP() << "this system answers a read that must not wait itself: strace cannot answer it";
    }
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RefusedWalk cold = walk_refused(strace, file, c.answers);
        expect_same(cold.walk, hot);
        EXPECT_EQ(cold.helpers_started, c.helped);
    }
}

// A user at the limit of their processes (ulimit -u) cannot start a
// thread: the tool, wanting the helper, reads alone, and the walk is the
// one in memory.
TEST(ReadAheadTest, HelperRefusedItsThreadLeavesTheWalkAlone)
{
    const std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed to refuse the thread";
    const Bytes file = case_file({directory_cases[0], Ending::whole});
    const RefusedWalk cold = walk_refused(strace, file, {"EAGAIN", ""}, {"clone,clone3:error=EAGAIN"});
    if (!cold.system_can_tell)
        GTEST_SKIP() << "this system answers a read that must not wait itself: strace cannot answer it";
    expect_same(cold.walk, walk_in_memory(file));
    EXPECT_TRUE(cold.helpers_started);
    std::istringstream calls(cold.calls);
    bool refused = false;
    for (std::string line; std::getline(calls, line);)
        refused |= line.find(" clone") != std::string::npos && line.find("(INJECTED)") != std::string::npos;
    EXPECT_TRUE(refused) << "the helper's thread was not asked for";
}

// Plates of 360 KB with a page of 30 KB, too short to scout, after each,
// made to look on storage, where the mapping shows every header in memory
// so that a request costs nothing: the helper has the walk read the first
// 4 MiB through, then follows the plates' headers and asks for each page
// between them whole. The walk is the one in memory.
TEST(ReadAheadTest, PagesBetweenPlatesFromStorageAreTheWalkInMemory)
{
    const std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed to make reads look cold";
    constexpr Bodies plate{200001, 150000, 10000};
    std::vector<Bodies> pages;
    for (std::uint32_t i = 0; i < directory_entries; ++i)
        pages.push_back(i % 2 == 0 ? plate : mid_pages);
    const Bytes file = bundled(pages, [](const auto& starts, auto) { return listing(starts); });
    const RefusedWalk cold = walk_refused(strace, file, {"EAGAIN", ""});
    if (!cold.system_can_tell)
        GTEST_SKIP() << "this system answers a read that must not wait itself: strace cannot answer it";
    expect_same(cold.walk, walk_in_memory(file));
    EXPECT_TRUE(cold.helpers_started);
}

// A document for the walks from storage for real: long enough that the
// system's own read-ahead, which the first read starts, leaves most of it
// on storage.
Bytes stored_document()
{
    return bundled(long_pages, [](const auto& starts, auto) { return listing(starts); }, directory_entries);
}

// Drops the pages of the file (or block device) from memory; returns how
// many stayed.
long evict(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    const off_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (size <= 0)
        return -1;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return -1;
    std::vector<unsigned char> in_memory(static_cast<std::size_t>((size + page - 1) / page));
    long resident = -1;
    if (mincore(map, static_cast<std::size_t>(size), in_memory.data()) == 0) {
        resident = 0;
        for (unsigned char flags : in_memory)
            resident += flags & 1;
    }
    munmap(map, static_cast<std::size_t>(size));
    return resident;
}

// A file evicted from memory for real: the first leaps find their bytes
// missing, the helpers start, and the walk is the one in memory.
TEST(ReadAheadTest, EvictedFileIsScouted)
{
    const std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed to see the helpers start";
    const Bytes file = stored_document();
    const Walk hot = walk_in_memory(file);
    TempDir dir;
    write_file(dir.path("f.djvu"), file);
    const long resident = evict(dir.path("f.djvu"));
    if (resident != 0)
        GTEST_SKIP() << "the file system keeps " << resident << " pages of the file in memory";
    const Walk cold = walk_traced(dir, {strace, "-e", "trace=openat"});
    expect_same(cold, hot);
    EXPECT_TRUE(helpers_started(dir.path("calls")));
}

// Runs a shell command as the test's own set-up; whether it succeeded.
bool shell(const std::string& dir, const std::string& command)
{
    RunOptions options;
    options.cwd = dir;
    return run({"/bin/sh", "-c", command}, options).status == 0;
}

// Where the test cannot mount, it says why; empty where it can.
std::string cannot_mount()
{
    if (geteuid() != 0)
        return "mounting needs root";
    TempDir probe;
    if (!shell(probe.root, "unshare -m true"))
        return "no mount namespace can be made here";
    return "";
}

// A file system or device that the test sets up, with the case's file on
// it at path, and takes down again.
struct Storage {
    const char* name;
    // Makes the storage in the test's folder; prints the file's path.
    const char* set_up;
    const char* take_down;
    // Whether its pages can leave memory, as a disk's can.
    bool evictable;
};

// The file, padded to whole pages: a loop device holds whole sectors only,
// and a block device's last page, if partial, never shows in memory.
Bytes padded(Bytes file)
{
    file.resize((file.size() + 4095) / 4096 * 4096, 0);
    return file;
}

// The walk of the file at path under strace, which shows whether the helper
// started.
struct TracedWalk {
    Walk walk;
    bool helped;
};

TracedWalk traced_walk(const std::string& strace, const TempDir& dir, const std::string& path)
{
    RunOptions options;
    options.cwd = dir.root;
    options.traced = true;
    TracedWalk traced{{run({strace, "-f", "-o", dir.path("calls"), "-e", "trace=openat", TILTMEND_BIN, path}, options), {}},
                      false};
    traced.walk.after = read_file(path);
    traced.helped = helpers_started(dir.path("calls"));
    return traced;
}

// On a file system that cannot tell whether a read would wait (overlay), on
// one that holds its files in memory (tmpfs) and on a block device, which
// refuses even what it holds, the helper starts where the bytes are on
// storage and nowhere else, and the walk is the same either way.
TEST(ReadAheadTest, HelperStartsOnStorageOnlyWhereverTheFileLives)
{
    const std::string why = cannot_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string strace = find_program("strace");
    ASSERT_FALSE(strace.empty()) << "strace is needed to see the helper start";
    const Storage storages[] = {
        {"tmpfs", "mkdir m && mount -t tmpfs none m && echo m/f.djvu", "umount m", false},
        {"overlay",
         "mkdir lower upper work m && mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work m && "
         "echo m/f.djvu",
         "umount m", true},
        {"block device", "losetup -f --show f.djvu > device && cat device",
         "losetup -d $(cat device)", true},
    };
    const Bytes file = padded(stored_document());
    for (const Storage& storage : storages) {
        SCOPED_TRACE(storage.name);
        TempDir dir;
        // A loop device's size is fixed when it is set up: the file first.
        write_file(dir.path("f.djvu"), file);
        if (!shell(dir.root, std::string(storage.set_up) + " > path")) {
            ADD_FAILURE() << "cannot set up " << storage.name;
            continue;
        }
        const Bytes printed = read_file(dir.path("path"));
        std::string path(printed.begin(), std::find(printed.begin(), printed.end(), '\n'));
        if (path.empty() || path[0] != '/')
            path = dir.path(path);
        // A block device's pages leave memory when its last user closes it.
        const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        write_file(path, file);
        const TracedWalk hot = traced_walk(strace, dir, path);
        EXPECT_FALSE(hot.helped) << "the file is in memory";
        write_file(path, file);
        const long resident = evict(path);
        if (storage.evictable) {
            EXPECT_EQ(resident, 0) << "the pages should have left memory";
            const TracedWalk cold = traced_walk(strace, dir, path);
            expect_same(cold.walk, hot.walk);
            EXPECT_TRUE(cold.helped) << "the file is on storage";
        }
        close(holder);
        EXPECT_TRUE(shell(dir.root, storage.take_down));
    }
}

// A private /proc/self/fd whose entries are FIFOs (a mount namespace of the
// user's own can make one) neither blocks the helper's open nor changes the
// walk: the helper does not start, and the walk ends as in memory.
TEST(ReadAheadTest, FifoInPlaceOfTheDescriptorDoesNotBlock)
{
    const std::string why = cannot_mount();
    if (!why.empty())
        GTEST_SKIP() << why;
    const Bytes file = stored_document();
    const Walk hot = walk_in_memory(file);
    TempDir dir;
    write_file(dir.path("f.djvu"), file);
    if (const long resident = evict(dir.path("f.djvu")); resident != 0)
        GTEST_SKIP() << "the file system keeps " << resident << " pages of the file in memory";
    RunOptions options;
    options.cwd = dir.root;
    // The shell becomes the tool, so that its /proc/self/fd is the one
    // replaced; a walk that blocks is killed after a minute.
    const std::string script = "mount -t tmpfs none /proc/$$/fd && "
                               "for n in 3 4 5 6 7 8 9; do mkfifo /proc/$$/fd/$n; done && exec \"$0\" f.djvu";
    Walk cold{run({"/usr/bin/timeout", "-s", "KILL", "60", "/usr/bin/unshare", "-m", "/bin/sh", "-c", script,
                   TILTMEND_BIN},
                  options),
              {}};
    cold.after = read_file(dir.path("f.djvu"));
    expect_same(cold, hot);
}

} // namespace
