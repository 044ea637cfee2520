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
#include <cstring>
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

// A document whose entries all repeat the first page's offset: one page
// listed, which ends at the document's end, not the file's.
Directory first_repeated(const std::vector<std::uint32_t>& starts, std::uint32_t)
{
    return listing(std::vector<std::uint32_t>(starts.size(), starts[0]));
}

struct DirectoryCase {
    const char* name;
    Bodies bodies;
    DirectoryOf directory_of;
    // Whether, on a solid-state disk, pages are asked for ahead of the
    // walk: where the walk leaps and the directory lists pages it keeps.
    bool scouted;
};

DirectoryCase true_offsets(const char* name, const Bodies& bodies, bool scouted)
{
    return {name, bodies, [](const auto& starts, auto) { return listing(starts); }, scouted};
}

const DirectoryCase directory_cases[] = {
    true_offsets("true_offsets", long_pages, true),
    // Five of them take the first read and the system's read-ahead that
    // follows it: the walk never leaps onto storage.
    true_offsets("streamed_pages", mid_pages, false),
    // The walk's growing reads never leap over them.
    true_offsets("short_pages", short_pages, false),
    {"past_the_end", long_pages,
     [](const auto&, std::uint32_t size) {
         return listing({size, size + 1, size + 4096, 0x7FFFFFFF, 0xFFFFFFFF});
     },
     false},
    {"backwards", long_pages, [](const auto& starts, auto) { return listing({starts[4], starts[3], starts[2], starts[1], 0}); },
     true},
    {"into_the_middle_of_chunks", long_pages,
     [](const auto& starts, auto) {
         return listing({starts[0] + 13, starts[1] + 30001, starts[2] + 7, starts[3] + 40000, starts[4] + 1});
     },
     true},
    // The marker and the document form: a scout that believed them would
    // walk the whole file.
    {"the_whole_file", long_pages, [](const auto&, auto) { return listing({0, 4, 4, 0, 4}); }, false},
    // More pages than the chunk holds entries for: the rest of the chunk,
    // all past the end, is taken and dropped.
    {"count_of_65535", long_pages, [](const auto& starts, auto) { return Directory{0x81, 65535, starts}; }, true},
    {"repeated", long_pages,
     [](const auto& starts, auto) { return listing({starts[1], starts[1], starts[0], starts[1], starts[3]}); }, true},
    {"first_repeated", long_pages, first_repeated, true},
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

void expect_same(const Walk& cold, const Walk& hot)
{
    EXPECT_EQ(cold.outcome.out, hot.outcome.out);
    EXPECT_EQ(cold.outcome.err, hot.outcome.err);
    EXPECT_EQ(cold.outcome.status, hot.outcome.status);
    EXPECT_EQ(cold.after, hot.after);
}

// What the read-ahead asked of the system, as strace logged it: pages asked
// for ahead of the walk with the system's read-ahead off (scouted), a copy's
// read-ahead (read through).
struct Hints {
    bool scouted = false;
    bool through = false;
    // The system's own read-ahead turned off, and on again.
    bool own_off = false;
    bool own_on = false;
};

// The trace options that log the hints.
const char* const hint_calls = "/fadvise64";

Hints hints_in(const std::string& log)
{
    std::ifstream in(log);
    Hints hints;
    bool asked = false;
    for (std::string line; std::getline(in, line);) {
        asked |= line.find("POSIX_FADV_WILLNEED") != std::string::npos;
        hints.through |= line.find("POSIX_FADV_SEQUENTIAL") != std::string::npos;
        hints.own_off |= line.find("POSIX_FADV_RANDOM") != std::string::npos;
        hints.own_on |= line.find("POSIX_FADV_NORMAL") != std::string::npos;
    }
    // A file read through is asked for ahead of the walk too, with the
    // system's read-ahead on.
    hints.scouted = asked && hints.own_off;
    return hints;
}

bool any(const Hints& hints)
{
    return hints.scouted || hints.through;
}

// The walk of path (f.djvu in dir's folder by default) under strace with
// options, and the hints it gave.
struct TracedWalk {
    Walk walk;
    Hints hints;
    std::string calls;
};

// Runs the walk; counts, where sectors_read is given, what the device read
// during the walk alone.
TracedWalk walk_traced(const TempDir& dir, std::vector<std::string> options, const std::string& path = "f.djvu",
                       const std::function<long()>& sectors_read = nullptr, long* sectors = nullptr)
{
    options.insert(options.begin(), {"-e", std::string("trace=pread64,preadv2,mincore,clone,clone3,") + hint_calls});
    const long before = sectors_read ? sectors_read() : 0;
    TracedWalk traced{{run_traced(options, {TILTMEND_BIN, path}, dir.root, dir.path("calls")), {}}, {}, {}};
    if (sectors_read)
        *sectors = sectors_read() - before;
    traced.walk.after = read_file(path[0] == '/' ? path : dir.path(path));
    traced.hints = hints_in(dir.path("calls"));
    traced.calls = read_text(dir.path("calls"));
    return traced;
}

// Whether this system passes a read that must not wait to the kernel, where
// strace can answer it (an emulator may answer it itself: the tool then
// asks a mapping, as on a file system that cannot tell). Skips the test
// where it does not.
#define SKIP_UNLESS_STRACE_CAN_ANSWER(path)                                                                         \
    do {                                                                                                            \
        if (!system_can_tell(path))                                                                                 \
            GTEST_SKIP() << "this system answers a read that must not wait itself: strace cannot answer it";        \
    } while (0)

bool system_can_tell(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    unsigned char byte;
    iovec piece{&byte, 1};
    const bool can = preadv2(fd, &piece, 1, 0, RWF_NOWAIT) >= 0 || errno == EAGAIN;
    close(fd);
    return can;
}

// How strace answers the tool's two ways of asking whether bytes are in
// memory: the look at a mapping (mincore), left to the system where mapping
// is empty, and the read that must not wait, asked where the look fails,
// which fails with read_error.
struct Answers {
    std::string read_error;
    std::string mapping; // an injection such as "retval=0", or empty
};

// The look at a mapping answers that nothing is in memory: the call is
// not made, so the tool's vector keeps its zeros.
const char* const nothing_in_memory = "retval=0";
// The same for the first look alone, the one that decides: the file, in
// memory in fact, then shows the tool's later looks what it holds.
const char* const first_look_cold = "retval=0:when=1";
// No look at a mapping succeeds.
const char* const no_mapping = "error=ENOMEM";

// A walk of file under strace with the system's answers replaced, and
// further injections where given.
TracedWalk walk_refused(const TempDir& dir, const Bytes& file, const Answers& answers,
                        const std::vector<std::string>& injections = {})
{
    write_file(dir.path("f.djvu"), file);
    std::vector<std::string> options{"-e", "inject=preadv2:error=" + answers.read_error};
    if (!answers.mapping.empty())
        options.insert(options.end(), {"-e", "inject=mincore:" + answers.mapping});
    for (const std::string& injection : injections)
        options.insert(options.end(), {"-e", "inject=" + injection});
    return walk_traced(dir, options);
}

class ReadAheadTest : public ::testing::TestWithParam<ReadAheadCase> {};

// The file looks all on storage: whatever the directory claims, the walk is
// the same as in memory.
TEST_P(ReadAheadTest, WalkFromStorageIsTheWalkInMemory)
{
    const ReadAheadCase& c = GetParam();
    const Bytes file = case_file(c);
    const Walk hot = walk_in_memory(file);
    EXPECT_EQ(hot.outcome.out, repair_lines(page_count));
    EXPECT_EQ(hot.outcome.err, c.ending == Ending::whole ? "" : report("Premature end of file", "f.djvu", 0));
    TempDir dir;
    const TracedWalk cold = walk_refused(dir, file, {"EAGAIN", first_look_cold});
    expect_same(cold.walk, hot);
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
    bool read_ahead;
};

// What the system answers decides whether the tool reads ahead: a file
// whose page a mapping shows missing is on storage, and one whose page it
// shows, in memory or on its way there, is not, whatever a read that must
// not wait would say; where the look at the mapping fails, that read
// answers; where neither can tell, the walk reads alone. Each walk is the
// one in memory.
TEST(ReadAheadTest, ReadsAheadOnlyWhereTheBytesAreKnownMissing)
{
    const AnswerCase cases[] = {
        {"mapping cold", {"EOPNOTSUPP", nothing_in_memory}, true},
        {"mapping hot, read refused: on its way", {"EAGAIN", ""}, false},
        {"no mapping, read refused", {"EAGAIN", no_mapping}, true},
        {"no mapping, read cannot tell", {"EOPNOTSUPP", no_mapping}, false},
        {"no mapping, read fails otherwise", {"EINVAL", no_mapping}, false},
    };
    const Bytes file = case_file({directory_cases[0], Ending::whole});
    const Walk hot = walk_in_memory(file);
    {
        TempDir probe;
        write_file(probe.path("f.djvu"), file);
        SKIP_UNLESS_STRACE_CAN_ANSWER(probe.path("f.djvu"));
    }
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const TracedWalk cold = walk_refused(dir, file, c.answers);
        expect_same(cold.walk, hot);
        EXPECT_EQ(any(cold.hints), c.read_ahead);
    }
}

