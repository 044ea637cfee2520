// Times the tool against two minimal memory-mapped walks of the same
// documents and against cat, interleaved run by run, and prints a table of
// medians, ratios, system calls per chunk and peak memory; then the same
// checking from storage, with the bytes each run read from it; then the
// archive recipes from a hot cache and from storage, and the time the tool
// takes to reject damaged files of the largest size.
//
//   bench TOOL YARDSTICK PEAK WORKDIR [RUNS]
//
// YARDSTICK walks a mapping and repairs with pwrite, or with --store by a
// store into a writable mapping; each of the tool's columns is compared with
// the faster of the two, run by run. PEAK is the shim that reports a
// command's peak memory. WORKDIR receives the generated documents, one row's
// at a time: up to 1 GiB of data, then the damaged files of 2 GiB, most of
// them holes but for the one of empty forms. The pages of its file system
// must be able to leave memory, as they do on a disk, not in a tmpfs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct DocumentShape {
    const char* name;
    std::uint32_t files;
    std::uint32_t pages;  // of each file
    std::uint32_t body;   // bytes of each of the three chunks of a page but INFO
};

constexpr std::uint32_t chunks_per_page = 4; // INFO included

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void put_be32(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

void put_header(std::vector<unsigned char>& out, const char* id, std::uint32_t length)
{
    out.insert(out.end(), id, id + 4);
    put_be32(out, length);
}

std::uint64_t padded(std::uint64_t length)
{
    return length + (length & 1);
}

// One generated document: where it is and where its flags bytes stand.
struct Document {
    std::string path;
    std::vector<off_t> flags;
};

// Writes a bundled document: "AT&T", FORM:DJVM with a directory chunk, then
// one FORM:DJVU per page holding INFO with flags 1 and three bodies. The
// directory is laid out as the encoders lay it out: a byte for bundled and
// version 1, the count of pages, each page's offset in the file as 4 bytes,
// then filler for the compressed table of sizes and names. Bodies are
// written out, not left as holes, so that a walk from storage reads what it
// would read in a real document.
Document write_document(const std::string& path, const DocumentShape& shape)
{
    const std::uint64_t page_data = 4 + 18 + std::uint64_t{chunks_per_page - 1} * (8 + padded(shape.body));
    // A directory counts 65,535 pages at most; a longer document lists its
    // first pages.
    const std::uint32_t listed = std::min<std::uint32_t>(shape.pages, 65535);
    const std::uint64_t directory = 3 + 4 * std::uint64_t{listed} + 3 * std::uint64_t{shape.pages};
    const std::uint64_t document_data = 4 + 8 + padded(directory) + shape.pages * (8 + page_data);
    const std::uint64_t size = 4 + 8 + document_data;

    Document document{path, {}};
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path);
    std::vector<unsigned char> out;
    std::uint64_t written = 0;
    auto flush = [&](std::uint64_t skip) {
        if (!out.empty() && pwrite(fd, out.data(), out.size(), static_cast<off_t>(written)) !=
                                static_cast<ssize_t>(out.size()))
            die(path);
        written += out.size() + skip;
        out.clear();
    };
    auto body = [&](std::uint64_t length) {
        out.resize(out.size() + padded(length), 0x55);
        if (length & 1)
            out.back() = 0;
        if (out.size() > (1 << 20))
            flush(0);
    };
    out.insert(out.end(), {'A', 'T', '&', 'T'});
    put_header(out, "FORM", static_cast<std::uint32_t>(document_data));
    out.insert(out.end(), {'D', 'J', 'V', 'M'});
    put_header(out, "DIRM", static_cast<std::uint32_t>(directory));
    const std::uint64_t first_page = out.size() + padded(directory);
    out.insert(out.end(), {0x81, static_cast<unsigned char>(listed >> 8), static_cast<unsigned char>(listed)});
    for (std::uint32_t page = 0; page < listed; ++page)
        put_be32(out, static_cast<std::uint32_t>(first_page + std::uint64_t{page} * (8 + page_data)));
    out.resize(out.size() + 3 * std::uint64_t{shape.pages}, 0x55);
    if (directory & 1)
        out.push_back(0);
    static const char* const ids[] = {"Sjbz", "BG44", "TXTz", "FGbz", "ANTz"};
    for (std::uint32_t page = 0; page < shape.pages; ++page) {
        put_header(out, "FORM", static_cast<std::uint32_t>(page_data));
        out.insert(out.end(), {'D', 'J', 'V', 'U'});
        put_header(out, "INFO", 10);
        out.insert(out.end(), {0x09, 0xF6, 0x0C, 0xE4, 0x18, 0x00, 0x2C, 0x01, 0x16});
        document.flags.push_back(static_cast<off_t>(written + out.size()));
        out.push_back(1);
        for (std::uint32_t c = 1; c < chunks_per_page; ++c) {
            put_header(out, ids[c % 5], shape.body);
            body(shape.body);
        }
    }
    flush(0);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0)
        die(path);
    return document;
}

