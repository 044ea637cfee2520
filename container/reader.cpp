// The reader: the one place that reads the open file. The walk asks it for
// bytes at offsets and tells it the document's directory; how the bytes
// arrive is the reader's alone.
//
// The bytes come through a read window. Dense files (headers a few hundred
// bytes apart) are cheapest read in large pieces: the read grows, doubling
// up to the whole window, while each miss lands at or just past the
// window's end. Sparse files (headers tens of kilobytes apart) are cheapest
// read a header at a time: after a leap over a long body the read falls
// back to small_read. Neither kind then costs more reads or copies than it
// needs.
//
// Read-ahead. A walk over a file in memory never waits. One over a file on
// storage waits wherever it leaps over a long body, one request at a time,
// since each header's place comes from the one before. Where, at the first
// leap, the first bytes of pages spread over the document's directory are
// not all in memory, the file is read in one of two ways, chosen once from
// what the system states about where it lives:
//
// - Read through, as a copy reads: the system is asked to read the file a
//   little ahead of the walk, bodies too. On a rotating disk a request
//   costs as much as a megabyte read through, and on a network or
//   user-space file system each read waits for a round trip; a device that
//   cannot be told is taken for one of those.
// - Scouted: on a solid-state disk a request costs about as much as a few
//   kilobytes read. The listed pages are asked for ahead of the walk, many
//   at once, so that they wait together with the device's queue full: a
//   page of scouted_page or more by the chain of its headers, one link a
//   step, shorter ones whole, neighbours in one call. The links read ahead
//   are kept for the walk, which takes them in place of reads of its own.
//   The system's own read-ahead is off, since it would read the bodies the
//   walk leaps over. Where the walk's reads turn out a few kilobytes apart,
//   a request for each costs more than the bytes between, and the rest of
//   the file is read as it is, the system's read-ahead on again.
//
// No clock takes part: the same file on the same device is read the same way
// every run. The walk reads every header itself and trusts nothing from the
// directory, so a lying directory changes what is asked for, never the bytes
// or the messages; and a read that fails after a hint is made once more
// without it, so hints never fail a walk that would succeed without them.
#include "container/container.h"

#include "cli/cli.h"
#include "platform/storage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The read made where the walk leaps over a long body: a header and the
// small chunks that usually follow it.
constexpr std::int32_t small_read = 4096;

// How far ahead of a leaping walk the system reads a file read through, in
// pieces at whole multiples of their size, which its requests then fill.
constexpr std::int64_t through_lead = 4 * 1024 * 1024;
constexpr std::int64_t through_piece = 2 * 1024 * 1024;

// Around a read that failed after a hint, what is dropped from memory
// before the bytes are read once more: the largest piece the system reads
// in at once, which fails as a whole where any block of it fails.
constexpr std::int64_t failed_piece = 2 * 1024 * 1024;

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
// at most, most of them read with the one before. The links kept for the
// walk: three a page for as many pages as are asked for ahead.
constexpr int links_per_page = 16;
constexpr std::size_t kept_links = 4 * most_ahead;

// The listed pages whose first bytes are looked at to tell a file in
// memory: few enough that a file in memory is told in a few hundred
// microseconds, spread over the file.
constexpr std::size_t pages_looked_at = 16;

enum class Reading { undecided, as_it_is, through, scouted };

// One page from the directory: where it starts and where the next begins.
struct Page {
    std::int64_t start, end;
};

// A page whose chain of headers is followed ahead of the walk: the next
// header's offset, whose bytes the system has been asked for, the end of
// the page's form and the links followed.
struct Chain {
    std::int64_t at, end;
    int links;
};

// A link read ahead and kept for the walk: its bytes from start on, length
// of them; a length of 0 is a free place.
struct Link {
    std::int64_t start;
    std::int64_t length;
};

} // namespace