// A system that refuses every hint (posix_fadvise failing) and every
// mapping leaves the walk as it is in memory, and the tool never starts a
// thread.
TEST(ReadAheadTest, RefusedHintsLeaveTheWalkAlone)
{
    const Bytes file = case_file({directory_cases[0], Ending::whole});
    TempDir dir;
    write_file(dir.path("f.djvu"), file);
    SKIP_UNLESS_STRACE_CAN_ANSWER(dir.path("f.djvu"));
    const TracedWalk cold =
        walk_refused(dir, file, {"EAGAIN", first_look_cold}, {"/fadvise64:error=EINVAL", "mmap:error=ENOMEM:when=8+"});
    expect_same(cold.walk, walk_in_memory(file));
    EXPECT_TRUE(any(cold.hints)) << "no hint was asked for";
    EXPECT_EQ(cold.calls.find("clone"), std::string::npos) << "a thread was started";
}

// A read that fails once after the tool gave the system a hint is made
// once more without it, and the walk is the one in memory; a read that
// keeps failing is reported as the walk alone reports it. Each of the
// first reads after the hint fails in turn, the walk's own among them.
TEST(ReadAheadTest, ReadFailingAfterAHintIsMadeOnceMore)
{
    const Bytes file = case_file({directory_cases[0], Ending::whole});
    const Walk hot = walk_in_memory(file);
    // The first read after the first hint, counted as strace counts them
    // (the loader's reads among them, under an emulator too).
    TempDir probe;
    walk_refused(probe, file, {"EAGAIN", first_look_cold});
    std::ifstream calls(probe.path("calls"));
    int first = 0, reads = 0;
    for (std::string line; first == 0 && std::getline(calls, line);) {
        reads += line.rfind("pread64(", 0) == 0;
        if (line.find("fadvise64") != std::string::npos)
            first = reads + 1;
    }
    ASSERT_GT(first, 0) << "no hint was given";
    for (int failing = first; failing < first + 8; ++failing) {
        SCOPED_TRACE(failing);
        TempDir once;
        expect_same(walk_refused(once, file, {"EAGAIN", first_look_cold},
                                 {"pread64:error=EIO:when=" + std::to_string(failing)})
                        .walk,
                    hot);
        TempDir always;
        const Walk failed = walk_refused(always, file, {"EAGAIN", first_look_cold},
                                         {"pread64:error=EIO:when=" + std::to_string(failing) + "+"})
                                .walk;
        EXPECT_EQ(failed.outcome.status, 10);
        EXPECT_EQ(failed.outcome.err, report("Premature end of file", "f.djvu", EIO));
    }
}

