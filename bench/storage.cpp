// Times checking from storage on devices of known speed: the tool, the tool
// without its read-ahead, and cat, each run after the documents were
// dropped from memory (and, in a limited class, after a pause that lets the
// throttle forget the run before), in an order that turns round by round,
// and prints a table per device class.
//
//   storage TOOL TOOL_WITHOUT_READ_AHEAD WORKDIR [RUNS [ROWS [CLASSES]]]
//   storage --check WORKDIR [COMMAND ...]
//   storage --repeat WORKDIR TOOL
//
// With ROWS only the rows whose names hold it, or one of its texts between
// "|", are timed (every document is still written, since rows share them);
// with CLASSES, only in the classes whose names hold it so.
//
// With --check it sets the device and the classes up, runs COMMAND (true by
// default) in each class, and takes them down again. With --repeat it runs
// TOOL twice over one document in each limited class and fails where the
// device read more than 1% more in one run than in the other. The tests run
// both.
//
// The documents live on an ext4 file system in an image on a loop device
// with direct I/O, so that reading them reaches the disk below, not the
// cache of the image's own file. Each class runs its commands in a cgroup
// whose block I/O controller limits their reads of that device as the
// class's device would, and sets the device's rotational flag as that
// device reports it: a rotating disk (200 reads/s, 160 MB/s, rotational),
// a SATA solid-state disk (20,000 reads/s, 500 MB/s, not rotational), the
// same in a memory cgroup of 8 MiB, and the device as it is, with the flag
// it reports. cgroup v1 (blkio, memory) and v2 (io.max, memory.max) both
// serve; where neither does, the limited classes are skipped and the table
// says why. Each row gives the requests and bytes the device read, beside
// the time, the CPU and the bytes the processes read. Mounts, the loop
// devices and the cgroups are taken down on every way out.
//
// The rows: the synthetic documents of the benchmark's hot table, twenty
// books read at once, a synthetic mixed book, books made by the DjVu
// encoders (cjb2 text pages, djvumake compound pages, c44 plates: a text
// book, one with a plate every twenty pages, an art book, a third of each),
// the 1 GiB document with a directory that lies, repairing rows, a row whose
// standard output goes to a reader that waits, the same document through
// overlayfs and a FUSE file system (bindfs) on the device as it is and on
// the solid-state disk (bindfs started in the class's cgroup), on btrfs on
// the solid-state disk, and documents of 200 MB over sshfs from an sshd of
// the benchmark's own on the loopback address, through a proxy that delays
// each way by 1 ms. Needs root, the DjVu tools (djvulibre-bin) and, for the
// FUSE, btrfs and sshfs rows, bindfs, btrfs-progs, sshfs and the OpenSSH
// server.
#include "documents.h"
#include "tests/argv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What the benchmark set up, taken down in reverse on every way out.
std::vector<std::string> take_down;

void run_take_down()
{
    for (auto step = take_down.rbegin(); step != take_down.rend(); ++step)
        if (std::system(step->c_str()) != 0)
            std::fprintf(stderr, "storage: could not undo: %s\n", step->c_str());
    take_down.clear();
}

// The commands being timed and their reader, stopped first on a signal:
// what they hold open would keep the device busy.
constexpr int most_at_once = 24;
volatile pid_t running[most_at_once + 1] = {};

void on_signal(int)
{
    for (pid_t pid : running)
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    std::exit(1);
}

void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        errno = 0;
        die(command);
    }
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    if (!out.flush())
        die(path);
}

