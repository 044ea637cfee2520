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

// Position arithmetic wraps modulo 2^32, as the file's 32-bit lengths do.
FileOffset advance(FileOffset position, std::uint32_t count)
{
    return static_cast<FileOffset>(static_cast<std::uint32_t>(position) + count);
}

[[noreturn]] void damaged()
{
    errno = 0;
    fatal("Damaged chunk structure");
}

// Enters page and document forms and hands page information to the repair.
// Reads the form type of every form, nothing else of other chunks.
void handle_chunk(DjvuStream& stream, ChunkId id, FileOffset data_start, FileOffset data_end)
{
    if (id == chunk_form) {
        const ChunkId type = read_be32_at(stream, data_start);
        if (type == form_page || type == form_document) {
            if (stream.depth == max_form_depth)
                damaged();
            ++stream.depth;
            walk_chunks(stream, advance(data_start, 4), data_end);
            --stream.depth;
        }
    } else if (id == chunk_info) {
        // A shorter chunk (the older 9-byte layout) has no flags byte of its
        // own: offset 9 would be its pad byte or the next chunk's.
        const std::uint32_t length = static_cast<std::uint32_t>(data_end) - static_cast<std::uint32_t>(data_start);
        if (length >= info_with_flags)
            fix_orientation(stream, data_start);
    }
}

} // namespace

void walk_chunks(DjvuStream& stream, FileOffset start, FileOffset end)
{
    FileOffset position = start;
    while (position < end) {
        // Overlapping forms make the walk meet the same chunks again, as
        // often as exponentially; the budget ends such a walk.
        if (stream.identifiers_left == 0)
            damaged();
        --stream.identifiers_left;
        const ChunkId id = read_be32_at(stream, position);
        FileOffset next;
        if (id == chunk_marker) {
            next = advance(position, 4);
        } else {
            const std::uint32_t length = read_be32_at(stream, advance(position, 4));
            // A length of 2^31 or more would move the walk back or keep it in
            // place: such a chunk reaches as far as a FileOffset can and is
            // the last one of its level.
            if (length > static_cast<std::uint32_t>(INT32_MAX)) {
                handle_chunk(stream, id, advance(position, 8), INT32_MAX);
                return;
            }
            next = advance(position, 8 + length);
            handle_chunk(stream, id, advance(position, 8), next);
        }
        if (next & 1)
            next = advance(next, 1);
        position = next;
    }
}