struct ReadAhead {
    Reading reading;
    // Whether the system has been given a hint for the file; whether one is
    // given for good (as for a copy, or as it reads by itself).
    bool hinted, settled;
    // The first directory chunk met: its data and the end of its form; -1
    // for none yet.
    FileOffset directory, directory_end;
    std::uint32_t directory_length;
    // The directory's pages; the first the walk has not passed; how many
    // have been asked for; how many to keep asked for ahead of the walk.
    Page* pages;
    std::size_t count, walked, asked, ahead;
    Chain chains[most_ahead];
    std::size_t chain_count;
    // The links kept, and their bytes, 2 pages of memory each; null where
    // there is no room for them.
    Link links[kept_links];
    unsigned char* link_bytes;
    // Where the walk was when scouting began: its page, and its offset
    // less the bytes it had read; the reads it has made since.
    std::size_t first_walked;
    FileOffset first_offset;
    std::int64_t walk_reads;
    // How far the system has been asked to read a file read through.
    std::int64_t asked_to;
    MemoryLook look;
};

namespace {

std::int64_t page_bytes()
{
    return memory_page_size();
}

// The count bytes of the window from offset on, or null when the window
// does not hold them all.
unsigned char* window_bytes(DjvuFile& file, FileOffset offset, std::uint32_t count)
{
    const std::uint32_t into = static_cast<std::uint32_t>(offset) - static_cast<std::uint32_t>(file.window_start);
    const std::uint32_t length = static_cast<std::uint32_t>(file.window_length);
    if (into < length && length - into >= count)
        return file.window + into;
    return nullptr;
}

// A negative offset has no byte to position to.
void check_offset(FileOffset offset)
{
    if (offset < 0) {
        set_system_error(error_negative_offset);
        fatal("Cannot seek");
    }
}

void hint(DjvuFile& file, Access access)
{
    advise_access(file.fd, access);
    file.ahead->hinted = true;
}

void ask_for(DjvuFile& file, std::int64_t offset, std::int64_t count)
{
    advise_will_need(file.fd, offset, count);
    file.ahead->hinted = true;
}

// Has the system read ahead of the walk as far as of a copy, once.
void read_as_a_copy(DjvuFile& file)
{
    if (!file.ahead->settled)
        hint(file, Access::sequential);
    file.ahead->settled = true;
}

// The pages the directory lists, in order: each entry after the directory,
// past the one kept before it and inside the directory's form, where a
// page's form header fits; the rest are dropped. A page ends where the next
// begins, the last where the form ends. Null where there are none.
Page* directory_pages(const DjvuFile& file, const ReadAhead& ahead, std::size_t& count)
{
    // The first byte marks a bundled document; the next two count its
    // components, whose offsets follow, 4 bytes each.
    count = 0;
    const std::size_t length = std::min<std::size_t>(ahead.directory_length, 3 + 4 * 65535);
    unsigned char* bytes = static_cast<unsigned char*>(std::malloc(length));
    const std::size_t listed =
        bytes != nullptr &&
                read_at(file.fd, bytes, length, ahead.directory) == static_cast<std::int64_t>(length) &&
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

// Whether the byte at offset is in memory or on its way there; true where
// the system cannot tell, so that the file is read as it is.
bool resident_or_unknown(DjvuFile& file, std::int64_t offset)
{
    return in_memory(file.fd, file.ahead->look, offset) != 0;
}

// Decides, at the first leap, to offset, how the file is read: as it is
// where the leap's bytes and the first bytes of listed pages spread over
// the whole directory (all of them, up to pages_looked_at; and the file's
// last byte, where no listed page lies past the leap) are in memory, as any
// walk of the file leaves them; else from where the file lives. A file of
// which a reader of its first and last pages left those alone in memory is
// read as one on storage.
void decide(DjvuFile& file, ReadAhead& ahead, FileOffset offset)
{
    if (ahead.directory < 0 || offset >= file.size)
        return;
    ahead.pages = directory_pages(file, ahead, ahead.count);
    bool resident = resident_or_unknown(file, offset);
    const std::size_t looked_at = std::min(ahead.count, pages_looked_at);
    for (std::size_t i = 0; resident && i < looked_at; ++i)
        resident =
            resident_or_unknown(file, ahead.pages[looked_at < 2 ? 0 : i * (ahead.count - 1) / (looked_at - 1)].start);
    if (resident && (ahead.pages == nullptr || ahead.pages[ahead.count - 1].start <= offset))
        resident = resident_or_unknown(file, file.size - 1);
    ahead.reading = Reading::as_it_is;
    if (resident)
        return;
    if (!on_solid_state(file.fd)) {
        ahead.reading = Reading::through;
        read_as_a_copy(file);
    } else if (ahead.pages != nullptr) {
        ahead.reading = Reading::scouted;
        ahead.ahead = most_ahead;
        ahead.link_bytes = static_cast<unsigned char*>(std::malloc(kept_links * 2 * page_bytes()));
        // The walk's own reads are all asked for: the system's read-ahead
        // would read the bodies it leaps over.
        hint(file, Access::random);
    }
}

// Keeps the system reading a little ahead of a walk that reads the file
// through.
void read_through(DjvuFile& file, ReadAhead& ahead, FileOffset offset)
{
    if (ahead.asked_to < offset)
        ahead.asked_to = offset / through_piece * through_piece;
    while (ahead.asked_to < std::min<std::int64_t>(advance(offset, through_lead), file.size)) {
        ask_for(file, ahead.asked_to, through_piece);
        ahead.asked_to += through_piece;
    }
}

// The bytes a link of a chain takes: to the end of its header's page of
// memory, and through the next where too little of a header is left in it.
std::int64_t link_length(std::int64_t at)
{
    std::int64_t count = page_bytes() - at % page_bytes();
    if (count < form_header)
        count += page_bytes();
    return count;
}

// The kept link that holds the count bytes from offset on, or null.
Link* link_holding(ReadAhead& ahead, std::int64_t offset, std::int64_t count)
{
    if (ahead.link_bytes == nullptr)
        return nullptr;
    for (Link& link : ahead.links)
        if (link.length > 0 && link.start <= offset && offset + count <= link.start + link.length)
            return &link;
    return nullptr;
}

unsigned char* bytes_of(const ReadAhead& ahead, const Link& link)
{
    return ahead.link_bytes + (&link - ahead.links) * 2 * page_bytes();
}

// Reads the chain's next link into a free place and every header after it
// that the bytes hold, up to the end of the page's form; asks for the link
// after. Returns whether the chain goes on.
bool follow(DjvuFile& file, ReadAhead& ahead, Chain& chain)
{
    Link* link = std::find_if(std::begin(ahead.links), std::end(ahead.links), [](const Link& place) { return place.length == 0; });
    if (link == std::end(ahead.links))
        return true;
    const std::int64_t start = chain.at;
    unsigned char* bytes = bytes_of(ahead, *link);
    const std::int64_t n = read_at(file.fd, bytes, static_cast<std::size_t>(link_length(start)), start);
    if (n < form_header || ++chain.links == links_per_page)
        return false;
    *link = {start, n};
    while (chain.at + form_header <= start + n) {
        const unsigned char* header = bytes + (chain.at - start);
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
    ask_for(file, chain.at, link_length(chain.at));
    return true;
}

// Keeps the pages after the walk's asked for, up to ahead of them: a long
// page by the chain of its headers, one link a step, a shorter one whole.
// Arriving at a page asked for whose first bytes have left memory, as a
// small memory limit makes them, asks for fewer pages ahead; arriving at
// one in memory, for one more.
void scout(DjvuFile& file, ReadAhead& ahead, FileOffset offset, bool leap)
{
    while (ahead.walked < ahead.count && ahead.pages[ahead.walked].end <= offset)
        ++ahead.walked;
    // What the walk has cost since scouting began, counting a read as
    // dense_read bytes, against the bytes it has walked over.
    if (ahead.walk_reads++ == 0) {
        ahead.first_walked = ahead.walked;
        ahead.first_offset = offset - file.bytes_read;
    } else if (ahead.walked >= ahead.first_walked + pages_judged &&
               ahead.walk_reads * dense_read > offset - file.bytes_read - ahead.first_offset) {
        // Whatever was hinted before: scouting turned the system's
        // read-ahead off.
        ahead.reading = Reading::as_it_is;
        ahead.settled = true;
        hint(file, Access::normal);
        return;
    }
    if (leap && ahead.walked < ahead.asked && offset == ahead.pages[ahead.walked].start) {
        const bool kept =
            link_holding(ahead, offset, 1) != nullptr || in_memory(file.fd, ahead.look, offset) == 1;
        ahead.ahead = kept ? std::min(ahead.ahead + 1, most_ahead) : std::max(ahead.ahead / 2, least_ahead);
    }
    for (Link& link : ahead.links)
        if (link.start + link.length <= offset)
            link.length = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; ahead.link_bytes != nullptr && i < ahead.chain_count; ++i) {
        Chain chain = ahead.chains[i];
        if (chain.at >= offset && follow(file, ahead, chain))
            ahead.chains[kept++] = chain;
    }
    ahead.chain_count = kept;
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
            if (ahead.chain_count == most_ahead || ahead.link_bytes == nullptr)
                continue;
            ahead.chains[ahead.chain_count++] = {page.start, page.end, 0};
            end = page.start + link_length(page.start);
        }
        if (page.start != to) {
            ask_for(file, from, to - from);
            from = page.start;
        }
        to = end;
    }
    ask_for(file, from, to - from);
}

