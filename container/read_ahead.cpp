// Read-ahead for a file on storage.
//
// A walk over a file in memory never waits. One over a file on storage
// waits wherever it leaps over a long body, one request at a time, since
// each header's place comes from the one before. Where the first leap finds
// the file's bytes missing from memory, the file is read in one of two ways,
// chosen once from what the system states about where it lives:
//
// - Read through, as a copy reads: the walk reads the bodies between its
//   headers too, and the system reads ahead of it as far as of a copy. On a
//   rotating disk a request costs as much as a megabyte read through, and
//   on a network or user-space file system each read waits for a round
//   trip; a device that cannot be told is taken for one of those.
// - Scouted: on a solid-state disk a request costs about as much as a few
//   kilobytes read. The pages the document's directory lists are asked for
//   ahead of the walk, many at once (posix_fadvise WILLNEED starts the reads
//   and returns), so that they wait together with the device's queue full:
//   a page of scouted_page or more by the chain of its headers, followed
//   link by link as each arrives, shorter ones whole, neighbours in one
//   call. The system's own read-ahead is off, since it would read the
//   bodies the walk leaps over: little more than what the walk reads comes
//   from storage. Where the walk's reads turn out a few kilobytes apart,
//   a request for each costs more than the bytes between, and the rest of
//   the file is read as it is, the system's read-ahead on again.
//
// No clock takes part: the same file on the same device is read the same way
// every run. The lead is a few pages, and shrinks where a page asked for has
// left memory before the walk came to it. The walk reads every header itself
// and trusts nothing from the directory, so a lying directory changes what is
// asked for, never the bytes or the messages.
#include "container/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The shortest page whose chain of headers is followed: a shorter one
// costs less read whole than in the requests its headers would take, on a
// solid-state disk too.
constexpr std::int64_t scouted_page = 32 * 1024;

// Pages asked for ahead of the walk at most, and at least once memory has
// taken some back: enough to keep a solid-state disk's queue busy.
constexpr std::size_t most_ahead = 32;
constexpr std::size_t least_ahead = 2;

// Where the walk's reads since scouting began, over pages_judged pages or
// more, cost more than reading all it walked over, a read counted as
// dense_read bytes on top of its own, the rest of the file is read as it
// is, with the system's own read-ahead.
constexpr std::size_t pages_judged = 32;
constexpr std::int64_t dense_read = 16 * 1024;

// Links followed along one page's chain at most: a page has a dozen chunks
// at most, most of them read with the one before.
constexpr int links_per_page = 16;

enum class Reading { undecided, as_it_is, through, scouted };

// One page from the directory: where it starts and where the next begins.
struct Page {
    std::int64_t start, end;
};

// A page whose chain of headers is followed ahead of the walk: the next
// header's offset, the end of the page's form and the links followed.
struct Chain {
    std::int64_t at, end;
    int links;
};

} // namespace

struct ReadAhead {
    Reading reading;
    // Whether the system has been told for good how to read ahead (as for
    // a copy, or as it would by itself).
    bool hinted;
    // The first directory chunk met: its data and the end of its form; -1
    // for none yet.
    FileOffset directory, directory_end;
    std::uint32_t directory_length;
    // The directory's pages; the first the walk has not passed; how many
    // have been asked for; how many to keep asked for ahead of the walk.
    Page* pages;
    std::size_t count, walked, asked, ahead;
    // The chains followed ahead of the walk.
    Chain chains[most_ahead];
    std::size_t chain_count;
    // Where the walk was when scouting began: its page, and its offset
    // less the bytes it had read; the reads it has made since.
    std::size_t first_walked;
    FileOffset first_offset;
    std::int64_t walk_reads;
    // A mapping of the file that is never touched, which tells what is in
    // memory; null where the file cannot be mapped.
    unsigned char* map;
};

