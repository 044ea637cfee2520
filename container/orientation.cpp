#include "container/container.h"

#include "cli/cli.h"

#include <cstdint>

void fix_orientation(DjvuFile& file, FileOffset data_start)
{
    const std::int64_t offset = advance(data_start, info_flags_offset);
    // Past the largest FileOffset is past the end of every file the tool
    // takes.
    if (offset > INT32_MAX) {
        clear_system_error();
        fatal("Cannot read");
    }
    const FileOffset flags = static_cast<FileOffset>(offset);
    if (read_byte_at(file, flags) != 0)
        return;
    // The byte is in the file before the line goes out: an interrupted run
    // never announces a repair that was not made.
    write_byte_at(file, flags, 1);
    print_line("correcting orientation" TILTMEND_LINE_END);
}
