#include "container/container.h"

#include "cli/cli.h"

#include <algorithm>
#include <cstdint>

namespace {

// Real documents nest two forms deep; more than this is a damaged file, and
// the bound keeps the recursion off the end of the stack.
constexpr int max_form_depth = 64;

[[noreturn]] void damaged()
{
    clear_system_error();
    fatal("Damaged chunk structure");
}

// Enters page and document forms and hands page information to the repair.
// Reads the form type of every form, nothing else of other chunks. level_end
// is the end of the form that holds the chunk, or the file's size.
void handle_chunk(DjvuFile& file, ChunkId id, FileOffset data_start, std::uint32_t length, FileOffset level_end)
{
    if (id == chunk_form) {
        const ChunkId type = read_be32_at(file, data_start);
        if (type == form_page || type == form_document) {
            if (file.depth == max_form_depth)
                damaged();
            ++file.depth;
            // A form that reaches past the largest offset ends there.
            const std::int64_t form_end = std::min<std::int64_t>(advance(data_start, length), INT32_MAX);
            const FileOffset data_end = static_cast<FileOffset>(form_end);
            walk_chunks(file, static_cast<FileOffset>(advance(data_start, form_type_size)), data_end);
            --file.depth;
        }
    } else if (id == chunk_directory) {
        note_directory(file, data_start, length, level_end);
    } else if (id == chunk_info && length >= info_with_flags) {
        // A shorter chunk (the older 9-byte layout) has no flags byte of its
        // own: offset 9 would be its pad byte or the next chunk's. Nor has
        // one whose form ends at or before offset 9: the byte there, inside
        // the file, belongs to a chunk that follows the form.
        const std::int64_t flags = advance(data_start, info_flags_offset);
        if (flags >= level_end && flags < file.size)
            return;
        fix_orientation(file, data_start);
    }
}

} // namespace

void walk_file(DjvuFile& file, SystemFile fd, FileOffset size)
{
    attach_file(file, fd);
    file.size = size;
    // The bounds that end the walk of a damaged file, whose forms overlap so
    // that the walk meets the same chunks again, as often as exponentially.
    // A sound walk meets each chunk once, or twice where a page reaches past
    // the end of its document and the document's level meets the page's
    // chunks again; each bound is twice what that needs, and the 1024 and
    // the MiB give a small file the same room.
    //
    // Identifiers: a chunk is at least its 8-byte header, so a walk that
    // meets each chunk twice reads at most a quarter of the size in
    // identifiers (a file of 4-byte markers alone, met once, as many).
    file.identifiers_left = std::int64_t{size} / 4 + 1024;
    // Bytes: such a walk reads each byte at most twice.
    file.bytes_allowed = file.bytes_read + 2 * std::int64_t{size} + 1024 * 1024;
    // Reads: a read that misses the window either grows, taking at least
    // twice the bytes of the one before, or follows a leap of at least 4 KiB
    // past the window's end. The most a sound file can ask for is a small
    // read at every header with headers 8 KiB apart (a header just short of
    // a page end needs a second read for its length, and that one grows), so
    // about one read per 8 KiB, twice that where chunks are met twice. Without
    // this bound, headers that each cost a read of a few bytes would let a
    // crafted file of 2 GiB make hundreds of millions of system calls within
    // the other two bounds.
    file.reads_allowed = file.reads + std::int64_t{size} / 2048 + 1024;
    file.depth = 0;
    walk_chunks(file, 0, size);
    detach_file(file);
}

void walk_chunks(DjvuFile& file, FileOffset start, FileOffset end)
{
    FileOffset position = start;
    while (position < end) {
        // A stop asked for by a signal takes effect here, between two
        // chunks: never between a repair and its line.
        stop_if_signalled();
        // Overlapping forms make the walk meet the same chunks again, as
        // often as exponentially; the bounds end such a walk.
        if (file.identifiers_left == 0 || file.bytes_read > file.bytes_allowed || file.reads > file.reads_allowed)
            damaged();
        --file.identifiers_left;
        // Each read below succeeds only inside the file, so the offsets
        // after it (the length's, the data's) are FileOffsets too.
        const ChunkId id = read_be32_at(file, position);
        std::int64_t next;
        if (id == chunk_marker) {
            next = advance(position, id_size);
        } else {
            const std::uint32_t length = read_be32_at(file, static_cast<FileOffset>(advance(position, id_size)));
            const FileOffset data_start = static_cast<FileOffset>(advance(position, chunk_header));
            handle_chunk(file, id, data_start, length, end);
            next = advance(data_start, length);
        }
        // A chunk that reaches the largest FileOffset (a length of 2^31 or
        // more among them, which would move the walk back or keep it in
        // place) is the last one of its level.
        if (next >= INT32_MAX)
            return;
        position = static_cast<FileOffset>(next + (next & 1));
    }
}