// Before a read at offset, leap telling whether it follows a leap over a
// long body: decides how the file is read, at the first leap, and keeps
// the reading going.
void read_ahead(DjvuFile& file, FileOffset offset, bool leap)
{
    // Only a document with a directory is read ahead: the rest are single
    // pages, which a walk reads in a few windows.
    ReadAhead* ahead = file.ahead;
    if (ahead == nullptr)
        return;
    // A walk that reads whole windows on end, headers close together, reads
    // as a copy does, and the system is told so: its read-ahead then keeps
    // as many bytes in flight as for a copy, which a network file system
    // needs to keep up.
    if (!leap && file.read_size >= window_capacity / 2 && ahead->reading != Reading::scouted)
        read_as_a_copy(file);
    if (ahead->reading == Reading::undecided && leap)
        decide(file, *ahead, offset);
    // A walk that reads on from its window has the system reading ahead
    // of it by itself; one that leaps is asked for.
    if (ahead->reading == Reading::through && leap)
        read_through(file, *ahead, offset);
    if (ahead->reading == Reading::scouted)
        scout(file, *ahead, offset, leap);
}

// Where a read fails after the system was given a hint for the file, the
// hint may be what failed it: the system read a large piece around the
// bytes, and one bad block elsewhere in it failed the whole piece. Takes
// the hints back, for good, and drops the piece from memory, so that the
// read made once more reads the bytes as a walk without hints would.
// Returns whether there is a read to make once more.
bool take_hints_back(DjvuFile& file, FileOffset offset)
{
    ReadAhead* ahead = file.ahead;
    if (ahead == nullptr || !ahead->hinted)
        return false;
    ahead->hinted = false;
    ahead->settled = true;
    ahead->reading = Reading::as_it_is;
    advise_access(file.fd, Access::random);
    advise_drop(file.fd, offset / failed_piece * failed_piece, failed_piece);
    return true;
}

