// Read-ahead for a file on storage.
//
// A walk over a file in memory never waits. One over a file on storage
// waits for the disk at every leap over a long body, one request at a time,
// since each header's place comes from the one before: pages of 100 KB make
// three such waits each. A bundled document's directory tells where each of
// its pages starts, so scouts (a few threads with a descriptor of their own)
// go ahead of the walk through the directory's pages, each following one
// page's chain of headers with plain reads, which leave the bytes in memory
// for the walk to find. Many pages are then on their way at once.
//
// The scouts are hints only. They raise nothing, write nothing and share no
// state with the walk but the walk's position: the walk reads every header
// itself and trusts nothing from the directory, so a lying or damaged
// directory changes only what is read ahead, never the bytes or the
// messages. Where the file turns out to be in memory, or the system cannot
// tell, or a scout cannot be started, the walk reads as it would without.
#include "container/container.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

// How many pages are read ahead at once: enough to keep a disk's queue
// full, a cost only a walk that would wait pays.
constexpr int scout_count = 64;
// The shortest pages, on average over the directory, that scouts read.
constexpr std::int64_t scouted_page = 64 * 1024;
// How far ahead of the walk a scout goes before it waits for the walk.
constexpr std::int64_t scout_lead = 64 * 1024 * 1024;
// Leaps whose bytes are looked for in memory before the walk, finding them
// all there, stops asking.
constexpr int leaps_probed = 16;
// Reads a scout makes along one page's headers: a page has a dozen chunks
// at most, most of them read with the one before.
constexpr int reads_per_page = 16;
constexpr std::int64_t page_size = 4096;
constexpr std::size_t scout_stack = 64 * 1024;

constexpr std::int64_t chunk_header = 8;
constexpr std::int64_t form_header = 12;

// What the scouts share: set before they start, read-only after, but for
// the counters.
struct Scouts {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t entries = 0; // offset of the directory's first page offset
    std::int32_t entry_count = 0;
    std::atomic<std::int32_t> next_entry{0};
    std::atomic<FileOffset> walk_position{0};
    std::atomic<bool> stop{false};
    pthread_t threads[scout_count];
    int started = 0;
};

Scouts scouts;

std::int64_t be32(const unsigned char* bytes)
{
    return std::int64_t{bytes[0]} << 24 | std::int64_t{bytes[1]} << 16 | std::int64_t{bytes[2]} << 8 | bytes[3];
}

// Follows the chain of headers from a page's start, one read per header
// that the bytes at hand do not hold, up to the end of the page's form.
void follow_page(std::int64_t start, unsigned char* bytes)
{
    std::int64_t at = start;
    std::int64_t end = scouts.size;
    for (int read = 0; read < reads_per_page && !scouts.stop.load(std::memory_order_relaxed); ++read) {
        // To the end of the header's page, and through the next one when
        // too little of a header is left in it.
        std::int64_t count = page_size - at % page_size;
        if (count < form_header)
            count += page_size;
        const std::int64_t read_start = at;
        const ssize_t n = pread(scouts.fd, bytes, static_cast<std::size_t>(count), read_start);
        if (n < form_header)
            return;
        while (at + form_header <= read_start + n) {
            const unsigned char* header = bytes + (at - read_start);
            std::int64_t next = at + chunk_header + be32(header + 4);
            next += next & 1;
            if (std::memcmp(header, "FORM", 4) == 0 &&
                (std::memcmp(header + 8, "DJVU", 4) == 0 || std::memcmp(header + 8, "DJVM", 4) == 0)) {
                end = std::min(end, next);
                next = at + form_header;
            }
            at = next;
            if (at + chunk_header > end)
                return;
        }
    }
}

// Waits a moment for the walk to catch up.
void pause_scout()
{
    const timespec moment{0, 200 * 1000};
    nanosleep(&moment, nullptr);
}

