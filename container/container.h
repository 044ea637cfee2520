#pragma once

#include "cli/platform.h"

#include <cstdint>

// A signed 32-bit absolute byte position in the open file.
using FileOffset = std::int32_t;
// A chunk identifier: four ASCII bytes read as one big-endian number.
using ChunkId = std::uint32_t;

// The chunk identifiers and form types the walk and the read-ahead know.
constexpr ChunkId chunk_form = 0x464F524D;    // "FORM"
constexpr ChunkId form_page = 0x444A5655;     // "DJVU"
constexpr ChunkId form_document = 0x444A564D; // "DJVM"

// Every chunk starts with an identifier and a length, and a form's data
// with its type; the marker is an identifier alone.
constexpr std::int64_t id_size = 4;
constexpr std::int64_t chunk_header = id_size + 4;
constexpr std::int64_t form_type_size = 4;

// The system's unit of reading from storage.
constexpr std::int64_t page_size = 4096;

// The largest read the window makes at once.
constexpr std::int32_t window_capacity = 128 * 1024;

// Page information holds its flags byte at data offset 9, so a chunk needs
// 10 data bytes to have one of its own.
constexpr std::uint32_t info_flags_offset = 9;
constexpr std::uint32_t info_with_flags = info_flags_offset + 1;

// The helper that reads ahead of a walk from storage, and what it shares
// with the walk.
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
    // Read-ahead where the file is on storage: the first directory chunk
    // met (its data's offset and length; -1 for none yet), and how many
    // leaps have looked whether their bytes are in memory. After the
    // window, which stays where it was: the system's copy into it is as
    // fast as the window's place allows, and moving it made dense files up
    // to a fifth slower.
    FileOffset directory;
    std::uint32_t directory_length;
    int leaps_probed;
    // Whether the file is a block device, known from the first leap looked
    // at.
    bool block_device;
    // Whether the system has been asked to read ahead of the walk as far as
    // of a copy, since the walk reads the file in whole windows.
    bool streamed;
    // The helper reading ahead of the walk, or null.
    ReadAhead* ahead;
};

// Makes file serve the open descriptor fd, with an empty window.
void attach_file(DjvuFile& file, SystemFile fd);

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

// Takes the directory chunk whose data of length bytes starts at data_start
// as the pages to read ahead where the file turns out to be on storage.
void note_directory(DjvuFile& file, FileOffset data_start, std::uint32_t length);

// Before a read at offset, leap telling whether it follows a leap over a
// long body: finds out, on the first leaps, whether the file is on storage,
// and if so starts a helper that reads ahead of the walk what its directory
// suggests; then tells it where the walk is. Before a read that takes a
// whole window after the last, asks the system once for a copy's
// read-ahead. Returns whether the walk is to read the bytes before offset
// through, which on that storage costs less than waiting for each header.
// Raises nothing: read-ahead changes when bytes arrive, never which.
bool read_ahead(DjvuFile& file, FileOffset offset, bool leap);

// Stops the helper, waits for it and closes its descriptor; before the
// file's descriptor is closed, and before the process ends, also when a
// failure ends it.
void end_read_ahead(DjvuFile& file);

// Walks the whole attached file of size bytes, with fresh bounds for the
// walk. Raises what walk_chunks raises.
void walk_file(DjvuFile& file, FileOffset size);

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
