// Times the tool against two minimal memory-mapped walks of the same
// documents and against cat, interleaved run by run, and prints a table of
// medians, ratios, system calls per chunk and peak memory; then the archive
// recipes from a hot cache and from storage, and the time the tool takes to
// reject damaged files of the largest size. The tables from storage, per
// device class, are the storage benchmark's.
//
//   bench TOOL YARDSTICK PEAK WORKDIR [RUNS]
//   bench --windows TOOL EXE WORKDIR [RUNS]
//
// The second form times EXE, the tool for Windows, under wine beside TOOL,
// and wine's start alone (EXE's usage error), on a dense document, 1 GiB of
// long pages and the damaged file of headers 8 KiB apart.
//
// YARDSTICK walks a mapping and repairs with pwrite, or with --store by a
// store into a writable mapping; each of the tool's columns is compared with
// the faster of the two, run by run. PEAK is the shim that reports a
// command's peak memory. WORKDIR receives the generated documents, one row's
// at a time: up to 1 GiB of data, then the damaged files of 2 GiB, most of
// them holes but for the one of empty forms. The pages of its file system
// must be able to leave memory, as they do on a disk, not in a tmpfs.
#include "documents.h"
#include "tests/argv.h"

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

// Runs argv with stdout to /dev/null and no stdin; returns its wall time
// and checks its exit status. storage, where given, receives the bytes that
// argv and the children it waited for read from storage (the block input
// that wait4 reports is the read_bytes count of /proc/PID/io, in units of
// 512 bytes).
double time_run(const std::vector<std::string>& argv, int expected_status = 0, long long* storage = nullptr)
{
    std::vector<char*> args = exec_args(argv);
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

// The rows under wine; WINEPREFIX and a running wine server come from the
// caller.
int windows_rows(const std::string& tool, const std::string& exe, const std::string& workdir, int runs)
{
    const std::string wine = "/usr/bin/wine";
    struct Row {
        const char* name;
        std::string path;
        int status;
    };
    const Row rows[] = {
        {"10,000 pages of 870 B", write_document(workdir + "/pages.djvu", {"", 1, 10000, 271}).path, 0},
        {"1 GiB, 10,000 pages of 100 KB", write_document(workdir + "/long.djvu", {"", 1, 10000, 35781}).path, 0},
        {"damaged, 2^31 - 1 bytes, headers 8 KiB apart", workdir + "/damaged.djvu", 10},
    };
    write_damaged(rows[2].path, DamagedTail::spread_headers);
    std::printf("| document | Linux tool | tiltmend.exe under wine | wine's start (usage error) | exe less start | "
                "ratio to Linux |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        time_run({tool, row.path}, row.status);
        time_run({wine, exe, row.path}, row.status);
        std::vector<double> linux_tool, under_wine, start, ratio;
        for (int r = 0; r < runs; ++r) {
            linux_tool.push_back(time_run({tool, row.path}, row.status));
            under_wine.push_back(time_run({wine, exe, row.path}, row.status));
            start.push_back(time_run({wine, exe}, 10));
            ratio.push_back((under_wine.back() - start.back()) / linux_tool.back());
        }
        std::printf("| %s | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.2f |\n", row.name, median(linux_tool) * 1e3,
                    median(under_wine) * 1e3, median(start) * 1e3, (median(under_wine) - median(start)) * 1e3,
                    median(ratio));
        std::fflush(stdout);
        unlink(row.path.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--windows") == 0)
        return windows_rows(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 11);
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
        for (const Document& document : documents)
            unlink(document.path.c_str());
    }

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
