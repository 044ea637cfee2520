#include "invariant.h"

#include <cstdint>
#include <cstring>

namespace {

const char* const fixed_texts[] = {"Premature end of file", "Cannot read", "Cannot seek", "Cannot write",
                                   "Damaged chunk structure"};

// Whether offset holds the flags byte of a page-information chunk: the
// header, identifier and length, stands 17 bytes before it. The length is
// taken from the file as the run left it: where one INFO chunk's data holds
// another's header, repairing the first can lengthen the second, and a walk
// that meets the second again then rightly repairs it too. Repairs only turn
// 0 into 1, so a length is never shorter afterwards.
bool is_flags_byte(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                   std::size_t offset)
{
    if (offset < 17)
        return false;
    const unsigned char* header = after.data() + offset - 17;
    const std::uint32_t length = std::uint32_t{header[4]} << 24 | std::uint32_t{header[5]} << 16 |
                                 std::uint32_t{header[6]} << 8 | header[7];
    return std::memcmp(before.data() + offset - 17, "INFO", 4) == 0 && length >= 10;
}

} // namespace

std::string check_repair(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after,
                         const char* message)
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
    if (message == nullptr)
        return "";
    for (const char* text : fixed_texts)
        if (std::strcmp(message, text) == 0)
            return "";
    return std::string("unknown report \"") + message + "\"";
}