// A scout: takes the directory's next page and follows it, until the
// directory or the walk ends.
void* scout(void*)
{
    unsigned char bytes[2 * page_size];
    while (!scouts.stop.load(std::memory_order_relaxed)) {
        const std::int32_t entry = scouts.next_entry.fetch_add(1, std::memory_order_relaxed);
        if (entry >= scouts.entry_count)
            break;
        if (pread(scouts.fd, bytes, 4, scouts.entries + 4 * std::int64_t{entry}) != 4)
            break;
        const std::int64_t start = be32(bytes);
        while (start > scouts.walk_position.load(std::memory_order_relaxed) + scout_lead &&
               !scouts.stop.load(std::memory_order_relaxed))
            pause_scout();
        if (start >= scouts.walk_position.load(std::memory_order_relaxed) && start + form_header <= scouts.size)
            follow_page(start, bytes);
    }
    return nullptr;
}

// Starts the scouts over the directory the walk met, on a descriptor of
// their own, so that their reads leave the system's read-ahead for the
// walk's descriptor as it was. Returns whether any started.
bool start_scouts(const DjvuFile& file)
{
    // The directory's first byte marks a bundled document; the next two
    // count its components, whose offsets follow, 4 bytes each.
    unsigned char head[3];
    if (pread(file.fd, head, 3, file.directory) != 3 || (head[0] & 0x80) == 0)
        return false;
    const std::int32_t listed = head[1] << 8 | head[2];
    const std::int32_t entry_count = std::min<std::int32_t>(listed, static_cast<std::int32_t>((file.directory_length - 3) / 4));
    // Pages shorter than this on average have their headers close enough
    // together that the system's own read-ahead, which streams the file as
    // the walk goes, brings them in sooner than scouts would.
    const std::int64_t directory_end = advance(file.directory, file.directory_length);
    if (entry_count == 0 || (file.size - directory_end) / entry_count < scouted_page)
        return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat walked, scouted;
    if (fstat(file.fd, &walked) != 0 || fstat(fd, &scouted) != 0 || walked.st_dev != scouted.st_dev ||
        walked.st_ino != scouted.st_ino) {
        close(fd);
        return false;
    }
    // Each scout's read brings in its own pages and no more.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    scouts.fd = fd;
    scouts.size = file.size;
    scouts.entries = advance(file.directory, 3);
    scouts.entry_count = entry_count;
    scouts.next_entry.store(0, std::memory_order_relaxed);
    scouts.stop.store(false, std::memory_order_relaxed);

    // Signals stay with the walk's thread, which handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, scout_stack);
    while (scouts.started < std::min(scout_count, entry_count) &&
           pthread_create(&scouts.threads[scouts.started], &attributes, scout, nullptr) == 0)
        ++scouts.started;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (scouts.started == 0) {
        close(fd);
        scouts.fd = -1;
    }
    return scouts.started > 0;
}

} // namespace

void note_directory(DjvuFile& file, FileOffset data_start, std::uint32_t length)
{
    if (file.directory < 0 && length >= 3 + 4)
        file.directory = data_start, file.directory_length = length;
}

void read_ahead(DjvuFile& file, FileOffset offset, bool leap)
{
    if (file.scouting) {
        scouts.walk_position.store(offset, std::memory_order_relaxed);
        return;
    }
    if (!leap || file.leaps_probed >= leaps_probed || file.directory < 0)
        return;
    ++file.leaps_probed;
    // A read that would wait fails at once with EAGAIN: the file is on
    // storage. Any other failure means the system cannot tell.
    unsigned char byte;
    iovec piece{&byte, 1};
    if (preadv2(file.fd, &piece, 1, offset, RWF_NOWAIT) >= 0)
        return;
    file.leaps_probed = leaps_probed;
    if (errno == EAGAIN) {
        scouts.walk_position.store(offset, std::memory_order_relaxed);
        file.scouting = start_scouts(file);
    }
}

void end_read_ahead(DjvuFile& file)
{
    file.scouting = false;
    scouts.stop.store(true, std::memory_order_relaxed);
    for (int i = 0; i < scouts.started; ++i)
        pthread_join(scouts.threads[i], nullptr);
    scouts.started = 0;
    if (scouts.fd >= 0)
        close(scouts.fd);
    scouts.fd = -1;
}
