#include "container/container.h"

#include <cstdio>

void fix_orientation(DjvuStream& stream, FileOffset data_start)
{
    const FileOffset flags = static_cast<FileOffset>(static_cast<std::uint32_t>(data_start) + 9u);
    if (read_byte_at(stream, flags) != 0)
        return;
    // The byte is in the file before the line goes out: an interrupted run
    // never announces a repair that was not made.
    write_byte_at(stream, flags, 1);
    std::fputs("correcting orientation\n", stdout);
}