// Plates of 360 KB with a page of 30 KB, too short to scout, after each,
// made to look on storage: the walk is the one in memory.
TEST(ReadAheadTest, PagesBetweenPlatesFromStorageAreTheWalkInMemory)
{
    constexpr Bodies plate{200001, 150000, 10000};
    std::vector<Bodies> pages;
    for (std::uint32_t i = 0; i < directory_entries; ++i)
        pages.push_back(i % 2 == 0 ? plate : mid_pages);
    const Bytes file = bundled(pages, [](const auto& starts, auto) { return listing(starts); });
    TempDir dir;
    const TracedWalk cold = walk_refused(dir, file, {"EAGAIN", first_look_cold});
    expect_same(cold.walk, walk_in_memory(file));
    EXPECT_TRUE(any(cold.hints));
}

// A document for the walks from storage for real: long enough that the
// system's own read-ahead, which the first read starts, leaves most of it
// on storage.
Bytes stored_document(const DirectoryOf& directory_of = [](const auto& starts, auto) { return listing(starts); })
{
    return bundled(long_pages, directory_of, directory_entries);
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

// A file evicted from memory for real is read ahead, and the walk is the
// one in memory: also where its first megabyte is back in memory, as the
// system's own read-ahead may have brought it in by the first leap, and
// where its first 256 KiB and its last page's first bytes are, as any
// reader of its first and last page leaves it.
TEST(ReadAheadTest, EvictedFileIsReadAhead)
{
    const Bytes file = stored_document();
    const Walk hot = walk_in_memory(file);
    const std::size_t last_page = 4 + 12 + 8 + directory_length + (directory_length & 1) +
                                  (directory_entries - 1) * serialize({page_of(long_pages)}).size();
    struct Resident {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    };
    const Resident cases[] = {{"nothing", {}},
                              {"the first megabyte", {{0, std::size_t{1} << 20}}},
                              {"the first and the last page", {{0, 256 * 1024}, {last_page, 4096}}}};
    for (const Resident& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path("f.djvu"), file);
        const long resident = evict(dir.path("f.djvu"));
        if (resident != 0)
            GTEST_SKIP() << "the file system keeps " << resident << " pages of the file in memory";
        // Read with the system's read-ahead off, which would read the rest.
        const int fd = open(dir.path("f.djvu").c_str(), O_RDONLY | O_CLOEXEC);
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        for (const auto& [start, length] : c.ranges) {
            std::vector<char> bytes(length);
            ASSERT_EQ(pread(fd, bytes.data(), length, static_cast<off_t>(start)), static_cast<ssize_t>(length));
        }
        close(fd);
        const TracedWalk cold = walk_traced(dir, {});
        expect_same(cold.walk, hot);
        EXPECT_TRUE(any(cold.hints));
    }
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

// Skips the test, saying why, where it cannot mount.
#define SKIP_UNLESS_MOUNTS_CAN_BE_MADE()                                                                            \
    do {                                                                                                            \
        if (const std::string why = cannot_mount(); !why.empty())                                                   \
            GTEST_SKIP() << why;                                                                                    \
    } while (0)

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

// The path a set-up command printed into dir's file "path".
std::string printed_path(const TempDir& dir)
{
    const Bytes printed = read_file(dir.path("path"));
    std::string path(printed.begin(), std::find(printed.begin(), printed.end(), '\n'));
    return path.empty() || path[0] == '/' ? path : dir.path(path);
}

// On a file system that cannot tell whether a read would wait (overlay), on
// one that holds its files in memory (tmpfs) and on a block device, which
// refuses even what it holds, the tool reads ahead where the bytes are on
// storage and nowhere else, and the walk is the same either way.
TEST(ReadAheadTest, ReadsAheadOnStorageOnlyWhereverTheFileLives)
{
    SKIP_UNLESS_MOUNTS_CAN_BE_MADE();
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
        const std::string path = printed_path(dir);
        // A block device's pages leave memory when its last user closes it.
        const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        write_file(path, file);
        const TracedWalk hot = walk_traced(dir, {}, path);
        EXPECT_FALSE(any(hot.hints)) << "the file is in memory";
        write_file(path, file);
        const long resident = evict(path);
        if (storage.evictable) {
            EXPECT_EQ(resident, 0) << "the pages should have left memory";
            const TracedWalk cold = walk_traced(dir, {}, path);
            expect_same(cold.walk, hot.walk);
            EXPECT_TRUE(any(cold.hints)) << "the file is on storage";
        }
        close(holder);
        EXPECT_TRUE(shell(dir.root, storage.take_down));
    }
}

