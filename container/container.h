#pragma once

#include "platform/platform.h"

#include <cstdint>

// A signed 32-bit absolute byte position in the open file.
using FileOffset = std::int32_t;
// A chunk identifier: four ASCII bytes read as one big-endian number.
using ChunkId = std::uint32_t;

// The chunk identifiers and form types the walk and the read-ahead know.
constexpr ChunkId chunk_marker = 0x41542654;    // "AT&T"
constexpr ChunkId chunk_form = 0x464F524D;      // "FORM"
constexpr ChunkId chunk_info = 0x494E464F;      // "INFO"
constexpr ChunkId chunk_directory = 0x4449524D; // "DIRM"
constexpr ChunkId form_page = 0x444A5655;       // "DJVU"
constexpr ChunkId form_document = 0x444A564D;   // "DJVM"

// Every chunk starts with an identifier and a length, and a form's data
// with its type; the marker is an identifier alone.
constexpr std::int64_t id_size = 4;
constexpr std::int64_t chunk_header = id_size + 4;
constexpr std::int64_t form_type_size = 4;
constexpr std::int64_t form_header = chunk_header + form_type_size;

// The largest read the window makes at once.
constexpr std::int32_t window_capacity = 128 * 1024;

// Page information holds its flags byte at data offset 9, so a chunk needs
// 10 data bytes to have one of its own.
constexpr std::uint32_t info_flags_offset = 9;
constexpr std::uint32_t info_with_flags = info_flags_offset + 1;

// What the reader keeps to read a file on storage ahead of the walk.
struct ReadAhead;

// The open file: its descriptor, a read window over it, and the state of
// the walk over it. The window holds the bytes from window_start on,
// window_length of them; writes go straight to the file and into the
// window, so a read after a write sees the byte.
struct DjvuFile {
    SystemFile fd;
    FileOffset window_start;
    std::int32_t window_length;
    // How much the next read that misses the window asks for: it grows while
    // the walk meets headers close together and falls back to a small read
    // where it leaps over long chunk bodies.
    std::int32_t read_size;
    // How many bytes the reads have returned since the file was attached,
    // and in how many reads.
    std::int64_t bytes_read;
    std::int64_t reads;
    // Set up by walk_file: the file's size, and the bounds that end the walk
    // of a damaged file: how many more chunk identifiers it may read, how
    // many bytes and how many reads it may make in all, and how many forms
    // it is in.
    FileOffset size;
    std::int64_t identifiers_left;
    std::int64_t bytes_allowed;
    std::int64_t reads_allowed;
    int depth;
    unsigned char window[window_capacity];
    // The read-ahead of a file on storage, or null; after the window, which
    // stays where it was.
    ReadAhead* ahead;
};

// Makes file serve the open descriptor fd, with an empty window.
void attach_file(DjvuFile& file, SystemFile fd);

// Forgets what the reader kept of the file; before its descriptor is closed.
void detach_file(DjvuFile& file);

// Takes the directory chunk whose data of length bytes starts at data_start,
// inside a form that ends at form_end, as the pages to read ahead. Changes
// when bytes arrive, never which: the walk trusts nothing the directory says.
void note_directory(DjvuFile& file, FileOffset data_start, std::uint32_t length, FileOffset form_end);

// Returns the byte at offset. Raises "Cannot seek" for a negative offset and
// "Cannot read" when the file holds no byte there.
unsigned read_byte_at(DjvuFile& file, FileOffset offset);

// Writes value at offset, straight to the file. Raises "Cannot seek" for a
// negative offset and "Cannot write" when the file does not take the byte.
void write_byte_at(DjvuFile& file, FileOffset offset, unsigned char value);

// Returns the big-endian 32-bit number at offset. Raises "Cannot seek" for a
// negative offset and "Premature end of file" when fewer than four bytes are
// there.
std::uint32_t read_be32_at(DjvuFile& file, FileOffset offset);

// Walks the whole open file fd of size bytes through file, with fresh
// bounds for the walk, and detaches it again. Raises what walk_chunks
// raises.
void walk_file(DjvuFile& file, SystemFile fd, FileOffset size);

// Walks the chunks from start for as long as the position is below end,
// entering page and document forms and repairing page-information chunks.
// Raises the failures of the accessors and "Damaged chunk structure".
void walk_chunks(DjvuFile& file, FileOffset start, FileOffset end);

// Writes 1 into the flags byte of the page-information chunk whose data
// starts at data_start if it holds 0, and says so on standard output.
// Raises "Cannot read" when the flags byte lies past the file's end.
void fix_orientation(DjvuFile& file, FileOffset data_start);

// The big-endian 32-bit number in the four bytes from bytes on.
inline std::uint32_t be32_of(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// The offset count bytes past position, in 64 bits so that it cannot wrap:
// callers compare it with the largest FileOffset before they use it as one.
inline std::int64_t advance(FileOffset position, std::int64_t count)
{
    return std::int64_t{position} + count;
}
