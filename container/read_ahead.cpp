// Read-ahead for a file on storage.
//
// A walk over a file in memory never waits. One over a file on storage
// waits for the disk wherever it leaps over a long body, one request at a
// time, since each header's place comes from the one before: the system
// sees reads here and there and fetches a page for each. Where the first
// leaps find their bytes missing from memory, helper threads, with a
// descriptor of their own, read ahead of the walk and leave the bytes in
// memory for it, in one of two ways chosen by the average page of the
// document's directory:
//
// - Long pages (64 KiB and more, as scanned books have them): scouts take
//   the pages' offsets from the directory and each follows one page's chain
//   of headers with small reads, many pages at once, so that only the pages
//   that hold headers are read, with the disk's queue full.
// - Shorter pages, down to 16 KiB: a header stands in nearly every few
//   pages, so streamers read the whole file ahead of the walk in large
//   sequential pieces, as a copy would.
// Shorter pages still are read by the walk itself in growing pieces that
// the system already streams, and nothing is added.
//
// The helpers are hints only. They raise nothing, write nothing and share
// no state with the walk but its position: the walk reads every header
// itself and trusts nothing from the directory, so a lying or damaged
// directory changes what is read ahead, never the bytes or the messages.
// Where the file is in memory, or the system cannot tell, or no helper can
// be started, the walk reads as it does without.
#include "container/container.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

// Leaps whose bytes are looked for in memory before the walk, having found
// them all there, stops looking.
constexpr int leaps_probed = 16;

// The shortest pages, on average over the directory, that are scouted, and
// that are streamed.
constexpr std::int64_t scouted_page = 64 * 1024;
constexpr std::int64_t streamed_page = 16 * 1024;

// Scouts: how many pages are on their way at once, enough to keep a disk's
// queue full; and the reads one makes along a page's headers (a page has a
// dozen chunks at most, most of them read with the one before).
constexpr int scout_count = 64;
constexpr int reads_per_page = 16;

// Streamers: how many, each taking the next piece of the file in turn, and
// read by it in reads of a copy's size.
constexpr int streamer_count = 2;
constexpr std::int64_t stream_piece = 4 * 1024 * 1024;
constexpr std::size_t stream_read = 128 * 1024;

// How far ahead of the walk a helper goes before it waits for the walk.
constexpr std::int64_t lead = 64 * 1024 * 1024;

constexpr std::size_t helper_stack = 64 * 1024;
constexpr std::int64_t form_header = chunk_header + form_type_size;

// What the helpers share: set before they start and read-only after, but
// for the counters. One file is walked at a time.
struct Helpers {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t entries = 0; // offset of the directory's first page offset
    std::int32_t entry_count = 0;
    std::atomic<std::int32_t> next_entry{0};
    std::int64_t stream_start = 0;
    std::atomic<std::int32_t> next_piece{0};
    std::atomic<FileOffset> walk_position{0};
    std::atomic<bool> stop{false};
    pthread_t threads[scout_count];
    int started = 0;
};

Helpers helpers;

// Each streamer's buffer, outside the stack, touched only where it runs.
unsigned char stream_buffers[streamer_count][stream_read];

bool stopped()
{
    return helpers.stop.load(std::memory_order_relaxed);
}

// Waits while offset lies further ahead of the walk than a helper goes.
void wait_for_walk(std::int64_t offset)
{
    const timespec moment{0, 200 * 1000};
    while (offset > helpers.walk_position.load(std::memory_order_relaxed) + lead && !stopped())
        nanosleep(&moment, nullptr);
}

// Follows the chain of headers from a page's start, one read per header
// that the bytes at hand do not hold, up to the end of the page's form.
void follow_page(std::int64_t start, unsigned char* bytes)
{
    std::int64_t at = start;
    std::int64_t end = helpers.size;
    for (int read = 0; read < reads_per_page && !stopped(); ++read) {
        // To the end of the header's page, and through the next one when
        // too little of a header is left in it.
        std::int64_t count = page_size - at % page_size;
        if (count < form_header)
            count += page_size;
        const std::int64_t read_start = at;
        const ssize_t n = pread(helpers.fd, bytes, static_cast<std::size_t>(count), read_start);
        if (n < form_header)
            return;
        while (at + form_header <= read_start + n) {
            const unsigned char* header = bytes + (at - read_start);
            std::int64_t next = at + chunk_header + be32_of(header + id_size);
            next += next & 1;
            const ChunkId type = be32_of(header + chunk_header);
            if (be32_of(header) == chunk_form && (type == form_page || type == form_document)) {
                end = std::min(end, next);
                next = at + form_header;
            }
            at = next;
            if (at + chunk_header > end)
                return;
        }
    }
}