// A loop device that holds the case's file, whose rotational flag the test
// sets; taken down at the end.
struct LoopDevice {
    explicit LoopDevice(const TempDir& dir, const Bytes& file) : dir(dir)
    {
        write_file(dir.path("image"), padded(file));
        if (shell(dir.root, "losetup -f --show image > path"))
            path = printed_path(dir);
    }
    ~LoopDevice()
    {
        if (!path.empty())
            shell(dir.root, "losetup -d " + path);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool set_rotational(bool rotational) const
    {
        return shell(dir.root, std::string("echo ") + (rotational ? "1" : "0") + " > /sys/block/" + name() +
                                   "/queue/rotational");
    }
    std::string name() const { return path.substr(path.rfind('/') + 1); }
    // The sectors the device has read so far.
    long sectors_read() const
    {
        std::istringstream stat(read_text("/sys/block/" + name() + "/stat"));
        long reads = 0, merged = 0, sectors = -1;
        stat >> reads >> merged >> sectors;
        return sectors;
    }
    const TempDir& dir;
    std::string path;
};

// The walk of the device, evicted first, under strace; the sectors it read.
struct DeviceWalk {
    TracedWalk traced;
    long sectors = 0;
};

DeviceWalk walk_device(const LoopDevice& device, const Bytes& file, bool rotational)
{
    write_file(device.path, padded(file));
    EXPECT_TRUE(device.set_rotational(rotational));
    EXPECT_EQ(evict(device.path), 0);
    DeviceWalk walk;
    walk.traced = walk_traced(device.dir, {}, device.path, [&device] { return device.sectors_read(); }, &walk.sectors);
    return walk;
}

// What the device says decides how the file is read, whatever the directory
// claims: on a rotational device, read through as a copy would; on a
// solid-state one, the listed pages asked for ahead of the walk. The walk
// is the one in memory either way.
TEST(ReadAheadTest, DeviceDecidesHowTheFileIsRead)
{
    SKIP_UNLESS_MOUNTS_CAN_BE_MADE();
    for (const DirectoryCase& c : directory_cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = padded(bundled(c.bodies, c.directory_of));
        TempDir dir;
        LoopDevice device(dir, file);
        ASSERT_FALSE(device.path.empty()) << "cannot set up a loop device";
        write_file(device.path, file);
        const Walk hot{walk_traced(dir, {}, device.path).walk};
        for (bool rotational : {true, false}) {
            SCOPED_TRACE(rotational ? "rotational" : "solid-state");
            const DeviceWalk cold = walk_device(device, file, rotational);
            expect_same(cold.traced.walk, hot);
            EXPECT_EQ(cold.traced.hints.scouted, !rotational && c.scouted);
            if (rotational && c.bodies.sjbz == long_pages.sjbz) {
                EXPECT_TRUE(cold.traced.hints.through);
            }
        }
    }
}

// The device that holds the file's bytes decides, as the file system states
// it: an overlay's upper folder (the tool writes, so the file is there),
// named by an absolute path, whatever the lower folder is on; a relative
// path cannot be told from any working directory, and is read through;
// btrfs over several devices, by its own word (its "ssd" option), scouted
// only where every device is solid-state.
TEST(ReadAheadTest, DeviceTheFileSystemStatesDecides)
{
    SKIP_UNLESS_MOUNTS_CAN_BE_MADE();
    const bool btrfs = !find_program("mkfs.btrfs").empty() && !find_program("btrfs").empty();
    // Two loop devices, a and b, with their rotational flags; then the
    // mount at m, holding f.djvu.
    const std::string devices = "truncate -s 256M a.img b.img && losetup -f --show a.img > a && "
                                "losetup -f --show b.img > b && a=$(cat a) && b=$(cat b) && ";
    const std::string flags = "echo $A > /sys/block/${a#/dev/}/queue/rotational && "
                              "echo $B > /sys/block/${b#/dev/}/queue/rotational && ";
    const std::string overlay = devices + flags +
                                "mkfs.ext4 -q $a && mkdir upperfs lower m && mount $a upperfs && "
                                "mkdir upperfs/upper upperfs/work && mount -t tmpfs none lower && ";
    // The mount names both devices: another test's scan that forgets
    // devices may come between the file system's making and its mount.
    const std::string raid1 = devices + flags +
                              "btrfs device scan --forget; mkfs.btrfs -q -f -d raid1 -m raid1 $a $b && mkdir m && "
                              "mount -o device=$a,device=$b $a m";
    const struct {
        const char* name;
        const char* a;
        const char* b;
        std::string set_up;
        bool scouted;
    } rows[] = {
        {"overlay, upper solid-state", "0", "1",
         overlay + "mount -t overlay overlay -o lowerdir=$PWD/lower,upperdir=$PWD/upperfs/upper,"
                   "workdir=$PWD/upperfs/work m",
         true},
        {"overlay, upper rotating", "1", "0",
         overlay + "mount -t overlay overlay -o lowerdir=$PWD/lower,upperdir=$PWD/upperfs/upper,"
                   "workdir=$PWD/upperfs/work m",
         false},
        {"overlay of relative paths, upper solid-state", "0", "1",
         overlay + "mount -t overlay overlay -o lowerdir=lower,upperdir=upperfs/upper,workdir=upperfs/work m", false},
        {"btrfs raid1, one device rotating", "0", "1",
         raid1,
         false},
        {"btrfs raid1, every device solid-state", "0", "0",
         raid1,
         true},
    };
    const Bytes file = stored_document();
    const Walk hot = walk_in_memory(file);
    // An overlay whose layers lie on two file systems gives its files
    // devices of its own, which only the mount's identifier explains; an
    // emulator (qemu-user) may give none.
    struct statx sx {};
    const bool mount_ids = statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0 &&
                           read_text("/proc/self/mountinfo").find(std::to_string(sx.stx_mnt_id) + " ") == 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.scouted && row.set_up.find("overlay") != std::string::npos && !mount_ids)
            continue;
        // Without btrfs-progs (tools/deps ci installs it) the btrfs rows
        // cannot be made.
        if (row.set_up.find("btrfs") != std::string::npos && !btrfs)
            continue;
        TempDir dir;
        const bool made = shell(dir.root, "A=" + std::string(row.a) + " B=" + row.b + "; " + row.set_up);
        if (made) {
            write_file(dir.path("m/f.djvu"), file);
            EXPECT_EQ(evict(dir.path("m/f.djvu")), 0);
            // From the folder the mount was made in, and from another.
            TempDir elsewhere;
            for (const TempDir* cwd : {&dir, &elsewhere}) {
                const TracedWalk cold = walk_traced(*cwd, {}, dir.path("m/f.djvu"));
                expect_same(cold.walk, hot);
                EXPECT_EQ(cold.hints.scouted, row.scouted);
                EXPECT_EQ(cold.hints.through, !row.scouted);
                write_file(dir.path("m/f.djvu"), file);
                evict(dir.path("m/f.djvu"));
            }
        } else {
            ADD_FAILURE() << "cannot set up the mount";
        }
        shell(dir.root, "umount m; umount upperfs lower; losetup -d $(cat a) $(cat b); btrfs device scan --forget");
    }
}

