// Read-ahead for a file on storage.
//
// A walk over a file in memory never waits. One over a file on storage
// waits for the disk wherever it leaps over a long body, one request at a
// time, since each header's place comes from the one before. Where the
// first leaps find their bytes missing from memory, one helper thread, with
// a descriptor of its own, takes the pages of the document's directory in
// order and gets each to the walk in the way the storage has shown cheaper:
//
// - Scouted: the page's chain of headers, followed by the helper, the
//   chains of many pages together: it asks for every chain's next header at
//   once (posix_fadvise WILLNEED starts the read and returns), then reads
//   them, so that their reads wait together with the disk's queue full, and
//   only the pages that hold headers come from storage.
// - Read through: the walk reads the bodies between its headers too, one
//   stretch after the other, as a copy would, and the system streams them.
//   Once requests have been timed, one stretch is read with a copy's wider
//   read-ahead; where it went a third faster than the usual one (where
//   each read waits for a round trip, as over a network), the stretches
//   after it are read so too.
// - Fetched: pages to be read through that come to little between pages
//   scouted, asked for whole by the helper in one request while it follows
//   chains, so that it scouts on rather than wait for the walk to read
//   them.
//
// Which costs less depends on the device: on a rotating disk a request
// costs as much as a megabyte read through, on a solid-state disk as much
// as a few kilobytes. The helper times both as it goes, the requests of its
// chains and the walk's stretches read through, and weighs each page's
// length against the requests its chain would take.
//
// The helper waits only on its own reads and, when it is far enough ahead,
// on the walk, which wakes it as it moves on. It raises nothing, writes
// nothing and shares nothing with the walk but its position and the stretch
// to read through: the walk reads every header itself, reads the bodies of
// a stretch only as a hint, and trusts nothing from the directory, so a
// lying or damaged directory changes when bytes arrive, never the bytes or
// the messages. Entries past the file's end, behind the walk or out of
// order are dropped before anything waits for them. Where the file is in
// memory, or the system cannot tell, or the helper cannot start, the walk
// reads as it does without. A walk that meets its headers close together
// reads the file through in whole windows, and has the system read ahead
// of it as far as of a copy.
#include "container/container.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

// Leaps whose bytes are looked for in memory before the walk, having found
// them all there, stops looking.
constexpr int leaps_probed = 16;

// The shortest page that may be scouted: a request costs more than
// reading as many bytes through as a shorter page has, on a solid-state
// disk too.
constexpr std::int64_t scouted_page = 32 * 1024;

// Chains of headers followed at once: the requests kept in flight, enough
// to keep a solid-state disk's queue busy without making the walk's own
// read wait behind many.
constexpr std::size_t chains_in_flight = 32;
// The requests of a round that times them: enough in flight that the
// round shows what a request costs with the queue full. Reading through is
// timed as it goes; the requests, once reading through has won, are timed
// again after reading through has taken this many times what the round
// costs, and twice as long after each time that scouting, tried again,
// lost: a device may serve a round's first requests from a cache or an
// allowance, and the trials it makes look worth it must not recur often.
constexpr std::size_t timed_requests = chains_in_flight / 2;
// The seconds of requests over which their cost is taken.
constexpr double link_memory = 0.25;
constexpr double retimed_after = 50;
constexpr double retimed_at_most_after = retimed_after * 1024;
// Reads along one page's chain: a page has a dozen chunks at most, most of
// them read with the one before.
constexpr int reads_per_page = 16;

// The most handed to the walk to read through at once, and timed.
constexpr std::int64_t measured_stretch = 4 * 1024 * 1024;

// The most that pages read through between scouted ones come to for the
// helper to ask for them itself, whole, rather than hand them to the walk.
constexpr std::int64_t fetched_run = 256 * 1024;

// How far ahead of the walk the helper asks for bytes, and how far the walk
// must then come before it asks again: one wake-up per half lead, not one
// per read of the walk.
constexpr std::int64_t lead = 64 * 1024 * 1024;

constexpr std::size_t helper_stack = 64 * 1024;

// The benchmark's build of the tool without its helper, which shows what
// the helper gains.
#ifdef TILTMEND_WITHOUT_HELPER
constexpr bool helper_wanted = false;
#else
constexpr bool helper_wanted = true;
#endif
constexpr std::int64_t form_header = chunk_header + form_type_size;