// Seconds on the monotonic clock.
double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes all of count bytes to fd; false where it cannot.
bool write_all(int fd, const char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Forwards one connection accepted on listener to the loopback port to,
// each way holding every byte back delay seconds, as a network link's
// latency would: reads go on while earlier bytes wait, so only the latency
// changes, not what the link carries. Returns when either side closes.
void delay_connection(int listener, int to, double delay)
{
    const int near = accept(listener, nullptr, nullptr);
    const int far = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(to));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (near < 0 || far < 0 || connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return;
    const int one = 1;
    setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct Held {
        double due;
        std::string bytes;
    };
    // From near to far, and back.
    std::deque<Held> held[2];
    const int from[2] = {near, far};
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const double now = seconds_now();
        for (int way = 0; way < 2; ++way)
            for (; !held[way].empty() && held[way].front().due <= now; held[way].pop_front())
                if (!write_all(from[1 - way], held[way].front().bytes.data(), held[way].front().bytes.size()))
                    return;
        double next = -1;
        for (const auto& queue : held)
            if (!queue.empty() && (next < 0 || queue.front().due < next))
                next = queue.front().due;
        pollfd wanted[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
        const double wait = std::max(0.0, next - now);
        timespec until{static_cast<time_t>(wait), static_cast<long>((wait - std::floor(wait)) * 1e9)};
        if (ppoll(wanted, 2, next < 0 ? nullptr : &until, nullptr) < 0 && errno != EINTR)
            return;
        for (int way = 0; way < 2; ++way) {
            if (wanted[way].revents == 0)
                continue;
            const ssize_t n = read(from[way], buffer.data(), buffer.size());
            if (n <= 0)
                return;
            held[way].push_back({seconds_now() + delay, std::string(buffer.data(), static_cast<std::size_t>(n))});
        }
    }
}

// Serves dir at mount_point over sshfs, through an sshd of the
// benchmark's own on the loopback address and a proxy that delays each way
// by delay seconds, as a remote archive's link would. Returns why not, or
// empty where it is mounted.
std::string mount_remote(const std::string& workdir, const std::string& dir, const std::string& mount_point,
                         double delay)
{
    for (const char* program : {"/usr/sbin/sshd", "/usr/bin/sshfs", "/usr/bin/ssh-keygen"})
        if (access(program, X_OK) != 0)
            return std::string(program) + " is not installed";
    // Keys left by an earlier run in the same work directory are made anew:
    // ssh-keygen would ask whether to overwrite them, and end.
    const std::string keys = workdir + "/ssh";
    shell("mkdir -p /run/sshd " + keys + " && rm -f " + keys + "/host " + keys + "/host.pub " + keys + "/client " +
          keys + "/client.pub && ssh-keygen -q -t ed25519 -N '' -f " + keys +
          "/host && ssh-keygen -q -t ed25519 -N '' -f " + keys + "/client && cp " + keys + "/client.pub " + keys +
          "/authorized");
    int port = 0;
    for (int tried : {22522, 22622, 22722, 22822, 22922}) {
        write_text(keys + "/config", "Port " + std::to_string(tried) +
                                         "\nListenAddress 127.0.0.1\nHostKey " + keys + "/host\nAuthorizedKeysFile " +
                                         keys + "/authorized\nPidFile " + keys +
                                         "/pid\nStrictModes no\nPasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\nUsePAM no\n"
                                         "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n");
        if (std::system(("/usr/sbin/sshd -f " + keys + "/config -E " + keys + "/log").c_str()) == 0) {
            port = tried;
            break;
        }
    }
    if (port == 0)
        return "sshd could not listen on the loopback address";
    take_down.push_back("kill $(cat " + keys + "/pid)");

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die("the proxy's socket");
    const pid_t proxy = fork();
    if (proxy == 0) {
        // The proxy undoes nothing of the benchmark's on a signal.
        for (int signal_number : {SIGHUP, SIGINT, SIGTERM})
            std::signal(signal_number, SIG_DFL);
        delay_connection(listener, port, delay);
        _exit(0);
    }
    close(listener);
    if (proxy < 0)
        die("fork");
    take_down.push_back("kill " + std::to_string(proxy));
    shell("sshfs -o port=" + std::to_string(ntohs(address.sin_port)) + ",IdentityFile=" + keys +
          "/client,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes root@127.0.0.1:" + dir + " " +
          mount_point);
    take_down.push_back("umount -l " + mount_point);
    return "";
}

// A device class: its name, its bit among a row's classes, its limits
// (none for the device as it is), the rotational flag it gives the
// benchmark's loop devices (-1: what they report), the memory its runs may
// use (0: no limit), and the cgroup files its runs go into.
struct DeviceClass {
    const char* name;
    unsigned bit;
    long reads_per_second;
    long bytes_per_second;
    int rotational;
    long memory_limit;
    std::vector<std::string> procs;
    std::string skipped; // why the class is not measured, or empty
};

// The benchmark's loop devices (loopN), the MAJ:MIN of each, and the
// rotational flag each reported when it was set up.
struct LoopDevice {
    std::string name, numbers;
    std::string reported;
};
std::vector<LoopDevice> loop_devices;

// Sets the loop devices' rotational flag as the class says.
void enter_class(const DeviceClass& device_class)
{
    for (const LoopDevice& device : loop_devices)
        write_text("/sys/block/" + device.name + "/queue/rotational",
                   device_class.rotational < 0 ? device.reported : std::to_string(device_class.rotational));
}

// What the loop devices have read so far: requests and sectors, from
// their stat files.
struct DeviceCount {
    double requests = 0, sectors = 0;
};

DeviceCount device_count()
{
    DeviceCount count;
    for (const LoopDevice& device : loop_devices) {
        std::ifstream stat("/sys/block/" + device.name + "/stat");
        double reads = 0, merged = 0, sectors = 0;
        stat >> reads >> merged >> sectors;
        count.requests += reads;
        count.sectors += sectors;
    }
    return count;
}

// Makes a cgroup for the class, limited as it says on every loop device,
// in whichever version of the controllers the machine has.
void limit(DeviceClass& device_class)
{
    if (device_class.reads_per_second == 0)
        return;
    const std::string name = std::string("tiltmend-bench-") + std::to_string(getpid()) + "-" +
                             std::to_string(device_class.bit);
    const std::string v1 = "/sys/fs/cgroup/blkio";
    std::string v2;
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        std::ifstream controllers(std::string(root) + "/cgroup.controllers");
        std::string line;
        if (std::getline(controllers, line) && (" " + line + " ").find(" io ") != std::string::npos) {
            v2 = root;
            break;
        }
    }
    auto make_group = [&](const std::string& group) {
        if (mkdir(group.c_str(), 0755) != 0)
            die(group);
        take_down.push_back("rmdir " + group);
        device_class.procs.push_back(group + "/cgroup.procs");
    };
    const std::string reads = std::to_string(device_class.reads_per_second);
    const std::string bytes = std::to_string(device_class.bytes_per_second);
    const std::string memory = std::to_string(device_class.memory_limit);
    if (access((v1 + "/blkio.throttle.read_iops_device").c_str(), F_OK) == 0) {
        make_group(v1 + "/" + name);
        for (const LoopDevice& device : loop_devices) {
            write_text(v1 + "/" + name + "/blkio.throttle.read_iops_device", device.numbers + " " + reads);
            write_text(v1 + "/" + name + "/blkio.throttle.read_bps_device", device.numbers + " " + bytes);
        }
        if (device_class.memory_limit > 0) {
            const std::string group = "/sys/fs/cgroup/memory/" + name;
            make_group(group);
            write_text(group + "/memory.limit_in_bytes", memory);
        }
    } else if (!v2.empty()) {
        write_text(v2 + "/cgroup.subtree_control", device_class.memory_limit > 0 ? "+io +memory" : "+io");
        const std::string group = v2 + "/" + name;
        make_group(group);
        for (const LoopDevice& device : loop_devices)
            write_text(group + "/io.max", device.numbers + " riops=" + reads + " rbps=" + bytes);
        if (device_class.memory_limit > 0)
            write_text(group + "/memory.max", memory);
    } else {
        device_class.skipped = "neither cgroup v1's blkio nor v2's io controller is available";
    }
}

