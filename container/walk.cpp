#include "container/container.h"

#include "cli/cli.h"

#include <cerrno>
#include <cstdint>

namespace {

constexpr ChunkId chunk_marker = 0x41542654;  // "AT&T"
constexpr ChunkId chunk_form = 0x464F524D;    // "FORM"
constexpr ChunkId form_page = 0x444A5655;     // "DJVU"
constexpr ChunkId form_document = 0x444A564D; // "DJVM"
constexpr ChunkId chunk_info = 0x494E464F;    // "INFO"

// Page-information data holds the flags byte at offset 9.
constexpr std::uint32_t info_with_flags = 10;
// Real documents nest two forms deep; more than this is a damaged file, and
// the bound keeps the recursion off the end of the stack.
constexpr int max_form_depth = 64;

[[noreturn]] void damaged()
{
    errno = 0;
    fatal("Damaged chunk structure");
}

// Where the data of a chunk of length bytes from data_start ends: no further
// than the largest FileOffset, so that no position wraps.
FileOffset data_end_of(FileOffset data_start, std::uint32_t length)
{
    const std::int64_t end = std::int64_t{data_start} + length;
    return end < INT32_MAX ? static_cast<FileOffset>(end) : INT32_MAX;
}

// Enters page and document forms and hands page information to the repair.
// Reads the form type of every form, nothing else of other chunks. level_end
// is the end of the form that holds the chunk, or the file's size.
void handle_chunk(DjvuStream& stream, ChunkId id, FileOffset data_start, std::uint32_t length, FileOffset level_end)
{
    if (id == chunk_form) {
        const ChunkId type = read_be32_at(stream, data_start);
        if (type == form_page || type == form_document) {
            if (stream.depth == max_form_depth)
                damaged();
            ++stream.depth;
            walk_chunks(stream, data_start + 4, data_end_of(data_start, length));
            --stream.depth;
        }
    } else if (id == chunk_info && length >= info_with_flags) {
        // A shorter chunk (the older 9-byte layout) has no flags byte of its
        // own: offset 9 would be its pad byte or the next chunk's. So has one
        // whose form ends before offset 9: the byte there, inside the file,
        // belongs to a chunk that follows the form.
        const std::int64_t flags = std::int64_t{data_start} + 9;
        if (flags >= level_end && flags < stream.size)
            return;
        fix_orientation(stream, data_start);
    }
}

} // namespace

void walk_chunks(DjvuStream& stream, FileOffset start, FileOffset end)
{
    FileOffset position = start;
    while (position < end) {
        // Overlapping forms make the walk meet the same chunks again, as
        // often as exponentially; the budgets end such a walk.
        if (stream.identifiers_left == 0 || stream.bytes_read > stream.bytes_allowed)
            damaged();
        --stream.identifiers_left;
        // The reads below succeed only inside the file, so position + 8 and
        // the form type's position + 12 stay within FileOffset.
        const ChunkId id = read_be32_at(stream, position);
        std::int64_t next;
        if (id == chunk_marker) {
            next = std::int64_t{position} + 4;
        } else {
            const std::uint32_t length = read_be32_at(stream, position + 4);
            handle_chunk(stream, id, position + 8, length, end);
            next = std::int64_t{position} + 8 + length;
        }
        // A chunk that reaches the largest FileOffset (a length of 2^31 or
        // more among them, which would move the walk back or keep it in
        // place) is the last one of its level.
        if (next >= INT32_MAX)
            return;
        position = static_cast<FileOffset>(next + (next & 1));
    }
}