// One page from the directory: where it starts and where the next begins.
struct Page {
    std::int64_t start, end;
};

// A page whose chain of headers is being followed: the next header's
// offset, the end of the page's form, the page's length, the reads made and
// the page's place in the directory.
struct Chain {
    std::int64_t at, end, length;
    int reads;
    std::size_t page;
};

} // namespace

// What the walk and its helper share. Set before the helper starts and
// read-only after, but for the fields under the lock.
struct ReadAhead {
    int fd, walk_fd;
    std::int64_t size;
    FileOffset directory;
    std::uint32_t directory_length;
    pthread_t thread;

    pthread_mutex_t lock;
    pthread_cond_t moved;
    // Under the lock: where the walk reads; the offset the helper waits for
    // the walk to reach (negative while it does not wait); the stretch the
    // walk reads through (empty for none); the stop.
    FileOffset walk_position;
    std::int64_t wake_at;
    std::int64_t through_start, through_end;
    bool stop;
};

namespace {

// The tool keeps to the C library's threads and locks: the C++ runtime's
// would have to be loaded at every start, hot runs' too.
void lock(ReadAhead& ahead)
{
    pthread_mutex_lock(&ahead.lock);
}

void unlock(ReadAhead& ahead)
{
    pthread_mutex_unlock(&ahead.lock);
}

bool stopped(ReadAhead& ahead)
{
    lock(ahead);
    const bool stop = ahead.stop;
    unlock(ahead);
    return stop;
}

// Waits until the walk reaches offset or stops; false on a stop.
bool wait_for_walk(ReadAhead& ahead, std::int64_t offset)
{
    lock(ahead);
    ahead.wake_at = offset;
    while (!ahead.stop && ahead.walk_position < offset)
        pthread_cond_wait(&ahead.moved, &ahead.lock);
    ahead.wake_at = -1;
    const bool stop = ahead.stop;
    unlock(ahead);
    return !stop;
}

// Whether offset is within the lead of the walk, waiting for the walk to
// come within half of it where wait is set. False also on a stop.
bool within_lead(ReadAhead& ahead, std::int64_t offset, bool wait)
{
    lock(ahead);
    const bool stop = ahead.stop;
    const bool within = offset <= ahead.walk_position + lead;
    unlock(ahead);
    if (stop)
        return false;
    return within || (wait && wait_for_walk(ahead, offset - lead / 2));
}

// Whether the walk has passed offset.
bool passed(ReadAhead& ahead, std::int64_t offset)
{
    lock(ahead);
    const bool behind = offset < ahead.walk_position;
    unlock(ahead);
    return behind;
}

// The pages the directory names, in order: each entry after the directory,
// past the one kept before it and inside the file, where a page's form
// header fits; the rest are dropped. A page ends where the next begins.
// Sets count to how many; the caller frees them.
Page* directory_pages(ReadAhead& ahead, std::size_t& count)
{
    // The directory's first byte marks a bundled document; the next two
    // count its components, whose offsets follow, 4 bytes each.
    count = 0;
    const std::size_t length = std::min<std::size_t>(ahead.directory_length, 3 + 4 * 65535);
    unsigned char* bytes = static_cast<unsigned char*>(std::malloc(length));
    std::size_t listed =
        bytes != nullptr && pread(ahead.fd, bytes, length, ahead.directory) == static_cast<ssize_t>(length) &&
                (bytes[0] & 0x80) != 0
            ? std::min(std::size_t{bytes[1]} << 8 | bytes[2], (length - 3) / 4)
            : 0;
    Page* pages = static_cast<Page*>(std::malloc(std::max<std::size_t>(listed, 1) * sizeof(Page)));
    if (pages == nullptr)
        listed = 0;
    std::int64_t after = advance(ahead.directory, ahead.directory_length);
    for (std::size_t i = 0; i < listed; ++i) {
        const std::int64_t start = be32_of(bytes + 3 + 4 * i);
        if (start < after || start + form_header > ahead.size)
            continue;
        if (count > 0)
            pages[count - 1].end = start;
        pages[count++] = {start, ahead.size};
        after = start + form_header;
    }
    std::free(bytes);
    return pages;
}

// The bytes a chain's next read takes: to the end of the header's page, and
// through the next one when too little of a header is left in it.
std::int64_t link_bytes(std::int64_t at)
{
    std::int64_t count = page_size - at % page_size;
    if (count < form_header)
        count += page_size;
    return count;
}

// Reads the chain's next header and every one after it that the bytes read
// hold, up to the end of the page's form. Returns whether the chain goes on.
bool follow(ReadAhead& ahead, Chain& chain, unsigned char* bytes)
{
    const std::int64_t read_start = chain.at;
    const ssize_t n = pread(ahead.fd, bytes, static_cast<std::size_t>(link_bytes(read_start)), read_start);
    if (n < form_header || ++chain.reads == reads_per_page)
        return false;
    while (chain.at + form_header <= read_start + n) {
        const unsigned char* header = bytes + (chain.at - read_start);
        std::int64_t next = chain.at + chunk_header + be32_of(header + id_size);
        next += next & 1;
        const ChunkId type = be32_of(header + chunk_header);
        if (be32_of(header) == chunk_form && (type == form_page || type == form_document)) {
            chain.end = std::min(chain.end, next);
            next = chain.at + form_header;
        }
        chain.at = next;
        if (chain.at + chunk_header > chain.end)
            return false;
    }
    return true;
}

// Seconds on the monotonic clock.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What the storage has shown so far: the time its requests for headers
// took, many in flight, per request; the time the walk took over a stretch
// read through, per byte; and how far apart the links of the pages scouted
// were. Negative until measured.
struct Costs {
    // The time the rounds of requests took and the requests they made, an
    // earlier round weighing the less the longer the later ones took: a
    // device may serve a burst of requests from a cache or an allowance
    // and then make the next ones wait for it, so what a request costs is
    // what many cost over a fraction of a second, not what the last round
    // did.
    double link_seconds = 0, links = 0;
    double through_seconds = 0, through_bytes = 0;
    // The same over stretches read through with a copy's read-ahead, and
    // whether that read-ahead has been kept for reading through.
    double streamed_seconds = 0, streamed_bytes = 0;
    bool streaming = false;
    // The time read through since the requests were last timed.
    double through_since_links = 0;
    // The bytes of the pages scouted, and their links past the first.
    double chained = 0, leaps = 0;
    double per_link() const { return links > 0 ? link_seconds / links : -1; }
    void add_round(double seconds, std::size_t requests)
    {
        const double kept = 1 / (1 + seconds / link_memory);
        link_seconds = link_seconds * kept + seconds;
        links = links * kept + static_cast<double>(requests);
    }
    // The time per byte read through with the usual read-ahead, or with a
    // copy's where streamed is set; negative until measured.
    double through_rate(bool streamed) const
    {
        const double seconds = streamed ? streamed_seconds : through_seconds;
        const double bytes = streamed ? streamed_bytes : through_bytes;
        return bytes > 0 ? seconds / bytes : -1;
    }
    double per_byte() const { return through_rate(streaming && streamed_bytes > 0); }
    // The links a page of length bytes takes: its start, then one per body
    // long enough to be leapt over, as the pages scouted so far had them,
    // or as a scanned page has them.
    double links_of(double length) const
    {
        const double apart = leaps > 0 ? chained / leaps : 48 * 1024;
        return 1 + length / apart;
    }
};

// Whether page is cheaper scouted than read through, by what the storage
// has shown. A short page is read through: on any storage a request costs
// more than reading its bytes. Until reading through has been timed, the
// pages are read through; where no request could be timed, the bytes are
// in memory, and scouting costs nothing.
bool scouted(const Costs& costs, const Page& page)
{
    if (page.end - page.start < scouted_page)
        return false;
    if (costs.per_byte() < 0 || costs.per_link() < 0)
        return costs.per_byte() >= 0;
    const double length = static_cast<double>(page.end - page.start);
    return costs.links_of(length) * costs.per_link() < length * costs.per_byte();
}

// What the helper works through: the directory's pages and the next one to
// take, the chains in flight, what the storage has shown, and a mapping of
// the file that is never touched, which tells what is in memory (null where
// the file cannot be mapped).
struct Plan {
    Page* pages;
    std::size_t count;
    std::size_t next;
    Chain chains[chains_in_flight];
    std::size_t chain_count;
    Costs costs;
    double retimed_after;
    // Whether a stretch has been read through with a copy's read-ahead, to
    // see whether the storage streams faster with it, and whether the
    // walk's descriptor has it now.
    bool stream_tried, streamed;
    unsigned char* map;
};

// Gives the walk's descriptor a copy's read-ahead, or its usual one back.
void stream(ReadAhead& ahead, Plan& plan, bool on)
{
    if (plan.streamed != on)
        posix_fadvise(ahead.walk_fd, 0, 0, on ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_NORMAL);
    plan.streamed = on;
}

// Whether the count bytes from offset are all in memory, as far as the
// mapping tells; false without one.
bool in_memory(const Plan& plan, std::int64_t offset, std::int64_t count)
{
    if (plan.map == nullptr)
        return false;
    const std::int64_t first = offset / page_size;
    const std::int64_t last = (offset + count - 1) / page_size;
    unsigned char pages[2] = {0, 0};
    if (last - first > 1 ||
        mincore(plan.map + first * page_size, static_cast<std::size_t>(last - first + 1) * page_size, pages) != 0)
        return false;
    return (pages[0] & 1) != 0 && (last == first || (pages[1] & 1) != 0);
}

// Asks for the link at offset unless the mapping shows it in memory; one
// that the system's own read-ahead brought in costs nothing. Returns
// whether it asked.
bool ask_for_link(const ReadAhead& ahead, const Plan& plan, std::int64_t at)
{
    if (in_memory(plan, at, link_bytes(at)))
        return false;
    posix_fadvise(ahead.fd, static_cast<off_t>(at), static_cast<off_t>(link_bytes(at)), POSIX_FADV_WILLNEED);
    return true;
}

// Hands the walk the pages from the next on to read through, while they
// are not to be scouted, up to a stretch of them, and times the walk over
// it. A stretch that follows the last one extends it; the helper comes
// back for the next when the walk is in the last quarter of this one, so
// that the walk reads on without a break. Returns false on a stop.
bool read_through(ReadAhead& ahead, Plan& plan)
{
    const std::int64_t start = plan.pages[plan.next].start;
    std::int64_t end = plan.pages[plan.next].end;
    for (++plan.next; plan.next < plan.count && end - start < measured_stretch &&
                      !scouted(plan.costs, plan.pages[plan.next]);
         ++plan.next)
        end = plan.pages[plan.next].end;
    // Once requests have been timed and a stretch is still read through,
    // one stretch tries a copy's read-ahead.
    Costs& costs = plan.costs;
    const bool trial = !plan.stream_tried && costs.per_link() >= 0 && costs.per_byte() >= 0;
    plan.stream_tried |= trial;
    stream(ahead, plan, trial || costs.streaming);
    lock(ahead);
    if (start != ahead.through_end)
        ahead.through_start = start;
    ahead.through_end = end;
    const std::int64_t from = std::max<std::int64_t>(ahead.walk_position, start);
    unlock(ahead);
    const std::int64_t mark = end - (end - from) / 4;
    const double began = now();
    if (!wait_for_walk(ahead, mark))
        return false;
    if (mark > from) {
        const double seconds = now() - began;
        costs.through_since_links += seconds;
        if (plan.streamed) {
            costs.streamed_seconds += seconds;
            costs.streamed_bytes += static_cast<double>(mark - from);
        } else {
            costs.through_seconds += seconds;
            costs.through_bytes += static_cast<double>(mark - from);
        }
    }
    // The copy's read-ahead is kept where it read through a third faster:
    // where each read waits for a round trip, as over a network, a wider
    // window is what keeps up with a copy.
    if (trial) {
        const double streamed_rate = costs.through_rate(true);
        costs.streaming = streamed_rate >= 0 && streamed_rate < 0.75 * costs.through_rate(false);
        if (!costs.streaming)
            stream(ahead, plan, false);
    }
    return true;
}

// Follows the chains in flight a link each: asks for every chain's next
// header at once, then reads them in turn, so that their reads wait
// together. Drops the chains that end or that the walk has passed.
void follow_chains(ReadAhead& ahead, Plan& plan)
{
    const double began = now();
    // Only the links asked for are timed.
    std::size_t requests = 0;
    for (std::size_t i = 0; i < plan.chain_count; ++i)
        requests += ask_for_link(ahead, plan, plan.chains[i].at);
    unsigned char bytes[2 * page_size];
    const std::size_t in_flight = plan.chain_count;
    Costs& costs = plan.costs;
    plan.chain_count = 0;
    for (std::size_t i = 0; i < in_flight; ++i) {
        Chain chain = plan.chains[i];
        if (passed(ahead, chain.at))
            continue;
        if (follow(ahead, chain, bytes)) {
            plan.chains[plan.chain_count++] = chain;
        } else {
            costs.chained += static_cast<double>(chain.length);
            costs.leaps += chain.reads - 1;
        }
    }
    // A round of few requests waits about as long as one of many would,
    // the disk's latency: it counts as a timing round's worth.
    if (requests > 0)
        costs.add_round(now() - began, std::max(requests, timed_requests));
}

// Whether the requests are to be timed before the next page: first, and
// again after a long time read through. Short pages are never scouted: the
// requests are timed where long ones come.
bool timing_due(const Plan& plan)
{
    const Costs& costs = plan.costs;
    return plan.chain_count == 0 && plan.next < plan.count &&
           plan.pages[plan.next].end - plan.pages[plan.next].start >= scouted_page &&
           (costs.per_link() < 0 ||
            costs.through_since_links > plan.retimed_after * timed_requests * costs.per_link());
}

// Waits for the walk to finish the stretch it reads through, before
// requests are timed or chains followed: the stretch's reads would hold
// them up, where scouting has the storage to itself. False on a stop.
bool finish_stretch(ReadAhead& ahead, Plan& plan)
{
    stream(ahead, plan, false);
    lock(ahead);
    const std::int64_t stretch_end = ahead.through_end;
    unlock(ahead);
    return wait_for_walk(ahead, stretch_end);
}

// Times a round of requests for the first headers of timed_requests pages
// spread over those within the lead, whose bytes the system's own
// read-ahead has not brought in: what a request costs with the queue full.
// The walk needs those headers too. False on a stop.
bool time_requests(ReadAhead& ahead, Plan& plan)
{
    if (!finish_stretch(ahead, plan))
        return false;
    std::size_t last = plan.next;
    while (last + 1 < plan.count && within_lead(ahead, plan.pages[last + 1].start, false))
        ++last;
    const std::size_t step = std::max<std::size_t>(1, (last - plan.next) / timed_requests);
    std::int64_t asked[timed_requests];
    std::size_t requests = 0;
    const double began = now();
    for (std::size_t i = plan.next + step; i <= last && requests < timed_requests; i += step) {
        if (ask_for_link(ahead, plan, plan.pages[i].start))
            asked[requests++] = plan.pages[i].start;
    }
    unsigned char bytes[2 * page_size];
    for (std::size_t i = 0; i < requests; ++i)
        if (pread(ahead.fd, bytes, static_cast<std::size_t>(link_bytes(asked[i])), asked[i]) < 0)
            break;
    plan.costs.through_since_links = 0;
    if (requests > 0)
        plan.costs.add_round(now() - began, requests);
    return true;
}

// Asks for the pages from the next on whole, in one request, where they
// are to be read through but come to little, chains are in flight and a
// page to be scouted follows them. Handed to the walk instead, each such
// run would wait for the chains in flight to end, then have the helper
// wait for the walk to read it before it scouts on, and the walk then
// wait for the next chains: between plates, a few text pages at a time.
// With no chain in flight the run goes to the walk, whose stream it
// continues: asked for on its own there too, such runs made the text book
// with plates 5 % slower on a rotating disk. Returns whether it asked.
bool fetch_between(const ReadAhead& ahead, Plan& plan)
{
    if (plan.chain_count == 0)
        return false;
    const std::int64_t start = plan.pages[plan.next].start;
    std::size_t after = plan.next + 1;
    for (; after < plan.count && !scouted(plan.costs, plan.pages[after]); ++after)
        if (plan.pages[after].end - start > fetched_run)
            return false;
    const std::int64_t end = plan.pages[after - 1].end;
    if (after == plan.count || end - start > fetched_run)
        return false;
    posix_fadvise(ahead.fd, static_cast<off_t>(start), static_cast<off_t>(end - start), POSIX_FADV_WILLNEED);
    plan.next = after;
    return true;
}

// The helper: takes the directory's pages in order while they are within
// the lead of the walk. A page that the storage shows cheaper to scout joins
// the chains in flight; a run of pages cheaper read through is handed to the
// walk once no chain is in flight. Ends with the directory or the walk.
void* help(void* argument)
{
    ReadAhead& ahead = *static_cast<ReadAhead*>(argument);
    Plan plan{};
    plan.retimed_after = retimed_after;
    plan.pages = directory_pages(ahead, plan.count);
    void* map = mmap(nullptr, static_cast<std::size_t>(ahead.size), PROT_READ, MAP_SHARED, ahead.fd, 0);
    plan.map = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
    while (plan.next < plan.count || plan.chain_count > 0) {
        if (timing_due(plan) && !time_requests(ahead, plan))
            break;
        // With no chain to follow, the helper waits for the walk.
        while (plan.next < plan.count && plan.chain_count < chains_in_flight &&
               within_lead(ahead, plan.pages[plan.next].start, plan.chain_count == 0)) {
            const Page& page = plan.pages[plan.next];
            if (passed(ahead, page.end)) {
                ++plan.next;
            } else if (scouted(plan.costs, page)) {
                if (plan.chain_count == 0 && !finish_stretch(ahead, plan))
                    break;
                plan.chains[plan.chain_count++] = {page.start, page.end, page.end - page.start, 0, plan.next};
                ++plan.next;
            } else if (!fetch_between(ahead, plan) &&
                       (plan.chain_count > 0 || !read_through(ahead, plan) || timing_due(plan))) {
                break;
            }
        }
        if (stopped(ahead))
            break;
        if (plan.chain_count == 0)
            continue;
        follow_chains(ahead, plan);
        // Where the round has shown scouting to cost more, the pages of the
        // chains still in flight are read through instead.
        if (plan.chain_count > 0 && !scouted(plan.costs, plan.pages[plan.chains[0].page])) {
            plan.next = plan.chains[0].page;
            plan.chain_count = 0;
            plan.retimed_after = std::min(2 * plan.retimed_after, retimed_at_most_after);
        }
    }
    if (plan.map != nullptr)
        munmap(plan.map, static_cast<std::size_t>(ahead.size));
    std::free(plan.pages);
    return nullptr;
}

// A descriptor for the helper's own reads of the walk's file, so that the
// system's read-ahead for the walk's descriptor stays as the walk's reads
// make it; -1 where there is none. The path through /proc is looked at
// without opening what it names, and opened only when it names the walk's
// own file, a regular file or a block device: a FIFO or a device there
// would block the open or act on it.
int helper_descriptor(int walk_fd)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", walk_fd);
    const int named = open(path, O_PATH | O_CLOEXEC);
    if (named < 0)
        return -1;
    struct stat walked, seen;
    const bool same = fstat(walk_fd, &walked) == 0 && fstat(named, &seen) == 0 && walked.st_dev == seen.st_dev &&
                      walked.st_ino == seen.st_ino && (S_ISREG(seen.st_mode) || S_ISBLK(seen.st_mode));
    int fd = -1;
    if (same) {
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", named);
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && (fstat(fd, &seen) != 0 || walked.st_dev != seen.st_dev || walked.st_ino != seen.st_ino)) {
            close(fd);
            fd = -1;
        }
    }
    close(named);
    return fd;
}

