#include "invariant.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

namespace {

using Bytes = std::vector<unsigned char>;

const char* const fixed_texts[] = {"Premature end of file", "Cannot read", "Cannot seek", "Cannot write",
                                   "Damaged chunk structure"};

std::uint32_t be32(const Bytes& bytes, std::size_t at)
{
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

// Whether offset holds the flags byte of a page-information chunk: the
// header, identifier and length, stands 17 bytes before it. The length is
// taken from the file as the run left it: where one INFO chunk's data holds
// another's header, repairing the first can lengthen the second, and a walk
// that meets the second again then rightly repairs it too. Repairs only turn
// 0 into 1, so a length is never shorter afterwards.
bool is_flags_byte(const Bytes& before, const Bytes& after, std::size_t offset)
{
    if (offset < 17)
        return false;
    return std::memcmp(before.data() + offset - 17, "INFO", 4) == 0 && be32(after, offset - 17 + 4) >= 10;
}

// A reading of the file by the format's rules, in 64-bit offsets, apart
// from the tool's own walker: the flags bytes of the page-information
// chunks that a successful run reaches.
struct Reading {
    std::set<std::int64_t> chunks; // where each chunk met starts
    std::vector<std::int64_t> flags;
    // Chunks that overlap: a repair can change a header that the walk reads
    // later, so what it reaches depends on the repairs.
    bool overlapping = false;
    bool ran_off = false; // a read past the end, or nesting past 64: the run fails
};

void read_level(const Bytes& bytes, std::int64_t start, std::int64_t end, int depth, Reading& reading)
{
    const std::int64_t size = static_cast<std::int64_t>(bytes.size());
    std::int64_t at = start;
    while (at < end && !reading.overlapping && !reading.ran_off) {
        if (!reading.chunks.insert(at).second) {
            reading.overlapping = true;
            return;
        }
        if (at + 4 > size) {
            reading.ran_off = true;
            return;
        }
        if (std::memcmp(bytes.data() + at, "AT&T", 4) == 0) {
            at += 4;
            continue;
        }
        if (at + 8 > size) {
            reading.ran_off = true;
            return;
        }
        const std::int64_t data = at + 8;
        const std::int64_t chunk_end = data + be32(bytes, static_cast<std::size_t>(at + 4));
        // Past the end of its form, the chunk holds the headers that the
        // enclosing level reads next.
        if (depth > 0 && chunk_end > end) {
            reading.overlapping = true;
            return;
        }
        if (std::memcmp(bytes.data() + at, "FORM", 4) == 0) {
            if (data + 4 > size) {
                reading.ran_off = true;
                return;
            }
            const bool entered = std::memcmp(bytes.data() + data, "DJVU", 4) == 0 ||
                                 std::memcmp(bytes.data() + data, "DJVM", 4) == 0;
            if (entered && depth == 64) {
                reading.ran_off = true;
                return;
            }
            if (entered)
                read_level(bytes, data + 4, std::min<std::int64_t>(chunk_end, INT32_MAX), depth + 1, reading);
        } else if (std::memcmp(bytes.data() + at, "INFO", 4) == 0 && chunk_end - data >= 10) {
            // A flags byte past the end of the enclosing form is another
            // chunk's byte.
            const std::int64_t flags = data + 9;
            if (flags >= size)
                reading.ran_off = true;
            else if (flags < end)
                reading.flags.push_back(flags);
        }
        if (chunk_end >= INT32_MAX)
            return;
        at = chunk_end + (chunk_end & 1);
    }
}

} // namespace

std::string check_repair(const Bytes& before, const Bytes& after, const char* message)
{
    if (before.size() != after.size())
        return "the file changed its size from " + std::to_string(before.size()) + " to " +
               std::to_string(after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i])
            continue;
        if (before[i] != 0 || after[i] != 1)
            return "byte " + std::to_string(i) + " changed from " + std::to_string(before[i]) + " to " +
                   std::to_string(after[i]);
        if (!is_flags_byte(before, after, i))
            return "byte " + std::to_string(i) + " is no INFO flags byte but changed";
    }
    if (message != nullptr && std::find_if(std::begin(fixed_texts), std::end(fixed_texts), [&](const char* text) {
                                  return std::strcmp(message, text) == 0;
                              }) == std::end(fixed_texts))
        return std::string("unknown report \"") + message + "\"";
    Reading reading;
    read_level(before, 0, static_cast<std::int64_t>(before.size()), 0, reading);
    // The walk's bounds (identifiers, bytes and reads) end only walks that
    // meet the same chunks again: a file whose chunks do not overlap, nested
    // 64 deep at most, is never called damaged.
    if (message != nullptr) {
        if (std::strcmp(message, "Damaged chunk structure") == 0 && !reading.overlapping && !reading.ran_off)
            return "a file whose chunks do not overlap was called damaged";
        return "";
    }
    // Nothing wrong was written; where the file's chunks do not overlap,
    // everything that should have been repaired was.
    if (reading.overlapping)
        return "";
    if (reading.ran_off)
        return "the run succeeded on a file that ends inside its chunks";
    for (const std::int64_t flags : reading.flags)
        if (before[static_cast<std::size_t>(flags)] == 0 && after[static_cast<std::size_t>(flags)] != 1)
            return "the flags byte at " + std::to_string(flags) + " was not repaired";
    return "";
}