// A scout: takes the directory's next page and follows it, until the
// directory or the walk ends. A page the walk has passed is left alone.
void* scout(void*)
{
    unsigned char bytes[2 * page_size];
    while (!stopped()) {
        const std::int32_t entry = helpers.next_entry.fetch_add(1, std::memory_order_relaxed);
        if (entry >= helpers.entry_count)
            break;
        if (pread(helpers.fd, bytes, 4, helpers.entries + 4 * std::int64_t{entry}) != 4)
            break;
        const std::int64_t start = be32_of(bytes);
        wait_for_walk(start);
        if (start >= helpers.walk_position.load(std::memory_order_relaxed) && start + form_header <= helpers.size)
            follow_page(start, bytes);
    }
    return nullptr;
}

// A streamer: reads the file's next piece from where the walk was when
// the streamers started, until the file or the walk ends.
void* streamer(void* buffer)
{
    while (!stopped()) {
        const std::int64_t piece =
            helpers.stream_start + helpers.next_piece.fetch_add(1, std::memory_order_relaxed) * stream_piece;
        if (piece >= helpers.size)
            break;
        wait_for_walk(piece);
        for (std::int64_t at = piece; at < piece + stream_piece && !stopped();) {
            const ssize_t n = pread(helpers.fd, buffer, stream_read, at);
            if (n <= 0)
                return nullptr;
            at += n;
        }
    }
    return nullptr;
}

// Starts the helpers over the directory the walk met, on a descriptor of
// their own, so that the system's read-ahead for the walk's descriptor
// stays as the walk's reads make it. Where none can start, the walk goes
// on without.
void start_helpers(const DjvuFile& file)
{
    // The directory's first byte marks a bundled document; the next two
    // count its components, whose offsets follow, 4 bytes each.
    unsigned char head[3];
    if (pread(file.fd, head, 3, file.directory) != 3 || (head[0] & 0x80) == 0)
        return;
    const std::int32_t listed = head[1] << 8 | head[2];
    const std::int32_t entry_count =
        std::min<std::int32_t>(listed, static_cast<std::int32_t>((file.directory_length - 3) / 4));
    if (entry_count == 0)
        return;
    const std::int64_t page = (file.size - advance(file.directory, file.directory_length)) / entry_count;
    if (page < streamed_page)
        return;
    const bool scouting = page >= scouted_page;

    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat walked, helped;
    if (fstat(file.fd, &walked) != 0 || fstat(fd, &helped) != 0 || walked.st_dev != helped.st_dev ||
        walked.st_ino != helped.st_ino) {
        close(fd);
        return;
    }
    // A scout's read brings in its own pages and no more.
    if (scouting)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    helpers.fd = fd;
    helpers.size = file.size;
    helpers.entries = advance(file.directory, 3);
    helpers.entry_count = entry_count;
    helpers.next_entry.store(0, std::memory_order_relaxed);
    helpers.stream_start = helpers.walk_position.load(std::memory_order_relaxed) / page_size * page_size;
    helpers.next_piece.store(0, std::memory_order_relaxed);
    helpers.stop.store(false, std::memory_order_relaxed);

    // Signals stay with the walk's thread, which handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, helper_stack);
    const int count = scouting ? std::min(scout_count, entry_count) : streamer_count;
    while (helpers.started < count &&
           pthread_create(&helpers.threads[helpers.started], &attributes, scouting ? scout : streamer,
                          scouting ? nullptr : stream_buffers[helpers.started]) == 0)
        ++helpers.started;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (helpers.started == 0) {
        close(fd);
        helpers.fd = -1;
    }
}

} // namespace

void note_directory(DjvuFile& file, FileOffset data_start, std::uint32_t length)
{
    if (file.directory < 0 && length >= 3 + 4) {
        file.directory = data_start;
        file.directory_length = length;
    }
}

void read_ahead(DjvuFile& file, FileOffset offset, bool leap)
{
    if (helpers.started > 0) {
        helpers.walk_position.store(offset, std::memory_order_relaxed);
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
        helpers.walk_position.store(offset, std::memory_order_relaxed);
        start_helpers(file);
    }
}

void end_read_ahead()
{
    helpers.stop.store(true, std::memory_order_relaxed);
    for (int i = 0; i < helpers.started; ++i)
        pthread_join(helpers.threads[i], nullptr);
    helpers.started = 0;
    if (helpers.fd >= 0)
        close(helpers.fd);
    helpers.fd = -1;
}