// Writes value into every flags byte of the documents: 0 before a repairing
// run, 1 back after it.
void set_flags(const std::vector<Document>& documents, unsigned char value)
{
    for (const Document& document : documents) {
        const int fd = open(document.path.c_str(), O_WRONLY);
        if (fd < 0)
            die(document.path);
        for (off_t at : document.flags)
            if (pwrite(fd, &value, 1, at) != 1)
                die(document.path);
        close(fd);
    }
}

// Runs argv with stdout to /dev/null and no stdin; returns its wall time
// and checks its exit status. storage, where given, receives the bytes that
// argv and the children it waited for read from storage (the block input
// that wait4 reports is the read_bytes count of /proc/PID/io, in units of
// 512 bytes).
double time_run(const std::vector<std::string>& argv, int expected_status = 0, long long* storage = nullptr)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t child;
    if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) != 0)
        die(argv[0]);
    int status;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child)
        die("wait4");
    const auto stop = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (storage != nullptr)
        *storage = static_cast<long long>(usage.ru_inblock) * 512;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
        std::fprintf(stderr, "bench: %s ended with status %d\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return std::chrono::duration<double>(stop - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs argv under strace with its options and returns strace's log, or
// null without strace.
std::unique_ptr<std::ifstream> trace(std::vector<std::string> options, const std::vector<std::string>& argv,
                                     const std::string& log, int expected_status)
{
    const std::string strace = "/usr/bin/strace";
    if (access(strace.c_str(), X_OK) != 0)
        return nullptr;
    options.insert(options.begin(), {strace, "-o", log});
    options.insert(options.end(), argv.begin(), argv.end());
    time_run(options, expected_status);
    return std::make_unique<std::ifstream>(log);
}

// System calls of one run of argv, all of them or those named by only,
// counted by strace, or -1 without it.
long count_syscalls(const std::vector<std::string>& argv, const std::string& workdir, int expected_status = 0,
                    const std::string& only = "")
{
    std::vector<std::string> options{"-c"};
    if (!only.empty())
        options.insert(options.end(), {"-e", "trace=" + only});
    const auto in = trace(options, argv, workdir + "/syscalls", expected_status);
    if (!in)
        return -1;
    std::string line;
    long total = -1;
    // "% time, seconds, usecs/call, calls[, errors] total"
    while (std::getline(*in, line))
        if (line.find("total") != std::string::npos) {
            double percent, seconds;
            long usecs, calls;
            if (std::sscanf(line.c_str(), "%lf %lf %ld %ld", &percent, &seconds, &usecs, &calls) == 4)
                total = calls;
        }
    return total;
}

// Bytes the reads of one run of argv returned, summed from strace's log of
// its pread64 calls, or -1 without strace.
long long bytes_read(const std::vector<std::string>& argv, const std::string& workdir, int expected_status)
{
    const auto in = trace({"-e", "trace=pread64"}, argv, workdir + "/reads", expected_status);
    if (!in)
        return -1;
    std::string line;
    long long total = 0;
    while (std::getline(*in, line)) {
        const std::size_t at = line.rfind("= ");
        if (at != std::string::npos && line.rfind("pread64(", 0) == 0)
            total += std::atoll(line.c_str() + at + 2);
    }
    return total;
}

long peak_kib(const std::string& shim, const std::string& workdir, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {shim, workdir + "/peak"});
    time_run(argv);
    std::ifstream in(workdir + "/peak");
    long kib = 0;
    in >> kib;
    return kib;
}