// On a solid-state disk, pages whose headers lie far apart are scouted with
// the system's own read-ahead off; pages whose headers lie a few kilobytes
// apart, once the walk has gone far enough to tell, are read as they are,
// with it on again. The walk is the one in memory either way.
TEST(ReadAheadTest, HeadersCloseTogetherAreReadAsTheyAre)
{
    SKIP_UNLESS_MOUNTS_CAN_BE_MADE();
    const struct {
        const char* name;
        Bodies bodies;
        bool close;
    } cases[] = {{"100 KB pages", long_pages, false}, {"40 KB pages of 13 KB chunks", {13001, 13000, 13000}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = padded(bundled(c.bodies, [](const auto& starts, auto) { return listing(starts); },
                                          static_cast<int>(directory_entries)));
        TempDir dir;
        LoopDevice device(dir, file);
        ASSERT_FALSE(device.path.empty()) << "cannot set up a loop device";
        write_file(device.path, file);
        const Walk hot{walk_traced(dir, {}, device.path).walk};
        const DeviceWalk cold = walk_device(device, file, false);
        expect_same(cold.traced.walk, hot);
        EXPECT_TRUE(cold.traced.hints.scouted);
        EXPECT_TRUE(cold.traced.hints.own_off);
        EXPECT_EQ(cold.traced.hints.own_on, c.close);
        EXPECT_FALSE(cold.traced.hints.through);
    }
}

// The bytes from storage are what the rule says, and the same every run: on
// a rotational device the whole file, on a solid-state one the pages that
// hold headers, also where every entry repeats the first page's offset.
TEST(ReadAheadTest, BytesFromStorageRepeat)
{
    SKIP_UNLESS_MOUNTS_CAN_BE_MADE();
    for (const DirectoryOf& directory_of : {DirectoryOf([](const auto& starts, auto) { return listing(starts); }),
                                            DirectoryOf(first_repeated)}) {
        const Bytes file = padded(stored_document(directory_of));
        const long file_sectors = static_cast<long>(file.size() / 512);
        TempDir dir;
        LoopDevice device(dir, file);
        ASSERT_FALSE(device.path.empty()) << "cannot set up a loop device";
        for (bool rotational : {true, false}) {
            SCOPED_TRACE(rotational ? "rotational" : "solid-state");
            const long first = walk_device(device, file, rotational).sectors;
            const long second = walk_device(device, file, rotational).sectors;
            EXPECT_NEAR(second, first, first / 100.0);
            if (rotational) {
                EXPECT_GE(first, file_sectors * 9 / 10);
            } else {
                EXPECT_LE(first, file_sectors / 3);
            }
        }
    }
}

// Makes the 4 KiB block at offset of the file at path on a fresh btrfs in
// dir unreadable, by changing its bytes on the device under btrfs's
// checksum; mounts it again with the device's rotational flag set. Returns
// the loop device, or empty where that cannot be done.
std::string btrfs_with_bad_block(const TempDir& dir, const Bytes& file, std::size_t offset, bool rotational)
{
    if (!shell(dir.root, "truncate -s 256M fs && mkfs.btrfs -q -f fs > /dev/null && losetup -f --show fs > loop && "
                         "mkdir m && mount $(cat loop) m"))
        return "";
    const std::string loop = read_text(dir.path("loop")).substr(0, read_text(dir.path("loop")).find('\n'));
    write_file(dir.path("m/f.djvu"), file);
    shell(dir.root, "sync && umount m");
    const Bytes block(file.begin() + static_cast<std::ptrdiff_t>(offset),
                      file.begin() + static_cast<std::ptrdiff_t>(offset + 4096));
    // The file system keeps a file's blocks at whole blocks of the device;
    // the image is looked through a piece at a time and only the block
    // written, which a sanitizer build does in a moment.
    const int image = open(dir.path("fs").c_str(), O_RDWR | O_CLOEXEC);
    std::vector<unsigned char> piece(std::size_t{1} << 20);
    off_t found = -1;
    for (off_t at = 0; found < 0;) {
        const ssize_t n = pread(image, piece.data(), piece.size(), at);
        if (n < 4096)
            break;
        for (ssize_t i = 0; found < 0 && i + 4096 <= n; i += 4096)
            if (std::memcmp(piece.data() + i, block.data(), 4096) == 0)
                found = at + i;
        at += n;
    }
    EXPECT_GE(found, 0) << "the block is not on the device";
    const Bytes zeros(4096, 0);
    if (found >= 0) {
        EXPECT_EQ(pwrite(image, zeros.data(), zeros.size(), found), 4096);
    }
    close(image);
    // btrfs keeps a device's flag from when it was first seen.
    shell(dir.root, std::string("echo ") + (rotational ? "1" : "0") + " > /sys/block/" +
                        loop.substr(loop.rfind('/') + 1) + "/queue/rotational && btrfs device scan --forget; mount " +
                        loop + " m");
    return loop;
}

// A block that the walk leaps over, made unreadable on the device, fails no
// run, read through (rotational) or scouted (solid-state): the walk alone
// never reads it. A block that holds a header fails every run alike.
TEST(ReadAheadTest, UnreadableBlockFailsOnlyTheWalkThatNeedsIt)
{
    SKIP_UNLESS_MOUNTS_CAN_BE_MADE();
    if (find_program("mkfs.btrfs").empty() || find_program("btrfs").empty())
        GTEST_SKIP() << "btrfs-progs is not installed";
    Bytes file = stored_document();
    const std::size_t first_page = 4 + 12 + 8 + directory_length + (directory_length & 1);
    const std::size_t page_length = serialize({page_of(long_pages)}).size();
    // Page 32's first body, marked so that its block can be found; page
    // 40's second header, after its form's and INFO's and the first body's.
    const std::size_t body_block = (first_page + 32 * page_length + 38 + 20000) / 4096 * 4096;
    for (std::size_t i = 0; i < 4096; ++i)
        file[body_block + i] = static_cast<unsigned char>("unreadable block"[i % 16]);
    const std::size_t header_block = (first_page + 40 * page_length + 38 + 50002) / 4096 * 4096;
    const Walk hot = walk_in_memory(file);
    ASSERT_EQ(hot.outcome.out, repair_lines(directory_entries));
    const struct {
        const char* name;
        std::size_t block;
        bool whole;
    } rows[] = {{"a block of a body", body_block, true}, {"the block of a header", header_block, false}};
    for (const auto& row : rows) {
        for (bool rotational : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (rotational ? ", rotational" : ", solid-state"));
            TempDir dir;
            const std::string loop = btrfs_with_bad_block(dir, file, row.block, rotational);
            ASSERT_FALSE(loop.empty()) << "cannot make a btrfs on a loop device";
            const Outcome cold = run_tool({dir.path("m/f.djvu")}, dir.root);
            if (row.whole) {
                EXPECT_EQ(cold.out, hot.outcome.out);
                EXPECT_EQ(cold.err, "");
                EXPECT_EQ(cold.status, 0);
            } else {
                EXPECT_EQ(cold.out, repair_lines(41));
                EXPECT_EQ(cold.err, report("Premature end of file", dir.path("m/f.djvu"), EIO));
                EXPECT_EQ(cold.status, 10);
            }
            EXPECT_TRUE(shell(dir.root, "umount m && losetup -d " + loop));
        }
    }
}