// Reloads the window from offset on with at least count bytes. Raises
// "Cannot seek" for a negative offset and short_failure when the file ends
// before count bytes or the read fails.
const unsigned char* reload_window(DjvuFile& file, FileOffset offset, std::int32_t count, const char* short_failure)
{
    check_offset(offset);
    const std::int64_t window_end = advance(file.window_start, file.window_length);
    const std::int64_t page = page_bytes();
    const bool leap = !(offset >= file.window_start && offset - window_end < file.read_size);
    std::int64_t end;
    if (!leap) {
        read_ahead(file, offset, false);
        // Growing reads are not cut at a page boundary: the few bytes that
        // would save cost less than the extra reads cutting them takes.
        file.read_size = file.read_size < window_capacity / 2 ? file.read_size * 2 : window_capacity;
        end = advance(offset, file.read_size);
    } else {
        // A small read after a leap ends at a page boundary: reaching into
        // the next page would make the system bring in a page (a hole of a
        // sparse file too) that the next leap skips.
        file.read_size = small_read;
        end = advance(offset, small_read) / page * page;
        if (end - offset < count)
            end += page;
        read_ahead(file, offset, true);
    }
    // The first read of a file takes a whole window, as a copy's would: the
    // system then starts its read-ahead of the file as large as a copy's,
    // where small first reads would have a slow disk fetch the start of
    // every file in several requests.
    if (file.reads == 0)
        end = advance(offset, window_capacity);
    const std::int64_t wanted = std::min<std::int64_t>(end - offset, window_capacity);

    file.window_start = offset;
    file.window_length = 0;
    std::int64_t got = 0;
    // A link read ahead serves a leap in place of a read.
    if (Link* link = leap && file.ahead != nullptr ? link_holding(*file.ahead, offset, count) : nullptr) {
        got = std::min(link->start + link->length - offset, wanted);
        std::memcpy(file.window, bytes_of(*file.ahead, *link) + (offset - link->start), static_cast<std::size_t>(got));
        link->length = 0;
        file.bytes_read += got;
    }
    while (got < count) {
        clear_system_error();
        std::int64_t n = read_at(file.fd, file.window + got, static_cast<std::size_t>(wanted - got), offset + got);
        if (n < 0 && take_hints_back(file, offset)) {
            clear_system_error();
            n = read_at(file.fd, file.window + got, static_cast<std::size_t>(wanted - got), offset + got);
            // From here on the file is read as the system reads by itself.
            const SystemError error = system_error();
            advise_access(file.fd, Access::normal);
            set_system_error(error);
        }
        if (n <= 0)
            fatal(short_failure);
        got += n;
        file.bytes_read += n;
    }
    file.window_length = static_cast<std::int32_t>(got);
    ++file.reads;
    return file.window;
}

} // namespace