// What one run cost: the time, the CPU, the context switches and the
// bytes read from storage of all its processes, and the requests and
// sectors the loop devices read meanwhile.
struct Cost {
    double seconds = 0, cpu = 0, switches = 0, storage = 0, requests = 0, sectors = 0;
};

// Runs every command of commands at once in the class's cgroup with stdout
// to /dev/null, or into a pipe read by a reader that first waits
// waiting_reader seconds; checks that each exits with 0.
Cost run_in(const DeviceClass& device_class, const std::vector<std::vector<std::string>>& commands,
            int waiting_reader = 0)
{
    if (commands.size() > static_cast<std::size_t>(most_at_once))
        die("too many commands at once");
    int pipe_ends[2] = {-1, -1};
    pid_t reader = -1;
    if (waiting_reader > 0) {
        if (pipe(pipe_ends) != 0)
            die("pipe");
        reader = fork();
        running[most_at_once] = reader;
        if (reader == 0) {
            close(pipe_ends[1]);
            sleep(static_cast<unsigned>(waiting_reader));
            char buffer[65536];
            while (read(pipe_ends[0], buffer, sizeof buffer) > 0) {
            }
            _exit(0);
        }
    }
    const DeviceCount before = device_count();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::vector<char*> args = exec_args(commands[i]);
        const pid_t child = fork();
        running[i] = child;
        if (child == 0) {
            for (const std::string& procs : device_class.procs) {
                const int fd = open(procs.c_str(), O_WRONLY);
                if (fd < 0 || write(fd, "0\n", 2) != 2)
                    _exit(126);
                close(fd);
            }
            const int out = waiting_reader > 0 ? pipe_ends[1] : open("/dev/null", O_WRONLY);
            const int none = open("/dev/null", O_RDWR);
            if (out < 0 || none < 0 || dup2(none, 0) < 0 || dup2(out, 1) < 0 || dup2(none, 2) < 0)
                _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        if (child < 0)
            die("fork");
    }
    if (waiting_reader > 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
    }
    Cost cost;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        int status;
        struct rusage usage;
        if (wait4(running[i], &status, 0, &usage) != running[i])
            die("wait4");
        running[i] = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "storage: %s ended with status %d\n", commands[i][0].c_str(), status);
            std::exit(1);
        }
        cost.cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        cost.switches += static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
        cost.storage += static_cast<double>(usage.ru_inblock) * 512;
    }
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const DeviceCount after = device_count();
    cost.requests = after.requests - before.requests;
    cost.sectors = after.sectors - before.sectors;
    if (reader > 0)
        waitpid(reader, nullptr, 0);
    running[most_at_once] = 0;
    return cost;
}

// The classes a row runs in, as bits.
enum : unsigned {
    rotating = 1,
    solid_state = 2,
    as_it_is = 4,
    small_memory = 8,
    every_class = rotating | solid_state | as_it_is
};

// Whether the tool only checks the documents or repairs them (their flags
// set to 0 before each run of the tool, 1 after).
enum class Mode { checking, repairing };

// A row: its documents, its mode, the seconds the reader of its output
// waits (0: output to /dev/null), the classes it runs in, the files below
// its documents that must leave memory too (a FUSE file system's own), and
// whether each document has a process of its own, all at once.
struct Row {
    std::string name;
    std::vector<Document> documents;
    Mode mode = Mode::checking;
    int waiting_reader = 0;
    unsigned classes = every_class;
    std::vector<Document> below = {};
    bool at_once = false;
};

// Longer than the block throttle keeps a group's slice after its last
// request (100 ms).
constexpr useconds_t throttle_slice_us = 300000;

// Rows whose walk without read-ahead would take minutes on a rotating disk
// (a read at a time for every header of 1 GiB) are not timed without it
// there.
constexpr double unhelped_on_rotating_disk = 600.0 * 1024 * 1024;

std::string milliseconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10 ? "%.1f ms" : "%.0f ms", seconds * 1e3);
    return text;
}