namespace {

// The read-ahead of the file, made where there is none: in one place for
// the one file the tool reads at a time, so that a run that reads nothing
// ahead allocates nothing.
ReadAhead* state_of(DjvuFile& file)
{
    static ReadAhead state;
    if (file.ahead == nullptr) {
        state = ReadAhead{};
        state.directory = -1;
        file.ahead = &state;
    }
    return file.ahead;
}

// The pages the directory lists, in order: each entry after the directory,
// past the one kept before it and inside the directory's form, where a
// page's form header fits; the rest are dropped. A page ends where the next
// begins, the last where the form ends. Null where there are none.
Page* directory_pages(int fd, const ReadAhead& ahead, std::size_t& count)
{
    // The first byte marks a bundled document; the next two count its
    // components, whose offsets follow, 4 bytes each.
    count = 0;
    const std::size_t length = std::min<std::size_t>(ahead.directory_length, 3 + 4 * 65535);
    unsigned char* bytes = static_cast<unsigned char*>(std::malloc(length));
    const std::size_t listed =
        bytes != nullptr && pread(fd, bytes, length, ahead.directory) == static_cast<ssize_t>(length) &&
                (bytes[0] & 0x80) != 0
            ? std::min(std::size_t{bytes[1]} << 8 | bytes[2], (length - 3) / 4)
            : 0;
    Page* pages = listed > 0 ? static_cast<Page*>(std::malloc(listed * sizeof(Page))) : nullptr;
    std::int64_t after = advance(ahead.directory, ahead.directory_length);
    for (std::size_t i = 0; pages != nullptr && i < listed; ++i) {
        const std::int64_t start = be32_of(bytes + 3 + 4 * i);
        if (start < after || start + form_header > ahead.directory_end)
            continue;
        if (count > 0)
            pages[count - 1].end = start;
        pages[count++] = {start, ahead.directory_end};
        after = start + form_header;
    }
    std::free(bytes);
    if (count == 0) {
        std::free(pages);
        return nullptr;
    }
    return pages;
}

// The device of the file system mounted as the anonymous device dev (btrfs,
// an overlay): the block device its mount names, or the device of the
// overlay's upper or first lower folder. A btrfs file's device is its
// subvolume's, which the mount's folder has too; only a btrfs mount's is
// looked at, since a network mount's may hang. 0 where it cannot be told.
dev_t mounted_device(dev_t dev)
{
    std::FILE* in = std::fopen("/proc/self/mountinfo", "re");
    if (in == nullptr)
        return 0;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(dev), minor(dev));
    dev_t found = 0;
    char line[4096];
    while (found == 0 && std::fgets(line, sizeof line, in) != nullptr) {
        // The mount's device and folder, and after the separator its type,
        // source and options.
        char numbers[32], folder[1024], type[64], source[1024], options[2048] = "";
        const char* fields = std::strstr(line, " - ");
        struct stat st;
        if (fields == nullptr || std::sscanf(line, "%*s %*s %31s %*s %1023s", numbers, folder) != 2 ||
            std::sscanf(fields, " - %63s %1023s %2047s", type, source, options) < 2 ||
            (std::strcmp(numbers, wanted) != 0 &&
             (std::strcmp(type, "btrfs") != 0 || stat(folder, &st) != 0 || st.st_dev != dev)))
            continue;
        const char* layer = std::strstr(options, "upperdir=");
        if (layer == nullptr)
            layer = std::strstr(options, "lowerdir=");
        if (layer != nullptr) {
            char path[2048];
            std::snprintf(path, sizeof path, "%.*s", static_cast<int>(std::strcspn(layer + 9, ",:")), layer + 9);
            if (stat(path, &st) == 0 && major(st.st_dev) != 0)
                found = st.st_dev;
        } else if (stat(source, &st) == 0 && S_ISBLK(st.st_mode)) {
            found = st.st_rdev;
        }
    }
    std::fclose(in);
    return found;
}

// Whether the device dev reports itself rotational, or cannot be told. A
// partition's flag is its disk's.
bool rotational(dev_t dev)
{
    for (const char* queue : {"queue", "../queue"}) {
        char path[96], flag = '1';
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s/rotational", major(dev), minor(dev), queue);
        if (std::FILE* in = std::fopen(path, "re")) {
            flag = static_cast<char>(std::fgetc(in));
            std::fclose(in);
            return flag != '0';
        }
    }
    return true;
}

// The file systems whose reads wait for a round trip: NFS, SMB, CIFS, SMB2,
// FUSE, 9p, Ceph and AFS.
constexpr unsigned long remote_file_systems[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42,
                                                 0x65735546, 0x01021997, 0x00C36400, 0x5346414F};

// How a file on storage is read: through where a request costs much (a
// rotating disk, a network or user-space file system, a device that cannot
// be told), scouted on a solid-state disk where the directory lists pages.
Reading reading_of(int fd, bool has_pages)
{
    struct statfs fs;
    struct stat st;
    if (fstatfs(fd, &fs) != 0 || fstat(fd, &st) != 0)
        return Reading::through;
    for (unsigned long type : remote_file_systems)
        if (static_cast<unsigned long>(fs.f_type) == type)
            return Reading::through;
    dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    if (major(dev) == 0)
        dev = mounted_device(dev);
    if (dev == 0 || rotational(dev))
        return Reading::through;
    return has_pages ? Reading::scouted : Reading::as_it_is;
}

