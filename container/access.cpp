#include "container/container.h"
#include "container/read_ahead.h"

#include "cli/cli.h"

#include <algorithm>
#include <cstdint>

namespace {

// The read made where the walk leaps over a long body: a header and the
// small chunks that usually follow it.
constexpr std::int32_t small_read = 4096;

// The most the walk reads through between two of its reads, where the
// read-ahead has it read through.
constexpr std::int64_t through_gap = 4 * 1024 * 1024;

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

// Reads the bytes from start to end through the window, to no use but that
// the system streams them from storage: where requests cost more than
// bytes, reading through costs less than leaping. Only a hint: what it
// reads is not kept and not counted, and a failure or a stop signal ends it
// without a word, so the walk's reads, bounds and reports stay the same.
void read_gap(DjvuFile& file, std::int64_t start, std::int64_t end)
{
    for (std::int64_t at = start; at < end && stop_signal == 0;) {
        const std::int64_t count = std::min<std::int64_t>(window_capacity, end - at);
        const std::int64_t n = read_at(file.fd, file.window, static_cast<std::size_t>(count), at);
        if (n <= 0)
            return;
        at += n;
    }
}

// Reloads the window from offset on with at least count bytes.
//
// Dense files (headers a few hundred bytes apart) are cheapest read in large
// pieces: the read grows, doubling up to the whole window, while each miss
// lands at or just past the window's end. Sparse files (headers tens of
// kilobytes apart) are cheapest read a header at a time: after a leap over a
// long body the read falls back to small_read. Neither kind then costs more
// reads or copies than it needs.
//
// Raises "Cannot seek" for a negative offset and short_failure when the file
// ends before count bytes or the read fails.
const unsigned char* reload_window(DjvuFile& file, FileOffset offset, std::int32_t count, const char* short_failure)
{
    check_offset(offset);
    const std::int64_t window_end = advance(file.window_start, file.window_length);
    std::int64_t end;
    bool through;
    if (offset >= file.window_start && offset - window_end < file.read_size) {
        through = read_ahead(file, offset, false);
        // Growing reads are not cut at a page boundary: the few bytes that
        // would save cost less than the extra reads cutting them takes.
        file.read_size = file.read_size < window_capacity / 2 ? file.read_size * 2 : window_capacity;
        end = advance(offset, file.read_size);
    } else {
        // A small read after a leap ends at a page boundary: reaching into
        // the next page would make the system bring in a page (a hole of a
        // sparse file too) that the next leap skips.
        file.read_size = small_read;
        end = advance(offset, small_read) / page_size * page_size;
        if (end - offset < count)
            end += page_size;
        through = read_ahead(file, offset, true);
    }
    // The first read of a file takes a whole window, as a copy's would: the
    // system then starts its read-ahead of the file as large as a copy's,
    // where small first reads would have a slow disk fetch the start of
    // every file in several requests.
    if (file.reads == 0)
        end = advance(offset, window_capacity);
    if (through && offset > window_end && offset - window_end <= through_gap)
        read_gap(file, window_end, offset);
    const std::int64_t wanted = end - offset;

    file.window_start = offset;
    file.window_length = 0;
    std::int64_t got = 0;
    while (got < count) {
        clear_system_error();
        const std::int64_t n = read_at(file.fd, file.window + got, static_cast<std::size_t>(wanted - got), offset + got);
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
    end_read_ahead(file);
    file.fd = fd;
    file.window_start = 0;
    file.window_length = 0;
    file.read_size = small_read / 2;
    file.bytes_read = 0;
    file.reads = 0;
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
}

std::uint32_t read_be32_at(DjvuFile& file, FileOffset offset)
{
    const unsigned char* bytes = window_bytes(file, offset, 4);
    if (bytes == nullptr)
        bytes = reload_window(file, offset, 4, "Premature end of file");
    return be32_of(bytes);
}
