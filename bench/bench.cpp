// Times the tool against a minimal memory-mapped walk of the same documents
// and against cat, side by side and interleaved, and prints a table of
// medians, ratios, system calls per chunk and peak memory.
//
//   bench TOOL YARDSTICK PEAK WORKDIR [RUNS]
//
// PEAK is the shim that reports a command's peak memory.
//
// WORKDIR receives the generated documents (about 1.1 GB of apparent size,
// most of it holes).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct DocumentShape {
    const char* name;
    std::uint32_t pages;
    std::uint32_t chunks_per_page; // INFO included
    std::uint32_t body;            // bytes of each chunk but INFO
    bool sparse;                   // bodies left as holes
};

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

// Writes a bundled document: "AT&T", FORM:DJVM with a directory chunk, then
// one FORM:DJVU per page holding INFO and chunks_per_page - 1 bodies of odd
// or even size as given. Sparse documents write the headers only, so a
// gigabyte costs a few megabytes of disk. Also serves to put fresh zero
// flags back before a repairing run.
std::uint64_t write_document(const std::string& path, const DocumentShape& shape, unsigned char flags)
{
    const std::uint64_t page_data = 4 + 18 + std::uint64_t{shape.chunks_per_page - 1} * (8 + padded(shape.body));
    const std::uint64_t directory = 3 + 3 * std::uint64_t{shape.pages};
    const std::uint64_t document_data = 4 + 8 + padded(directory) + shape.pages * (8 + page_data);
    const std::uint64_t size = 4 + 8 + document_data;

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
        if (shape.sparse) {
            flush(padded(length));
        } else {
            out.resize(out.size() + padded(length), 0x55);
            if (length & 1)
                out.back() = 0;
            if (out.size() > (1 << 20))
                flush(0);
        }
    };
    out.insert(out.end(), {'A', 'T', '&', 'T'});
    put_header(out, "FORM", static_cast<std::uint32_t>(document_data));
    out.insert(out.end(), {'D', 'J', 'V', 'M'});
    put_header(out, "DIRM", static_cast<std::uint32_t>(directory));
    body(directory);
    static const char* const ids[] = {"Sjbz", "BG44", "TXTz", "FGbz", "ANTz"};
    for (std::uint32_t page = 0; page < shape.pages; ++page) {
        put_header(out, "FORM", static_cast<std::uint32_t>(page_data));
        out.insert(out.end(), {'D', 'J', 'V', 'U'});
        put_header(out, "INFO", 10);
        out.insert(out.end(), {0x09, 0xF6, 0x0C, 0xE4, 0x18, 0x00, 0x2C, 0x01, 0x16, flags});
        for (std::uint32_t c = 1; c < shape.chunks_per_page; ++c) {
            put_header(out, ids[c % 5], shape.body);
            body(shape.body);
        }
    }
    flush(0);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0)
        die(path);
    return std::uint64_t{shape.pages} * (shape.chunks_per_page + 1) + 3; // chunks and the marker
}

struct Run {
    double seconds;
};

// Runs argv with stdout to out (or /dev/null) and no stdin; returns its wall
// time.
Run time_run(const std::vector<std::string>& argv, const char* out = "/dev/null")
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s failed\n", argv[0].c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(stop - start).count()};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// System calls of one run of argv, counted by strace, or -1 without it.
long count_syscalls(const std::vector<std::string>& argv, const std::string& workdir)
{
    const std::string log = workdir + "/syscalls";
    std::vector<std::string> traced{"/usr/bin/strace", "-c", "-o", log};
    if (access(traced[0].c_str(), X_OK) != 0)
        return -1;
    traced.insert(traced.end(), argv.begin(), argv.end());
    time_run(traced);
    std::ifstream in(log);
    std::string line;
    long total = -1;
    // "% time, seconds, usecs/call, calls[, errors] total"
    while (std::getline(in, line))
        if (line.find("total") != std::string::npos) {
            double percent, seconds;
            long usecs, calls;
            if (std::sscanf(line.c_str(), "%lf %lf %ld %ld", &percent, &seconds, &usecs, &calls) == 4)
                total = calls;
        }
    return total;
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

    // 4 chunks a page, about 870 bytes a page; the last, 1 GiB in 10,000
    // pages of long bodies far apart.
    const DocumentShape shapes[] = {
        {"1 page", 1, 4, 271, false},
        {"100 pages", 100, 4, 271, false},
        {"10,000 pages", 10000, 4, 271, false},
        {"100,000 pages", 100000, 4, 271, false},
        {"1 GiB, 10,000 pages", 10000, 4, 35781, true},
    };

    std::printf("| document | chunks | tool, upright | yardstick, upright | ratio | tool, repairing | "
                "yardstick, repairing | ratio | cat | system calls (tool, yardstick) | per chunk | peak memory (tool) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const DocumentShape& shape : shapes) {
        const std::string upright = workdir + "/upright.djvu";
        const std::string zeroed = workdir + "/zeroed.djvu";
        const std::uint64_t chunks = write_document(upright, shape, 1);

        std::vector<double> tool_upright, yard_upright, tool_repair, yard_repair, cat, ratio_upright,
            ratio_repair;
        for (int warm = 0; warm < 2; ++warm) {
            time_run({tool, upright});
            time_run({yardstick, upright});
        }
        for (int r = 0; r < runs; ++r) {
            Run a = time_run({tool, upright});
            Run b = time_run({yardstick, upright});
            write_document(zeroed, shape, 0);
            Run c = time_run({tool, zeroed});
            write_document(zeroed, shape, 0);
            Run d = time_run({yardstick, zeroed});
            Run e = time_run({"/bin/cat", upright});
            tool_upright.push_back(a.seconds);
            yard_upright.push_back(b.seconds);
            tool_repair.push_back(c.seconds);
            yard_repair.push_back(d.seconds);
            cat.push_back(e.seconds);
            ratio_upright.push_back(a.seconds / b.seconds);
            ratio_repair.push_back(c.seconds / d.seconds);
        }
        // Peak memory through the small shim, on an upright and on a zeroed copy.
        long peak = 0;
        for (const std::string& file : {upright, zeroed}) {
            if (file == zeroed)
                write_document(zeroed, shape, 0);
            time_run({peak_shim, workdir + "/peak", tool, file});
            std::ifstream in(workdir + "/peak");
            long kib = 0;
            in >> kib;
            peak = std::max(peak, kib);
        }
        const long tool_calls = count_syscalls({tool, upright}, workdir);
        const long yard_calls = count_syscalls({yardstick, upright}, workdir);
        std::printf("| %s | %llu | %.2f ms | %.2f ms | %.2f | %.2f ms | %.2f ms | %.2f | %.2f ms | %ld, %ld | %.3f, %.3f | "
                    "%.1f MiB |\n",
                    shape.name, static_cast<unsigned long long>(chunks), median(tool_upright) * 1e3,
                    median(yard_upright) * 1e3, median(ratio_upright), median(tool_repair) * 1e3,
                    median(yard_repair) * 1e3, median(ratio_repair), median(cat) * 1e3, tool_calls, yard_calls,
                    static_cast<double>(tool_calls) / static_cast<double>(chunks),
                    static_cast<double>(yard_calls) / static_cast<double>(chunks), static_cast<double>(peak) / 1024);
        std::fflush(stdout);
        unlink(upright.c_str());
        unlink(zeroed.c_str());
    }
    return 0;
}