// Whether the byte at offset is in memory, or on its way there: 1 or 0, or
// -1 where the system cannot tell. A mapping of the byte's page that is
// never touched answers without reading anything, and counts a page the
// system is reading already as in memory, so that no answer depends on how
// fast the device is. Where the file cannot be mapped, a read that must not
// wait answers (refused, it starts the page's read).
int in_memory(int fd, FileOffset offset)
{
    unsigned char byte = 0;
    void* map = mmap(nullptr, page_size, PROT_READ, MAP_SHARED, fd, offset / page_size * page_size);
    if (map != MAP_FAILED) {
        const int asked = mincore(map, page_size, &byte);
        munmap(map, page_size);
        if (asked == 0)
            return byte & 1;
    }
    iovec piece{&byte, 1};
    if (preadv2(fd, &piece, 1, offset, RWF_NOWAIT) >= 0)
        return 1;
    return errno == EAGAIN ? 0 : -1;
}

// Has the system read ahead of the walk as far as of a copy, once.
void read_as_a_copy(const DjvuFile& file, ReadAhead& ahead)
{
    if (!ahead.hinted)
        posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ahead.hinted = true;
}

// Decides, at the first leap, to offset, how the file is read.
void decide(DjvuFile& file, ReadAhead& ahead, FileOffset offset)
{
    if (ahead.directory < 0 || offset >= file.size)
        return;
    ahead.pages = directory_pages(file.fd, ahead, ahead.count);
    // The system reads ahead of a walk's first reads by itself, so the
    // leap's bytes may be in memory in a file that is not: the last page's
    // first bytes, which every walk reads, or else the last byte, tell.
    const FileOffset last = ahead.pages != nullptr ? ahead.pages[ahead.count - 1].start : -1;
    int where = in_memory(file.fd, offset);
    if (where == 1)
        where = in_memory(file.fd, last > offset ? last : file.size - 1);
    ahead.reading = Reading::as_it_is;
    if (where != 0)
        return;
    ahead.reading = reading_of(file.fd, ahead.pages != nullptr);
    if (ahead.reading == Reading::through)
        read_as_a_copy(file, ahead);
    if (ahead.reading == Reading::scouted) {
        void* map = mmap(nullptr, static_cast<std::size_t>(file.size), PROT_READ, MAP_SHARED, file.fd, 0);
        ahead.map = map == MAP_FAILED ? nullptr : static_cast<unsigned char*>(map);
        ahead.ahead = most_ahead;
        // The walk's own reads are all asked for: the system's read-ahead
        // would read the bodies it leaps over.
        posix_fadvise(file.fd, 0, 0, POSIX_FADV_RANDOM);
    }
}

// The bytes a link of a chain takes: to the end of its header's disk page,
// and through the next where too little of a header is left in it.
std::int64_t link_bytes(std::int64_t at)
{
    std::int64_t count = page_size - at % page_size;
    if (count < form_header)
        count += page_size;
    return count;
}

void ask_for(int fd, std::int64_t offset, std::int64_t count)
{
    if (count > 0)
        posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_WILLNEED);
}

// Whether the link at offset is in memory, by the mapping.
bool link_in_memory(const ReadAhead& ahead, std::int64_t at)
{
    const std::int64_t from = at / page_size, to = (at + link_bytes(at) - 1) / page_size;
    unsigned char resident[2] = {0, 0};
    return mincore(ahead.map + from * page_size, static_cast<std::size_t>(to - from + 1) * page_size, resident) == 0 &&
           (resident[0] & 1) != 0 && (resident[to - from] & 1) != 0;
}

// Reads the chain's next link and every header after it that the bytes
// read hold, up to the end of the page's form. Returns whether it goes on.
bool follow(int fd, Chain& chain)
{
    unsigned char bytes[2 * page_size];
    const std::int64_t read_start = chain.at;
    const ssize_t n = pread(fd, bytes, static_cast<std::size_t>(link_bytes(read_start)), read_start);
    if (n < form_header || ++chain.links == links_per_page)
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

// Drops the chains the walk has passed, and follows every other as far as
// its links are in memory, asking for the link after: many in flight at
// once. The mapping counts a page in memory from the start of its read, so
// a link can still be on its way when it is read.
void follow_chains(int fd, ReadAhead& ahead, FileOffset offset)
{
    if (ahead.map == nullptr)
        return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ahead.chain_count; ++i) {
        Chain chain = ahead.chains[i];
        bool goes_on = chain.at >= offset;
        while (goes_on && link_in_memory(ahead, chain.at)) {
            goes_on = follow(fd, chain);
            if (goes_on)
                ask_for(fd, chain.at, link_bytes(chain.at));
        }
        if (goes_on)
            ahead.chains[kept++] = chain;
    }
    ahead.chain_count = kept;
}