// The head of a table of rows, in the columns time_row prints.
void print_table_head()
{
    std::printf("| from storage | tool | without read-ahead | cat | tool / cat | without / cat | "
                "CPU: tool, without, cat | device requests: tool, without, cat | "
                "device reads: tool, without, cat | tool's reads, least to most |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
}

// The commands of a run: one over all the documents, or one per document
// where they run at once.
std::vector<std::vector<std::string>> commands_of(const std::string& program, const Row& row)
{
    if (!row.at_once)
        return {command({program}, row.documents)};
    std::vector<std::vector<std::string>> commands;
    for (const Document& document : row.documents)
        commands.push_back(command({program}, {document}));
    return commands;
}

// The row timed in the class: the tool, the tool without read-ahead and
// cat, each after the documents were evicted, rounds turning their order.
void time_row(const DeviceClass& device_class, const Row& row, const std::string& tool, const std::string& alone,
              int runs)
{
    const std::vector<std::vector<std::string>> commands[3] = {commands_of(tool, row), commands_of(alone, row),
                                                               commands_of("/bin/cat", row)};
    std::vector<double> seconds[3], cpu[3], requests[3], sectors[3], ratio[2];
    double bytes = 0;
    for (const Document& document : row.documents) {
        struct stat st;
        if (stat(document.path.c_str(), &st) == 0)
            bytes += static_cast<double>(st.st_size);
    }
    const bool unhelped = device_class.bit != rotating || bytes < unhelped_on_rotating_disk;
    const bool repairing = row.mode == Mode::repairing;
    for (int r = 0; r < runs; ++r) {
        double round[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const int c = (r + k) % 3;
            if (c == 1 && !unhelped)
                continue;
            if (repairing && c < 2)
                set_flags(row.documents, 0);
            // A page another process touched meanwhile may stay once: a
            // second eviction takes it.
            if (evict(row.documents) + evict(row.below) != 0 && evict(row.documents) + evict(row.below) != 0) {
                errno = 0;
                die("pages of " + row.name + " stayed in memory");
            }
            // The block throttle keeps a group's slice a while past its
            // last request, and a run started within it would pay what the
            // run before it used beyond the limit.
            if (device_class.reads_per_second > 0)
                usleep(throttle_slice_us);
            const Cost cost = run_in(device_class, commands[c], c < 2 ? row.waiting_reader : 0);
            if (repairing && c < 2)
                set_flags(row.documents, 1);
            round[c] = cost.seconds;
            seconds[c].push_back(cost.seconds);
            cpu[c].push_back(cost.cpu);
            requests[c].push_back(cost.requests);
            sectors[c].push_back(cost.sectors);
        }
        ratio[0].push_back(round[0] / round[2]);
        ratio[1].push_back(round[1] / round[2]);
    }
    auto or_none = [&](const std::string& text) { return unhelped ? text : std::string("not measured"); };
    auto fixed = [](const char* format, double value) {
        char text[32];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    auto read = [&](int c) { return mib(static_cast<long long>(median(sectors[c]) * 512)); };
    const auto [least, most] = std::minmax_element(sectors[0].begin(), sectors[0].end());
    std::printf("| %s | %s | %s | %s | %.2f | %s | %s, %s, %s | %.0f, %s, %.0f | %s, %s, %s | %s to %s |\n",
                row.name.c_str(), milliseconds(median(seconds[0])).c_str(),
                or_none(milliseconds(median(seconds[1]))).c_str(), milliseconds(median(seconds[2])).c_str(),
                median(ratio[0]), or_none(fixed("%.2f", median(ratio[1]))).c_str(),
                milliseconds(median(cpu[0])).c_str(), or_none(milliseconds(median(cpu[1]))).c_str(),
                milliseconds(median(cpu[2])).c_str(), median(requests[0]),
                or_none(fixed("%.0f", median(requests[1]))).c_str(), median(requests[2]), read(0).c_str(),
                or_none(read(1)).c_str(), read(2).c_str(), mib(static_cast<long long>(*least * 512)).c_str(),
                mib(static_cast<long long>(*most * 512)).c_str());
    std::fflush(stdout);
}

// The places of every page-information flags byte of a bundled document
// the encoders wrote: its pages' forms, each with INFO first.
std::vector<off_t> flags_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto be32 = [&](std::size_t at) {
        return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
               bytes[at + 3];
    };
    std::vector<off_t> flags;
    // "AT&T", then FORM:DJVM's header and type, then its chunks.
    for (std::size_t at = 16; at + 8 <= bytes.size();) {
        const std::uint32_t length = be32(at + 4);
        if (std::memcmp(&bytes[at], "FORM", 4) == 0 && std::memcmp(&bytes[at + 8], "DJVU", 4) == 0 &&
            std::memcmp(&bytes[at + 12], "INFO", 4) == 0)
            flags.push_back(static_cast<off_t>(at + 20 + 9));
        at += 8 + length + (length & 1);
    }
    return flags;
}

// Images for the encoders. A text page: lines of glyphs from a small set,
// as a scanned page of print has them; lines sets how full it is.
void write_text_page(const std::string& path, int lines, std::mt19937& random)
{
    const int width = 2480, height = 3508, glyph_width = 14, glyph_height = 20;
    std::vector<std::vector<unsigned char>> glyphs(70, std::vector<unsigned char>(glyph_width * glyph_height));
    for (auto& glyph : glyphs)
        for (int y = 2; y < glyph_height - 2; ++y)
            for (int x = 1; x < glyph_width - 2; ++x)
                glyph[y * glyph_width + x] = random() % 3 == 0;
    std::vector<unsigned char> page(static_cast<std::size_t>(width) * height);
    for (int line = 0; line < lines && 200 + line * 44 + glyph_height < height - 200; ++line)
        for (int x = 200; x < width - 200 - glyph_width; x += glyph_width) {
            if (random() % 7 == 0)
                continue;
            const auto& glyph = glyphs[random() % glyphs.size()];
            for (int y = 0; y < glyph_height; ++y)
                for (int i = 0; i < glyph_width; ++i)
                    page[(200 + line * 44 + y) * width + x + i] = glyph[y * glyph_width + i];
        }
    std::ofstream out(path, std::ios::binary);
    out << "P4\n" << width << " " << height << "\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 8) {
            unsigned char byte = 0;
            for (int i = 0; i < 8; ++i)
                byte |= static_cast<unsigned char>((x + i < width && page[y * width + x + i]) << (7 - i));
            out.put(static_cast<char>(byte));
        }
}

// A plate: waves of colour with grain, which the wavelet coder keeps.
void write_plate(const std::string& path, std::mt19937& random)
{
    const int width = 2480, height = 3508;
    double wave[6];
    for (double& w : wave)
        w = static_cast<double>(random() % 1000) / 1000 * 0.02 + 0.002;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = 128 + 60 * std::sin(x * wave[c] + y * wave[c + 3]) +
                                 40 * std::sin((x + y) * wave[(c + 1) % 6] * 1.7) + static_cast<int>(random() % 64) - 32;
                out.put(static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v)));
            }
}