std::vector<std::string> command(const std::vector<std::string>& head, const std::vector<Document>& documents)
{
    std::vector<std::string> argv = head;
    for (const Document& document : documents)
        argv.push_back(document.path);
    return argv;
}

// Drops the documents' pages from the page cache, so that the next run
// reads them from storage; returns how many of their pages stayed in memory,
// counted through a mapping.
long evict(const std::vector<Document>& documents)
{
    long resident = 0;
    const long page = sysconf(_SC_PAGESIZE);
    for (const Document& document : documents) {
        const int fd = open(document.path.c_str(), O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            die(document.path);
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (st.st_size > 0) {
            void* map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED)
                die(document.path);
            std::vector<unsigned char> in_memory(static_cast<std::size_t>((st.st_size + page - 1) / page));
            if (mincore(map, static_cast<std::size_t>(st.st_size), in_memory.data()) != 0)
                die("mincore");
            for (unsigned char flags : in_memory)
                resident += flags & 1;
            munmap(map, static_cast<std::size_t>(st.st_size));
        }
        close(fd);
    }
    return resident;
}

// How long the second protocol from storage waits after the eviction: the
// first runs at once, since on a machine whose memory comes from a host a
// run that starts later finds pages slow to touch.
constexpr int pause_after_eviction = 2;