// Keeps the pages after the walk's asked for, up to ahead of them: a long
// page by the chain of its headers, a shorter one whole. Arriving at a page
// asked for whose first bytes have left memory, as a small memory limit
// makes them, asks for fewer pages ahead; arriving at one in memory, for
// one more.
void scout(const DjvuFile& file, ReadAhead& ahead, FileOffset offset, bool leap)
{
    const int fd = file.fd;
    while (ahead.walked < ahead.count && ahead.pages[ahead.walked].end <= offset)
        ++ahead.walked;
    // What the walk has cost since scouting began, counting a read as
    // dense_read bytes, against the bytes it has walked over.
    if (ahead.walk_reads++ == 0) {
        ahead.first_walked = ahead.walked;
        ahead.first_offset = offset - file.bytes_read;
    } else if (ahead.walked >= ahead.first_walked + pages_judged &&
               ahead.walk_reads * dense_read > offset - file.bytes_read - ahead.first_offset) {
        // Whatever was hinted before: the scouting turned the system's
        // read-ahead off.
        ahead.reading = Reading::as_it_is;
        ahead.hinted = true;
        posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
        return;
    }
    if (leap && ahead.walked < ahead.asked && offset == ahead.pages[ahead.walked].start)
        ahead.ahead = ahead.map != nullptr && link_in_memory(ahead, offset) ? std::min(ahead.ahead + 1, most_ahead)
                                                                            : std::max(ahead.ahead / 2, least_ahead);
    follow_chains(fd, ahead, offset);
    ahead.asked = std::max(ahead.asked, ahead.walked);
    // Pages are asked for in batches, once half the lead has been walked,
    // and pages that follow one another in one call: the system reads
    // them in as few requests as the bytes allow.
    if (ahead.asked - ahead.walked > ahead.ahead / 2)
        return;
    std::int64_t from = 0, to = 0;
    for (const std::size_t until = std::min(ahead.count, ahead.walked + ahead.ahead); ahead.asked < until;
         ++ahead.asked) {
        const Page& page = ahead.pages[ahead.asked];
        std::int64_t end = page.end;
        if (page.end - page.start >= scouted_page) {
            if (ahead.chain_count == most_ahead)
                continue;
            ahead.chains[ahead.chain_count++] = {page.start, page.end, 0};
            end = page.start + link_bytes(page.start);
        }
        if (page.start != to) {
            ask_for(fd, from, to - from);
            from = page.start;
        }
        to = end;
    }
    ask_for(fd, from, to - from);
}

} // namespace

void note_directory(DjvuFile& file, FileOffset data_start, std::uint32_t length, FileOffset form_end)
{
    ReadAhead* ahead = state_of(file);
    if (ahead->directory < 0 && length >= 3 + 4) {
        ahead->directory = data_start;
        ahead->directory_length = length;
        ahead->directory_end = std::min(form_end, file.size);
    }
}

bool read_ahead(DjvuFile& file, FileOffset offset, bool leap)
{
    // Only a document with a directory is read ahead: the rest are single
    // pages, which a walk reads in a few windows.
    ReadAhead* ahead = file.ahead;
    if (ahead == nullptr)
        return false;
    // A walk that reads whole windows on end, headers close together, reads
    // as a copy does, and the system is told so: its read-ahead then keeps
    // as many bytes in flight as for a copy, which a network file system
    // needs to keep up.
    if (!leap && file.read_size >= window_capacity / 2 && ahead->reading != Reading::scouted)
        read_as_a_copy(file, *ahead);
    if (ahead->reading == Reading::undecided && leap)
        decide(file, *ahead, offset);
    if (ahead->reading == Reading::scouted)
        scout(file, *ahead, offset, leap);
    return ahead->reading == Reading::through;
}

void end_read_ahead(DjvuFile& file)
{
    ReadAhead* ahead = file.ahead;
    if (ahead == nullptr)
        return;
    if (ahead->map != nullptr)
        munmap(ahead->map, static_cast<std::size_t>(file.size));
    std::free(ahead->pages);
    file.ahead = nullptr;
}