// Pages made once by the encoders: text pages of 15 to 60 KB, compound
// pages (text over a background) of 50 to 150 KB and plates of 150 to
// 550 KB, a few of each, which the books repeat.
struct Pages {
    std::vector<std::string> text, compound, plates;
};

Pages make_pages(const std::string& dir)
{
    std::mt19937 random(7);
    Pages pages;
    const std::string tmp = dir + "/image";
    for (int i = 0; i < 4; ++i) {
        write_text_page(tmp + ".pbm", 6 + 7 * i, random);
        pages.text.push_back(dir + "/text" + std::to_string(i) + ".djvu");
        shell("cjb2 " + tmp + ".pbm " + pages.text.back());
    }
    for (int i = 0; i < 4; ++i) {
        write_plate(tmp + ".ppm", random);
        const long size = 150000 + 100000 * i;
        pages.plates.push_back(dir + "/plate" + std::to_string(i) + ".djvu");
        shell("c44 -size " + std::to_string(size / 4) + "," + std::to_string(size / 2) + "," + std::to_string(size) +
              " " + tmp + ".ppm " + pages.plates.back());
        pages.compound.push_back(dir + "/compound" + std::to_string(i) + ".djvu");
        shell("djvumake " + pages.compound.back() + " INFO=2480,3508 Sjbz=" + pages.text[i] + " PPM=" + tmp + ".ppm");
    }
    return pages;
}

// A book of the pages that kind_of gives for each page number, bundled by
// djvm as a scanning program's output is.
Document make_book(const std::string& path, int count, const std::function<const std::string&(int)>& kind_of)
{
    const std::string dir = path + ".pages";
    shell("mkdir -p " + dir);
    std::string list;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/p%05d.djvu", i);
        if (link(kind_of(i).c_str(), (dir + name).c_str()) != 0)
            die(dir + name);
    }
    shell("cd " + dir + " && djvm -c " + path + " p*.djvu && cd / && rm -rf " + dir);
    return {path, flags_of(path)};
}

// A synthetic book of pages of random bodies: text pages of 15 to 60 KB
// (INFO, one body), compound ones of 40 to 150 KB (INFO and four bodies)
// and plates of 150 to 600 KB (INFO and three), with a true directory.
Document write_mixed(const std::string& path, int count)
{
    std::mt19937 random(11);
    std::vector<std::vector<std::uint32_t>> pages;
    for (int i = 0; i < count; ++i) {
        const unsigned kind = random() % 10;
        auto between = [&](std::uint32_t low, std::uint32_t high) {
            return static_cast<std::uint32_t>(low + random() % (high - low));
        };
        if (kind < 6)
            pages.push_back({between(15000, 60000)});
        else if (kind < 9) {
            const std::uint32_t total = between(40000, 150000);
            pages.push_back({total / 2, total / 8, total / 4, total / 8});
        } else {
            const std::uint32_t total = between(150000, 600000);
            pages.push_back({total / 4, total / 4, total / 2});
        }
    }
    std::vector<unsigned char> out;
    std::vector<std::uint64_t> starts;
    std::uint64_t directory = 3 + 4 * pages.size();
    std::uint64_t at = 4 + 12 + 8 + padded(directory);
    for (const auto& bodies : pages) {
        starts.push_back(at);
        std::uint64_t length = 4 + 18;
        for (std::uint32_t body : bodies)
            length += 8 + padded(body);
        at += 8 + length;
    }
    Document document{path, {}};
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path);
    auto flush = [&] {
        if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            die(path);
        out.clear();
    };
    out.insert(out.end(), {'A', 'T', '&', 'T'});
    put_header(out, "FORM", static_cast<std::uint32_t>(at - 12));
    out.insert(out.end(), {'D', 'J', 'V', 'M'});
    put_header(out, "DIRM", static_cast<std::uint32_t>(directory));
    out.insert(out.end(), {0x81, static_cast<unsigned char>(pages.size() >> 8), static_cast<unsigned char>(pages.size())});
    for (std::uint64_t start : starts)
        put_be32(out, static_cast<std::uint32_t>(start));
    if (directory & 1)
        out.push_back(0);
    static const char* const ids[] = {"Sjbz", "FG44", "BG44", "BG44"};
    std::uint64_t written = 0;
    for (const auto& bodies : pages) {
        std::uint64_t length = 4 + 18;
        for (std::uint32_t body : bodies)
            length += 8 + padded(body);
        document.flags.push_back(static_cast<off_t>(written + put_page_start(out, static_cast<std::uint32_t>(length))));
        for (std::size_t c = 0; c < bodies.size(); ++c) {
            put_header(out, ids[c], bodies[c]);
            for (std::uint32_t b = 0; b < padded(bodies[c]); ++b)
                out.push_back(static_cast<unsigned char>(random()));
        }
        written += out.size();
        flush();
    }
    if (close(fd) != 0)
        die(path);
    return document;
}

// A copy of the document whose directory gives every page's offset as
// lie(index, count, file size, first page's true offset) would have it.
Document with_lying_directory(const Document& original, const std::string& path,
                              std::uint32_t (*lie)(std::uint32_t index, std::uint32_t count, std::uint32_t size,
                                                   std::uint32_t first))
{
    shell("cp " + original.path + " " + path);
    const int fd = open(path.c_str(), O_RDWR);
    unsigned char head[7];
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || pread(fd, head, 7, 4 + 12 + 8) != 7)
        die(path);
    const std::uint32_t count = std::uint32_t{head[1]} << 8 | head[2];
    const std::uint32_t first =
        std::uint32_t{head[3]} << 24 | std::uint32_t{head[4]} << 16 | std::uint32_t{head[5]} << 8 | head[6];
    std::vector<unsigned char> entries;
    for (std::uint32_t i = 0; i < count; ++i)
        put_be32(entries, lie(i, count, static_cast<std::uint32_t>(st.st_size), first));
    if (pwrite(fd, entries.data(), entries.size(), 4 + 12 + 8 + 3) != static_cast<ssize_t>(entries.size()) ||
        close(fd) != 0)
        die(path);
    return {path, original.flags};
}