void attach_file(DjvuFile& file, SystemFile fd)
{
    detach_file(file);
    file.fd = fd;
    file.window_start = 0;
    file.window_length = 0;
    file.read_size = small_read / 2;
    file.bytes_read = 0;
    file.reads = 0;
}

void detach_file(DjvuFile& file)
{
    ReadAhead* ahead = file.ahead;
    if (ahead == nullptr)
        return;
    end_look(ahead->look);
    std::free(ahead->pages);
    std::free(ahead->link_bytes);
    file.ahead = nullptr;
}

namespace {

// The read-ahead of the one file the tool reads at a time, in one place, so
// that a run that reads nothing ahead allocates nothing.
ReadAhead state;

} // namespace

void note_directory(DjvuFile& file, FileOffset data_start, std::uint32_t length, FileOffset form_end)
{
    if (file.ahead == nullptr) {
        state = ReadAhead{};
        state.directory = -1;
        file.ahead = &state;
    }
    if (state.directory < 0 && length >= 3 + 4) {
        state.directory = data_start;
        state.directory_length = length;
        state.directory_end = std::min(form_end, file.size);
    }
}

unsigned read_byte_at(DjvuFile& file, FileOffset offset)
{
    const unsigned char* byte = window_bytes(file, offset, 1);
    if (byte == nullptr)
        byte = reload_window(file, offset, 1, "Cannot read");
    return *byte;
}

void write_byte_at(DjvuFile& file, FileOffset offset, unsigned char value)
{
    check_offset(offset);
    clear_system_error();
    if (write_at(file.fd, &value, 1, offset) != 1)
        fatal("Cannot write");
    if (unsigned char* byte = window_bytes(file, offset, 1))
        *byte = value;
    if (file.ahead != nullptr)
        if (Link* link = link_holding(*file.ahead, offset, 1))
            bytes_of(*file.ahead, *link)[offset - link->start] = value;
}

std::uint32_t read_be32_at(DjvuFile& file, FileOffset offset)
{
    const unsigned char* bytes = window_bytes(file, offset, 4);
    if (bytes == nullptr)
        bytes = reload_window(file, offset, 4, "Premature end of file");
    return be32_of(bytes);
}