// Closes the helper's descriptor and frees what it shared with the walk.
void free_read_ahead(ReadAhead* ahead)
{
    close(ahead->fd);
    pthread_cond_destroy(&ahead->moved);
    pthread_mutex_destroy(&ahead->lock);
    std::free(ahead);
}

// Starts the helper over the directory the walk met, from offset on. Where
// it cannot start, the walk goes on without.
void start_helper(DjvuFile& file, FileOffset offset)
{
    // The directory's first byte marks a bundled document, and the next two
    // count its pages: nothing to read ahead without.
    unsigned char head[3];
    if (pread(file.fd, head, 3, file.directory) != 3 || (head[0] & 0x80) == 0 || (head[1] | head[2]) == 0)
        return;
    const int fd = helper_descriptor(file.fd);
    if (fd < 0)
        return;
    ReadAhead* ahead = static_cast<ReadAhead*>(std::calloc(1, sizeof(ReadAhead)));
    if (ahead == nullptr) {
        close(fd);
        return;
    }
    // The system's read-ahead of the walk's descriptor goes back to its
    // usual window: a copy's would read on past each stretch read through
    // and hold up the requests the helper times after it.
    if (file.streamed)
        posix_fadvise(file.fd, 0, 0, POSIX_FADV_NORMAL);
    pthread_mutex_init(&ahead->lock, nullptr);
    pthread_cond_init(&ahead->moved, nullptr);
    ahead->wake_at = -1;
    ahead->fd = fd;
    ahead->walk_fd = file.fd;
    ahead->size = file.size;
    ahead->directory = file.directory;
    ahead->directory_length = file.directory_length;
    ahead->walk_position = offset;

    // Signals stay with the walk's thread, which handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, helper_stack);
    const bool started = pthread_create(&ahead->thread, &attributes, help, ahead) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        free_read_ahead(ahead);
        return;
    }
    file.ahead = ahead;
}