// Every file the tool opens to ask where a file lives is closed again: over
// 40 files read from storage in one run, no descriptor but the file's own
// stays open, and none above the first free one is ever taken.
TEST(ReadAheadTest, ColdFilesLeaveNoDescriptorOpen)
{
    const Bytes file = bundled(long_pages, [](const auto& starts, auto) { return listing(starts); }, 10);
    TempDir dir;
    std::vector<std::string> argv{TILTMEND_BIN};
    for (int i = 0; i < 40; ++i) {
        argv.push_back("f" + std::to_string(i) + ".djvu");
        write_file(dir.path(argv.back()), file);
        if (const long resident = evict(dir.path(argv.back())); resident != 0)
            GTEST_SKIP() << "the file system keeps " << resident << " pages of the file in memory";
    }
    const Outcome outcome = run_traced({"-e", "trace=openat,close"}, argv, dir.root, dir.path("calls"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, repair_lines(10 * 40));
    std::ifstream calls(dir.path("calls"));
    // The descriptors the tool inherits (a build's, say) stay below the
    // first file's.
    int open = 0, first = -1, most = 0, asked = 0;
    for (std::string line; std::getline(calls, line);) {
        const std::size_t result = line.rfind(" = ");
        if (result == std::string::npos || line.find(".so") != std::string::npos)
            continue;
        const int fd = std::atoi(line.c_str() + result + 3);
        if (line.rfind("openat(", 0) == 0 && fd >= 0) {
            ++open;
            if (first < 0 && line.find(".djvu") != std::string::npos)
                first = fd;
            most = std::max(most, fd);
            asked += line.find("/sys/") != std::string::npos || line.find("/proc/") != std::string::npos;
        } else if (line.rfind("close(", 0) == 0 && fd == 0) {
            --open;
        }
    }
    EXPECT_GT(asked, 0) << "the tool never asked where a file lives";
    EXPECT_LE(open, 0) << "descriptors left open";
    EXPECT_LE(most, first + 1) << "descriptors taken one above another";
}

// A FIFO in place of /proc/self/mountinfo (a mount namespace of the user's
// own can make one), which the tool reads to find the device of a file on
// an overlay, neither blocks the tool nor changes the walk: the file is
// then read through, as where the device cannot be told.
TEST(ReadAheadTest, FifoInPlaceOfTheMountTableDoesNotBlock)
{
    SKIP_UNLESS_MOUNTS_CAN_BE_MADE();
    const Bytes file = stored_document();
    const Walk hot = walk_in_memory(file);
    TempDir dir;
    ASSERT_TRUE(shell(dir.root, "mkdir lower upper work m && mkfifo fifo && mount -t overlay overlay -o "
                                "lowerdir=$PWD/lower,upperdir=$PWD/upper,workdir=$PWD/work m"));
    write_file(dir.path("m/f.djvu"), file);
    EXPECT_EQ(evict(dir.path("m/f.djvu")), 0);
    RunOptions options;
    options.cwd = dir.root;
    // The shell becomes the tool, so that its /proc/self/mountinfo is the
    // one replaced; a walk that blocks is killed after a minute.
    const std::string script = "mount --bind fifo /proc/$$/mountinfo && exec \"$0\" m/f.djvu";
    Walk cold{run({"/usr/bin/timeout", "-s", "KILL", "60", "/usr/bin/unshare", "-m", "/bin/sh", "-c", script,
                   TILTMEND_BIN},
                  options),
              {}};
    cold.after = read_file(dir.path("m/f.djvu"));
    expect_same(cold, hot);
    EXPECT_TRUE(shell(dir.root, "umount m"));
}

} // namespace