// Sets up an image of size bytes on a loop device with direct I/O, so that
// reading it reaches the disk below, not the cache of the image's own file;
// makes a file system on it with mkfs and mounts it at dir.
void set_up_device(const std::string& image, const std::string& size, const std::string& mkfs, const std::string& dir)
{
    shell("truncate -s " + size + " " + image + " && " + mkfs + " " + image + " > /dev/null");
    take_down.push_back("rm -f " + image);
    shell("losetup -f --show --direct-io=on " + image + " > " + image + ".loop");
    take_down.push_back("rm -f " + image + ".loop");
    std::ifstream loop_file(image + ".loop");
    std::string loop;
    std::getline(loop_file, loop);
    take_down.push_back("losetup -d " + loop);
    struct stat device;
    if (stat(loop.c_str(), &device) != 0)
        die(loop);
    LoopDevice found{loop.substr(loop.rfind('/') + 1),
                     std::to_string(major(device.st_rdev)) + ":" + std::to_string(minor(device.st_rdev)), ""};
    std::ifstream flag("/sys/block/" + found.name + "/queue/rotational");
    std::getline(flag, found.reported);
    // Undone before the device goes: the next user of the device finds the
    // flag as it was.
    take_down.push_back("echo " + found.reported + " > /sys/block/" + found.name + "/queue/rotational");
    loop_devices.push_back(found);
    shell("mkdir -p " + dir + " && mount " + loop + " " + dir);
    // Lazily: a file the benchmark was writing when a signal came is still
    // open; the loop device then goes when the process does.
    take_down.push_back("umount -l " + dir);
}

} // namespace