enum class Residence { in_memory, on_storage, unknown };

// Whether the byte at offset is in memory, asked of a mapping of its page
// that is never touched.
Residence mapped_residence(int fd, FileOffset offset)
{
    const off_t page = offset / page_size * page_size;
    void* map = mmap(nullptr, page_size, PROT_READ, MAP_SHARED, fd, page);
    if (map == MAP_FAILED)
        return Residence::unknown;
    unsigned char in_memory = 0;
    const int asked = mincore(map, page_size, &in_memory);
    munmap(map, page_size);
    if (asked != 0)
        return Residence::unknown;
    return (in_memory & 1) != 0 ? Residence::in_memory : Residence::on_storage;
}

// Whether the byte at offset is in memory. A read that must not wait
// answers at once where the file system supports it; where it does not
// (overlay and FUSE file systems), the mapping answers, and on a block
// device, which refuses such a read even of what it holds, the mapping
// alone: the refused read starts the system's read of the page, which may
// be in by the time the mapping is asked.
Residence residence(const DjvuFile& file, FileOffset offset)
{
    if (file.block_device)
        return mapped_residence(file.fd, offset);
    unsigned char byte;
    iovec piece{&byte, 1};
    if (preadv2(file.fd, &piece, 1, offset, RWF_NOWAIT) >= 0)
        return Residence::in_memory;
    if (errno == EOPNOTSUPP)
        return mapped_residence(file.fd, offset);
    return errno == EAGAIN ? Residence::on_storage : Residence::unknown;
}

} // namespace

