#include "container/container.h"

#include "cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace {

// The read made where the walk leaps over a long body: a header and the
// small chunks that usually follow it.
constexpr std::int32_t small_read = 4096;
constexpr std::int64_t page_size = 4096;

// Reloads the window from offset on with at least count bytes. The read grows
// to the full window while each miss lands at or just past the window's end
// (headers close together) and falls back to a small read after a leap, so
// that neither dense nor sparse files cost more reads or copies than needed.
// Raises "Cannot seek" for a negative offset and short_failure when the file
// ends before count bytes or the read fails.
const unsigned char* reload_window(DjvuStream& stream, FileOffset offset, std::int32_t count,
                                   const char* short_failure)
{
    if (offset < 0) {
        errno = EINVAL;
        fatal("Cannot seek");
    }
    const std::int64_t window_end = std::int64_t{stream.window_start} + stream.window_length;
    std::int64_t end;
    if (offset >= stream.window_start && offset - window_end < stream.read_size) {
        // Growing reads are left whole, which copies faster.
        stream.read_size = stream.read_size < window_capacity / 2 ? stream.read_size * 2 : window_capacity;
        end = std::int64_t{offset} + stream.read_size;
    } else {
        // A small read after a leap ends at a page boundary: reaching into
        // the next page would make the system bring in a page (a hole of a
        // sparse file too) that the next leap skips.
        stream.read_size = small_read;
        end = (std::int64_t{offset} + small_read) / page_size * page_size;
        if (end - offset < count)
            end += page_size;
    }
    // The window never reaches past the largest FileOffset.
    const std::int64_t wanted = std::min<std::int64_t>(end, std::int64_t{INT32_MAX} + 1) - offset;

    stream.window_start = offset;
    stream.window_length = 0;
    std::int64_t got = 0;
    while (got < count) {
        errno = 0;
        const ssize_t n = pread(stream.fd, stream.window + got, static_cast<size_t>(wanted - got), offset + got);
        if (n <= 0)
            fatal(short_failure);
        got += n;
        stream.bytes_read += n;
    }
    stream.window_length = static_cast<std::int32_t>(got);
    return stream.window;
}

} // namespace

void attach_stream(DjvuStream& stream, int fd, FileOffset size)
{
    stream.fd = fd;
    stream.window_start = 0;
    stream.window_length = 0;
    stream.read_size = small_read / 2;
    // An intact file has fewer headers than a quarter of its size; more than
    // half of it means overlapping forms walked again and again.
    stream.identifiers_left = std::int64_t{size} / 2 + 1024;
    // A walk that meets every chunk once reads each byte about once; reading
    // the file four times over means the walk is going round overlapping
    // forms, each header costing a read of up to a window.
    stream.size = size;
    stream.bytes_read = 0;
    stream.bytes_allowed = 4 * std::int64_t{size} + 1024 * 1024;
    stream.depth = 0;
}

unsigned read_byte_at(DjvuStream& stream, FileOffset offset)
{
    const unsigned char* byte = window_bytes(stream, offset, 1);
    if (byte == nullptr)
        byte = reload_window(stream, offset, 1, "Cannot read");
    return *byte;
}

void write_byte_at(DjvuStream& stream, FileOffset offset, unsigned char value)
{
    if (offset < 0) {
        errno = EINVAL;
        fatal("Cannot seek");
    }
    errno = 0;
    if (pwrite(stream.fd, &value, 1, offset) != 1)
        fatal("Cannot write");
    const std::uint32_t into = static_cast<std::uint32_t>(offset) - static_cast<std::uint32_t>(stream.window_start);
    if (into < static_cast<std::uint32_t>(stream.window_length))
        stream.window[into] = value;
}

std::uint32_t read_be32_at(DjvuStream& stream, FileOffset offset)
{
    const unsigned char* bytes = window_bytes(stream, offset, 4);
    if (bytes == nullptr)
        bytes = reload_window(stream, offset, 4, "Premature end of file");
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}