std::string mib(long long bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// The tool, the map walk and cat (the three runs, in that order) checking
// the documents from storage, each run at once after the documents were
// evicted, in an order that turns round by round; then the tool and cat
// again, a pause after the eviction; last the tool's peak memory from
// storage. Returns the table row.
std::string time_from_storage(const char* name, const std::vector<std::vector<std::string>>& commands,
                              const std::vector<Document>& documents, int runs, const std::string& peak_shim,
                              const std::string& workdir)
{
    std::vector<double> seconds[3], ratio, paused_ratio;
    long long storage[3] = {};
    long resident = 0;
    for (int r = 0; r < std::min(runs, 9); ++r) {
        double round[3];
        for (int k = 0; k < 3; ++k) {
            const int c = (r + k) % 3;
            resident = std::max(resident, evict(documents));
            round[c] = time_run(commands[c], 0, &storage[c]);
            seconds[c].push_back(round[c]);
        }
        ratio.push_back(round[0] / round[2]);
    }
    for (int r = 0; r < std::min(runs, 3); ++r) {
        double round[3];
        for (int c : {0, 2}) {
            resident = std::max(resident, evict(documents));
            sleep(pause_after_eviction);
            round[c] = time_run(commands[c]);
        }
        paused_ratio.push_back(round[0] / round[2]);
    }
    resident = std::max(resident, evict(documents));
    const long peak = peak_kib(peak_shim, workdir, commands[0]);
    char row[512];
    std::snprintf(row, sizeof row, "| %s | %.1f ms | %.1f ms | %.1f ms | %.2f | %.2f | %s, %s, %s | %ld | %.1f MiB |\n",
                  name, median(seconds[0]) * 1e3, median(seconds[1]) * 1e3, median(seconds[2]) * 1e3, median(ratio),
                  median(paused_ratio), mib(storage[0]).c_str(), mib(storage[1]).c_str(), mib(storage[2]).c_str(),
                  resident, static_cast<double>(peak) / 1024);
    return row;
}

// The README's archive recipes over the documents in folder, timed from a
// hot cache and from storage: one process for every file, GNU parallel
// with a job per file and in batches, and xargs in batches.
void time_recipes(const std::string& tool, const std::string& folder, const std::vector<Document>& documents,
                  int runs)
{
    if (access("/usr/bin/parallel", X_OK) != 0) {
        std::printf("\n(GNU parallel is not installed: no recipe times)\n");
        return;
    }
    const std::string find = "find '" + folder + "' -name '*.djvu' -print0";
    const struct {
        const char* name;
        std::vector<std::string> argv;
    } recipes[] = {
        {"one process, every file named", command({tool}, documents)},
        {"parallel, a job per file",
         {"/bin/sh", "-c",
          find + " | sort -z | parallel -0 --tag --joblog '" + folder + "/repair.log' '" + tool + " {} 2>&1'"}},
        {"parallel -X", {"/bin/sh", "-c", find + " | parallel -0 -X '" + tool + "'"}},
        {"xargs -n 250 -P 8", {"/bin/sh", "-c", find + " | xargs -0 -n 250 -P 8 '" + tool + "'"}},
    };
    std::printf("\n| recipe, %zu files of 20 pages of 10 KB, checking | hot | from storage | storage bytes | "
                "pages left in memory |\n",
                documents.size());
    std::printf("|---|---|---|---|---|\n");
    for (const auto& recipe : recipes) {
        std::vector<double> hot, cold;
        long resident = 0;
        long long storage = 0;
        time_run(recipe.argv);
        for (int r = 0; r < std::min(runs, 5); ++r) {
            unlink((folder + "/repair.log").c_str());
            hot.push_back(time_run(recipe.argv));
            unlink((folder + "/repair.log").c_str());
            resident = std::max(resident, evict(documents));
            cold.push_back(time_run(recipe.argv, 0, &storage));
        }
        std::printf("| %s | %.0f ms | %.0f ms | %s | %ld |\n", recipe.name, median(hot) * 1e3, median(cold) * 1e3,
                    mib(storage).c_str(), resident);
        std::fflush(stdout);
    }
    unlink((folder + "/repair.log").c_str());
}

// The damaged files, each 2^31 - 1 bytes, each made so that a walk without
// bounds would go over the same chunks again and again: levels that double
// the passes over what follows (a document form of length 16 whose only
// child is a document form reaching the largest offset, then a chunk that
// leaps to the next level), then a tail.
enum class DamagedTail {
    // Plain chunks 8 KiB apart, each header 8 bytes before a page end: every
    // header met costs a read of 8 bytes.
    spread_headers,
    // A hole: zero bytes, read as chunks of 8 bytes, a billion per pass.
    zeros,
    // Empty document forms of 12 bytes, back to back: each one entered.
    empty_forms,
};

void write_damaged(const std::string& path, DamagedTail tail)
{
    const std::int64_t size = INT32_MAX;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path);
    auto put = [&](std::int64_t at, const std::vector<unsigned char>& bytes) {
        if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
            die(path);
    };
    // Spread headers want each level to end at a page boundary and the next
    // 8 KiB on; the other tails follow the levels at once.
    const bool spread = tail == DamagedTail::spread_headers;
    const int levels = spread ? 13 : 4;
    const std::int64_t step = spread ? 8192 : 32;
    std::int64_t at = 0;
    if (spread) {
        std::vector<unsigned char> lead;
        put_header(lead, "Sjbz", 4096 - 32 - 8);
        put(0, lead);
        at = 4096 - 32;
    }
    for (int level = 0; level < levels; ++level) {
        std::vector<unsigned char> unit;
        put_header(unit, "FORM", 16);
        unit.insert(unit.end(), {'D', 'J', 'V', 'M'});
        put_header(unit, "FORM", static_cast<std::uint32_t>(INT32_MAX - (at + 20)));
        unit.insert(unit.end(), {'D', 'J', 'V', 'M'});
        put_header(unit, "Sjbz", static_cast<std::uint32_t>(level + 1 < levels || !spread ? step - 32 : step - 8));
        put(at, unit);
        at += step;
    }
    std::vector<unsigned char> header;
    if (spread) {
        put_header(header, "Sjbz", 8192 - 8);
        for (at += 24; at + 8192 + 8 <= size; at += 8192)
            put(at, header);
    } else if (tail == DamagedTail::zeros) {
        at += (size - 8 - at) / 8 * 8;
    } else {
        std::vector<unsigned char> forms;
        for (int i = 0; i < 1 << 16; ++i) {
            put_header(forms, "FORM", 4);
            forms.insert(forms.end(), {'D', 'J', 'V', 'M'});
        }
        for (; at + static_cast<std::int64_t>(forms.size()) + 8 <= size; at += forms.size())
            put(at, forms);
        for (; at + 12 + 8 <= size; at += 12)
            put(at, {forms.begin(), forms.begin() + 12});
    }
    // The last chunk reaches past the largest offset, so no walk runs into
    // the end of the file.
    header.clear();
    put_header(header, "Sjbz", static_cast<std::uint32_t>(INT32_MAX - at));
    put(at, header);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0)
        die(path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench TOOL YARDSTICK PEAK WORKDIR [RUNS]\n");
        return 2;
    }
    const std::string tool = argv[1];
    const std::string yardstick = argv[2];
    const std::string peak_shim = argv[3];
    const std::string workdir = argv[4];
    const int runs = argc > 5 ? std::atoi(argv[5]) : 21;

    // A page is 8 + 22 + 3 * (8 + body) bytes: 867 for a body of 271, about
    // 3 KB, 10 KB and 40 KB for the next three, 100 KB in the 1 GiB document.
    const DocumentShape shapes[] = {
        {"1 page", 1, 1, 271},
        {"10,000 pages of 870 B", 1, 10000, 271},
        {"10,000 pages of 3 KB", 1, 10000, 1006},
        {"10,000 pages of 10 KB", 1, 10000, 3395},
        {"10,000 pages of 40 KB", 1, 10000, 13635},
        {"100,000 pages of 870 B", 1, 100000, 271},
        {"1 GiB, 10,000 pages of 100 KB", 1, 10000, 35781},
        {"2,000 files of 20 pages of 10 KB", 2000, 20, 3395},
    };

    std::vector<std::string> cold_rows;
    std::printf("| document | chunks | checking: tool | map walk | map store | ratio | repairing: tool | map + pwrite | "
                "map store | ratio | cat | system calls (tool, map walk) | per chunk | peak memory (tool) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const DocumentShape& shape : shapes) {
        std::vector<Document> documents;
        for (std::uint32_t f = 0; f < shape.files; ++f)
            documents.push_back(write_document(workdir + "/doc" + std::to_string(f) + ".djvu", shape));
        const std::uint64_t chunks = std::uint64_t{shape.files} * (std::uint64_t{shape.pages} * (chunks_per_page + 1) + 3);
        const auto tool_run = command({tool}, documents);
        const auto walk_run = command({yardstick}, documents);
        const auto store_run = command({yardstick, "--store"}, documents);
        const auto cat_run = command({"/bin/cat"}, documents);

        for (int warm = 0; warm < 2; ++warm) {
            time_run(tool_run);
            time_run(walk_run);
            time_run(store_run);
        }
        std::vector<double> check_tool, check_walk, check_store, check_ratio;
        std::vector<double> repair_tool, repair_walk, repair_store, repair_ratio, cat;
        // Times a repairing run of argv over fresh zero flags.
        auto repairing = [&](const std::vector<std::string>& argv) {
            set_flags(documents, 0);
            const double seconds = time_run(argv);
            set_flags(documents, 1);
            return seconds;
        };
        for (int r = 0; r < runs; ++r) {
            const double a = time_run(tool_run), b = time_run(walk_run), c = time_run(store_run);
            const double d = repairing(tool_run), e = repairing(walk_run), f = repairing(store_run);
            check_tool.push_back(a);
            check_walk.push_back(b);
            check_store.push_back(c);
            check_ratio.push_back(a / std::min(b, c));
            repair_tool.push_back(d);
            repair_walk.push_back(e);
            repair_store.push_back(f);
            repair_ratio.push_back(d / std::min(e, f));
            cat.push_back(time_run(cat_run));
        }
        long peak = peak_kib(peak_shim, workdir, tool_run);
        set_flags(documents, 0);
        peak = std::max(peak, peak_kib(peak_shim, workdir, tool_run));
        const long tool_calls = count_syscalls(tool_run, workdir);
        const long walk_calls = count_syscalls(walk_run, workdir);
        std::printf("| %s | %llu | %.2f ms | %.2f ms | %.2f ms | %.2f | %.2f ms | %.2f ms | %.2f ms | %.2f | %.2f ms | "
                    "%ld, %ld | %.3f, %.3f | %.1f MiB |\n",
                    shape.name, static_cast<unsigned long long>(chunks), median(check_tool) * 1e3,
                    median(check_walk) * 1e3, median(check_store) * 1e3, median(check_ratio),
                    median(repair_tool) * 1e3, median(repair_walk) * 1e3, median(repair_store) * 1e3,
                    median(repair_ratio), median(cat) * 1e3, tool_calls, walk_calls,
                    static_cast<double>(tool_calls) / static_cast<double>(chunks),
                    static_cast<double>(walk_calls) / static_cast<double>(chunks), static_cast<double>(peak) / 1024);
        std::fflush(stdout);
        cold_rows.push_back(
            time_from_storage(shape.name, {tool_run, walk_run, cat_run}, documents, runs, peak_shim, workdir));
        for (const Document& document : documents)
            unlink(document.path.c_str());
    }

    std::printf("\n| from storage, checking | tool | map walk | cat | tool / cat | tool / cat, %d s after eviction | "
                "storage bytes: tool, map walk, cat | pages left in memory | peak memory (tool) |\n",
                pause_after_eviction);
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string& row : cold_rows)
        std::printf("%s", row.c_str());
    std::fflush(stdout);

    // The archive again, in a folder of its own, for the recipes.
    const DocumentShape& archive = shapes[sizeof shapes / sizeof shapes[0] - 1];
    const std::string folder = workdir + "/archive";
    mkdir(folder.c_str(), 0755);
    std::vector<Document> documents;
    for (std::uint32_t f = 0; f < archive.files; ++f)
        documents.push_back(write_document(folder + "/doc" + std::to_string(f) + ".djvu", archive));
    time_recipes(tool, folder, documents, runs);
    for (const Document& document : documents)
        unlink(document.path.c_str());

    // Each damaged file is rejected with status 10 within a few times what
    // reading it takes, not after the many passes its forms ask for.
    const struct {
        const char* name;
        DamagedTail tail;
    } damaged_shapes[] = {
        {"13 doubling levels over headers 8 KiB apart", DamagedTail::spread_headers},
        {"4 doubling levels over zero-filled holes", DamagedTail::zeros},
        {"4 doubling levels over empty document forms", DamagedTail::empty_forms},
    };
    std::printf("\n| damaged, 2^31 - 1 bytes | tool, to \"Damaged chunk structure\" | cat | ratio | read calls | "
                "bytes read |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const std::string damaged = workdir + "/damaged.djvu";
    for (const auto& shape : damaged_shapes) {
        write_damaged(damaged, shape.tail);
        std::vector<double> reject, read_all, ratio;
        time_run({tool, damaged}, 10);
        time_run({"/bin/cat", damaged});
        for (int r = 0; r < std::min(runs, 5); ++r) {
            reject.push_back(time_run({tool, damaged}, 10));
            read_all.push_back(time_run({"/bin/cat", damaged}));
            ratio.push_back(reject.back() / read_all.back());
        }
        std::printf("| %s | %.2f s | %.2f s | %.1f | %ld | %lld |\n", shape.name, median(reject), median(read_all),
                    median(ratio), count_syscalls({tool, damaged}, workdir, 10, "pread64"),
                    bytes_read({tool, damaged}, workdir, 10));
        std::fflush(stdout);
        unlink(damaged.c_str());
    }
    return 0;
}