void note_directory(DjvuFile& file, FileOffset data_start, std::uint32_t length)
{
    if (file.directory < 0 && length >= 3 + 4) {
        file.directory = data_start;
        file.directory_length = length;
    }
}

bool read_ahead(DjvuFile& file, FileOffset offset, bool leap)
{
    if (ReadAhead* ahead = file.ahead) {
        lock(*ahead);
        ahead->walk_position = offset;
        if (ahead->wake_at >= 0 && offset >= ahead->wake_at)
            pthread_cond_signal(&ahead->moved);
        const bool through = offset >= ahead->through_start && offset < ahead->through_end;
        unlock(*ahead);
        return through;
    }
    if (!leap) {
        // A walk that reads whole windows on end, headers close together,
        // reads as a copy does, and the system is told so: its read-ahead
        // then keeps twice the bytes in flight, as much as a copy's, which
        // is what a network file system needs to keep up. Told once; a
        // helper, which times its own requests, has it undone.
        if (!file.streamed && file.read_size >= window_capacity / 2) {
            posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            file.streamed = true;
        }
        return false;
    }
    if (file.leaps_probed >= leaps_probed || file.directory < 0 || offset >= file.size)
        return false;
    if (file.leaps_probed++ == 0) {
        struct stat st;
        file.block_device = fstat(file.fd, &st) == 0 && S_ISBLK(st.st_mode);
    }
    const Residence where = residence(file, offset);
    if (where == Residence::in_memory)
        return false;
    file.leaps_probed = leaps_probed;
    if (where == Residence::on_storage && helper_wanted)
        start_helper(file, offset);
    return false;
}

void end_read_ahead(DjvuFile& file)
{
    ReadAhead* ahead = file.ahead;
    if (ahead == nullptr)
        return;
    lock(*ahead);
    ahead->stop = true;
    pthread_cond_signal(&ahead->moved);
    unlock(*ahead);
    pthread_join(ahead->thread, nullptr);
    free_read_ahead(ahead);
    file.ahead = nullptr;
}
