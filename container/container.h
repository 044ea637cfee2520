#pragma once

#include <cstdint>

// A signed 32-bit absolute byte position in the open file.
using FileOffset = std::int32_t;
// A chunk identifier: four ASCII bytes read as one big-endian number.
using ChunkId = std::uint32_t;

// The largest read the window makes at once.
constexpr std::int32_t window_capacity = 128 * 1024;

// The open file: its descriptor and a read window over it. The window holds
// the bytes from window_start on, window_length of them; writes go straight
// to the file and into the window, so a read after a write sees the byte.
struct DjvuStream {
    int fd;
    FileOffset window_start;
    std::int32_t window_length;
    // How much the next read that misses the window asks for: it grows while
    // the walk meets headers close together and falls back to a small read
    // where it leaps over long chunk bodies.
    std::int32_t read_size;
    // The file's size, and how many bytes the reads have returned so far.
    FileOffset size;
    std::int64_t bytes_read;
    // How many more chunk identifiers this file's walk may read, how many
    // bytes its reads may return in all, and how many forms it is inside:
    // bounds that end the walk on damaged files.
    std::int64_t identifiers_left;
    std::int64_t bytes_allowed;
    int depth;
    unsigned char window[window_capacity];
};

// Makes stream serve the open file fd of size bytes, with an empty window and
// fresh bounds for the walk.
void attach_stream(DjvuStream& stream, int fd, FileOffset size);

// Returns the byte at offset. Raises "Cannot seek" for a negative offset and
// "Cannot read" when the file holds no byte there.
unsigned read_byte_at(DjvuStream& stream, FileOffset offset);

// Writes value at offset, straight to the file. Raises "Cannot seek" for a
// negative offset and "Cannot write" when the file does not take the byte.
void write_byte_at(DjvuStream& stream, FileOffset offset, unsigned char value);

// Returns the big-endian 32-bit number at offset. Raises "Cannot seek" for a
// negative offset and "Premature end of file" when fewer than four bytes are
// there.
std::uint32_t read_be32_at(DjvuStream& stream, FileOffset offset);

// Walks the chunks from start for as long as the position is below end,
// entering page and document forms and repairing page-information chunks.
// Raises the failures of the accessors and "Damaged chunk structure".
void walk_chunks(DjvuStream& stream, FileOffset start, FileOffset end);

// Writes 1 into the flags byte of the page-information chunk whose data
// starts at data_start if it holds 0, and says so on standard output.
void fix_orientation(DjvuStream& stream, FileOffset data_start);

// Bytes of the window that hold offset and the count bytes after it, or null
// when the window does not hold them all.
inline const unsigned char* window_bytes(const DjvuStream& stream, FileOffset offset, std::uint32_t count)
{
    const std::uint32_t into = static_cast<std::uint32_t>(offset) - static_cast<std::uint32_t>(stream.window_start);
    const std::uint32_t length = static_cast<std::uint32_t>(stream.window_length);
    if (into < length && length - into >= count)
        return stream.window + into;
    return nullptr;
}
