// No read-ahead: the walk reads as it does from memory. For systems that
// cannot tell whether a file's bytes are in memory, and for the benchmark's
// build that shows what the read-ahead gains.
#include "container/read_ahead.h"

void note_directory(DjvuFile&, FileOffset, std::uint32_t, FileOffset) {}

bool read_ahead(DjvuFile&, FileOffset, bool)
{
    return false;
}

void end_read_ahead(DjvuFile&) {}
