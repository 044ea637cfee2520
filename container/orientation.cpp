#include "container/container.h"

#include "cli/cli.h"

#include <cerrno>
#include <cstdint>

void fix_orientation(DjvuStream& stream, FileOffset data_start)
{
    const std::int64_t offset = std::int64_t{data_start} + 9;
    // No file the tool takes reaches past the largest FileOffset.
    if (offset > INT32_MAX) {
        errno = 0;
        fatal("Cannot read");
    }
    const FileOffset flags = static_cast<FileOffset>(offset);
    if (read_byte_at(stream, flags) != 0)
        return;
    // The byte is in the file before the line goes out: an interrupted run
    // never announces a repair that was not made.
    write_byte_at(stream, flags, 1);
    print_line("correcting orientation\n");
}