int main(int argc, char** argv)
{
    const bool check = argc >= 3 && std::strcmp(argv[1], "--check") == 0;
    const bool repeat = argc == 4 && std::strcmp(argv[1], "--repeat") == 0;
    if (argc < 4 && !check) {
        std::fprintf(stderr, "usage: storage TOOL TOOL_WITHOUT_READ_AHEAD WORKDIR [RUNS [ROWS [CLASSES]]]\n"
                             "       storage --check WORKDIR [COMMAND ...]\n"
                             "       storage --repeat WORKDIR TOOL\n");
        return 2;
    }
    const bool timing = !check && !repeat;
    const std::string tool = timing ? argv[1] : repeat ? argv[3] : "";
    const std::string alone = timing ? argv[2] : "";
    const std::string workdir = argv[timing ? 3 : 2];
    const int runs = timing && argc > 4 ? std::atoi(argv[4]) : 5;
    const std::string only = timing && argc > 5 ? argv[5] : "";
    const std::string only_classes = timing && argc > 6 ? argv[6] : "";
    // Whether name holds one of the texts between "|" in asked.
    auto named = [](const std::string& name, const std::string& asked) {
        for (std::size_t from = 0, to; from <= asked.size(); from = to + 1) {
            to = std::min(asked.find('|', from), asked.size());
            if (name.find(asked.substr(from, to - from)) != std::string::npos)
                return true;
        }
        return false;
    };
    auto time_if_asked = [&](const DeviceClass& device_class, const Row& row) {
        if ((row.classes & device_class.bit) && named(row.name, only) && named(device_class.name, only_classes))
            time_row(device_class, row, tool, alone, runs);
    };
    if (geteuid() != 0) {
        std::printf("(the tables from storage need root: a loop device, a mount and cgroups)\n");
        return 0;
    }
    std::atexit(run_take_down);
    for (int signal_number : {SIGHUP, SIGINT, SIGTERM})
        std::signal(signal_number, on_signal);

    // The devices: ext4 on an image that holds every row's documents, and
    // btrfs, whose files have an anonymous device, for a few rows.
    const std::string disk = workdir + "/disk";
    set_up_device(workdir + "/storage.img", timing ? "12G" : "256M", "mkfs.ext4 -q -F", disk);
    const std::string btrfs = workdir + "/btrfs";
    const bool btrfs_rows = timing && std::system("command -v mkfs.btrfs > /dev/null") == 0;
    if (btrfs_rows)
        set_up_device(workdir + "/btrfs.img", "3G", "mkfs.btrfs -q -f", btrfs);

    DeviceClass classes[] = {
        {"rotating disk (200 reads/s, 160 MB/s; rotational)", rotating, 200, 160000000, 1, 0, {}, ""},
        {"solid-state disk (20,000 reads/s, 500 MB/s; not rotational)", solid_state, 20000, 500000000, 0, 0, {}, ""},
        {"solid-state disk in a memory cgroup of 8 MiB", small_memory, 20000, 500000000, 0, 8 << 20, {}, ""},
        {"the device as it is (its own rotational flag)", as_it_is, 0, 0, -1, 0, {}, ""},
    };
    for (DeviceClass& device_class : classes)
        limit(device_class);
    if (check) {
        for (const DeviceClass& device_class : classes) {
            if (device_class.skipped.empty())
                run_in(device_class, {argc > 3 ? std::vector<std::string>(argv + 3, argv + argc)
                                               : std::vector<std::string>{"/bin/true"}});
            std::printf("%s: %s\n", device_class.name, device_class.skipped.empty() ? "set up" : device_class.skipped.c_str());
        }
        return 0;
    }
    if (repeat) {
        // One row twice in each limited class: the tool's reads from the
        // device must repeat within 1%.
        const Document document =
            write_document(disk + "/repeat.djvu", {"600 pages of 100 KB", 1, 600, 35781});
        shell("sync");
        int status = 0;
        for (const DeviceClass& device_class : classes) {
            if (device_class.bit == as_it_is || device_class.bit == small_memory)
                continue;
            if (!device_class.skipped.empty()) {
                std::printf("%s: skipped: %s\n", device_class.name, device_class.skipped.c_str());
                continue;
            }
            enter_class(device_class);
            double sectors[2];
            for (double& read : sectors) {
                if (evict({document}) != 0)
                    die("pages of the document stayed in memory");
                usleep(throttle_slice_us);
                read = run_in(device_class, {command({tool}, {document})}).sectors;
            }
            const bool same = std::fabs(sectors[1] - sectors[0]) <= sectors[0] / 100;
            std::printf("%s: %s and %s read%s\n", device_class.name, mib(static_cast<long long>(sectors[0] * 512)).c_str(),
                        mib(static_cast<long long>(sectors[1] * 512)).c_str(), same ? "" : ": more than 1% apart");
            status |= same ? 0 : 1;
        }
        return status;
    }

    // The documents, all written before any row is timed.
    std::vector<Row> rows;
    const DocumentShape shapes[] = {
        {"10,000 pages of 870 B", 1, 10000, 271},          {"10,000 pages of 10 KB", 1, 10000, 3395},
        {"10,000 pages of 40 KB", 1, 10000, 13635},        {"100,000 pages of 870 B", 1, 100000, 271},
        {"1 GiB, 10,000 pages of 100 KB", 1, 10000, 35781}, {"2,000 files of 20 pages of 10 KB", 2000, 20, 3395},
        {"20 books of 500 pages of 100 KB, at once", 20, 500, 35781},
    };
    for (const DocumentShape& shape : shapes) {
        const std::string dir = disk + "/shape" + std::to_string(rows.size());
        shell("mkdir -p " + dir);
        std::vector<Document> documents;
        for (std::uint32_t f = 0; f < shape.files; ++f)
            documents.push_back(write_document(dir + "/doc" + std::to_string(f) + ".djvu", shape));
        rows.push_back({.name = shape.name, .documents = documents});
    }
    // What a small memory limit does to the longer pages.
    rows[2].classes |= small_memory;
    rows[4].classes |= small_memory;
    // Twenty runs at once, as a parallel run over an archive makes them.
    rows[6].classes = solid_state | as_it_is;
    rows[6].at_once = true;
    const Document& long_pages = rows[4].documents[0];
    rows.push_back({.name = "1 GiB of 100 KB pages, repairing", .documents = {long_pages}, .mode = Mode::repairing});
    rows.push_back({.name = "1 GiB of 100 KB pages, directory past the end",
                    .documents = {with_lying_directory(long_pages, disk + "/past.djvu",
                                                       [](std::uint32_t i, std::uint32_t, std::uint32_t size,
                                                          std::uint32_t) { return size + i; })},
                    .classes = solid_state | as_it_is});
    rows.push_back({.name = "1 GiB of 100 KB pages, directory reversed",
                    .documents = {with_lying_directory(long_pages, disk + "/reversed.djvu",
                                                       [](std::uint32_t i, std::uint32_t count, std::uint32_t size,
                                                          std::uint32_t) {
                                                           return static_cast<std::uint32_t>(
                                                               size - (static_cast<std::uint64_t>(size) / count) * (i + 1));
                                                       })},
                    .classes = solid_state | as_it_is});
    rows.push_back({.name = "1 GiB of 100 KB pages, every entry the first page's",
                    .documents = {with_lying_directory(long_pages, disk + "/repeated.djvu",
                                                       [](std::uint32_t, std::uint32_t, std::uint32_t,
                                                          std::uint32_t first) { return first; })},
                    .classes = solid_state | as_it_is});
    rows.push_back({.name = "10,000 pages of 40 KB, repairing into a reader that waits 2 s",
                    .documents = rows[2].documents,
                    .mode = Mode::repairing,
                    .waiting_reader = 2,
                    .classes = as_it_is});

    const Document mixed = write_mixed(disk + "/mixed.djvu", 6800);
    rows.push_back({.name = "synthetic mixed book, 6,800 pages", .documents = {mixed}, .classes = every_class | small_memory});
    rows.push_back({.name = "synthetic mixed book, repairing", .documents = {mixed}, .mode = Mode::repairing});

    const std::string pages_dir = disk + "/pages";
    shell("mkdir -p " + pages_dir);
    const Pages pages = make_pages(pages_dir);
    auto cycle = [](const std::vector<std::string>& kind, int i) -> const std::string& {
        return kind[static_cast<std::size_t>(i) % kind.size()];
    };
    const Document text_book = make_book(disk + "/text-book.djvu", 8000, [&](int i) -> const std::string& {
        return cycle(pages.text, i);
    });
    const Document plated_book = make_book(disk + "/plated-book.djvu", 6000, [&](int i) -> const std::string& {
        return i % 20 == 19 ? cycle(pages.plates, i / 20) : cycle(pages.text, i);
    });
    const Document art_book = make_book(disk + "/art-book.djvu", 900, [&](int i) -> const std::string& {
        return cycle(pages.plates, i);
    });
    const Document thirds = make_book(disk + "/thirds.djvu", 2700, [&](int i) -> const std::string& {
        return cycle(i % 3 == 0 ? pages.text : i % 3 == 1 ? pages.compound : pages.plates, i / 3);
    });
    for (const auto& [name, book] : {std::pair<const char*, const Document&>{"text book, 8,000 pages", text_book},
                                     {"text book with a plate every 20 pages, 6,000 pages", plated_book},
                                     {"art book, 900 plates", art_book},
                                     {"a third each of text, compound and plates, 2,700 pages", thirds}}) {
        rows.push_back({.name = name, .documents = {book}});
        rows.push_back({.name = std::string(name) + ", repairing", .documents = {book}, .mode = Mode::repairing});
    }
    shell("sync");

    for (const DeviceClass& device_class : classes) {
        std::printf("\n%s\n\n", device_class.name);
        if (!device_class.skipped.empty()) {
            std::printf("(skipped: %s)\n", device_class.skipped.c_str());
            continue;
        }
        enter_class(device_class);
        print_table_head();
        for (const Row& row : rows)
            time_if_asked(device_class, row);
    }

    // The same documents through overlayfs (as in a container, the file in
    // the upper layer), through FUSE and on btrfs.
    const DeviceClass& plain = classes[3];
    const DeviceClass& limited = classes[1];
    enter_class(plain);
    std::printf("\nother file systems on the device as it is\n\n");
    print_table_head();
    const std::string layers = disk + "/layers";
    shell("mkdir -p " + layers + "/lower " + layers + "/upper " + layers + "/work " + layers + "/merged && ln " +
          long_pages.path + " " + layers + "/upper/long.djvu && ln " + mixed.path + " " + layers + "/upper/mixed.djvu");
    shell("mount -t overlay overlay -o lowerdir=" + layers + "/lower,upperdir=" + layers + "/upper,workdir=" + layers +
          "/work " + layers + "/merged");
    take_down.push_back("umount -l " + layers + "/merged");
    // The rows of a file system whose copies of the long document and the
    // mixed book are in folder, timed in the class.
    auto time_file_system = [&](const DeviceClass& device_class, const std::string& name, const std::string& folder,
                                bool below) {
        const Document long_copy{folder + "/long.djvu", {}}, mixed_copy{folder + "/mixed.djvu", {}};
        time_if_asked(device_class, {.name = name + ", 1 GiB of 100 KB pages",
                                     .documents = {long_copy},
                                     .below = below ? std::vector<Document>{long_pages} : std::vector<Document>{}});
        time_if_asked(device_class, {.name = name + ", synthetic mixed book",
                                     .documents = {mixed_copy},
                                     .below = below ? std::vector<Document>{mixed} : std::vector<Document>{}});
    };
    time_file_system(plain, "overlayfs", layers + "/merged", false);
    const bool fuse_rows = access("/usr/bin/bindfs", X_OK) == 0;
    if (fuse_rows) {
        const std::string fuse = disk + "/fuse";
        shell("mkdir -p " + fuse + " && bindfs " + layers + "/upper " + fuse);
        take_down.push_back("umount -l " + fuse);
        time_file_system(plain, "FUSE (bindfs)", fuse, true);
    } else {
        std::printf("(bindfs is not installed: no FUSE rows)\n");
    }
    // A remote archive: documents of 200 MB over sshfs, with a round trip of
    // 2 ms, where every request the walk waits for costs the round trip.
    const std::string remote = disk + "/remote", mounted = disk + "/sshfs";
    shell("mkdir -p " + remote + " " + mounted);
    const DocumentShape remote_shapes[] = {{"sshfs, 1 ms each way, 2,000 pages of 100 KB", 1, 2000, 35781},
                                           {"sshfs, 1 ms each way, 7,000 pages of 28 KB", 1, 7000, 9318}};
    std::vector<Row> remote_rows;
    for (const DocumentShape& shape : remote_shapes) {
        const std::string name = "/doc" + std::to_string(remote_rows.size()) + ".djvu";
        const Document below = write_document(remote + name, shape);
        remote_rows.push_back({.name = shape.name, .documents = {{mounted + name, {}}}, .classes = as_it_is, .below = {below}});
    }
    if (btrfs_rows)
        shell("cp " + long_pages.path + " " + btrfs + "/long.djvu && cp " + mixed.path + " " + btrfs + "/mixed.djvu");
    shell("sync");
    const std::string why_not = mount_remote(workdir, remote, mounted, 1e-3);
    if (!why_not.empty())
        std::printf("(no sshfs rows: %s)\n", why_not.c_str());
    else
        for (const Row& row : remote_rows)
            time_if_asked(plain, row);
    // overlayfs, bindfs and btrfs again on the solid-state disk, which
    // repeats where the device as it is does not: overlayfs reads in the
    // tool's own cgroup, and bindfs is started in the class's, so that its
    // reads of the files below are limited as the tool's are.
    if (limited.skipped.empty()) {
        enter_class(limited);
        std::printf("\nother file systems on the %s\n\n", limited.name);
        print_table_head();
        time_file_system(limited, "overlayfs", layers + "/merged", false);
        if (fuse_rows) {
            const std::string fuse = disk + "/fuse-limited";
            shell("mkdir -p " + fuse + " && echo $$ > " + limited.procs[0] + " && exec bindfs " + layers + "/upper " +
                  fuse);
            // The cgroup is taken down only once bindfs has left it.
            take_down.push_back("umount -l " + fuse + "; for i in $(seq 50); do [ -n \"$(cat " + limited.procs[0] +
                                ")\" ] || break; sleep 0.1; done");
            time_file_system(limited, "FUSE (bindfs)", fuse, true);
        }
        if (btrfs_rows)
            time_file_system(limited, "btrfs", btrfs, false);
        else
            std::printf("(mkfs.btrfs is not installed: no btrfs rows)\n");
    }
    return 0;
}
