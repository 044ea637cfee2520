// Read-ahead where the system cannot tell whether a file's bytes are in
// memory: none. The walk reads as it does from memory.
#include "container/container.h"

void note_directory(DjvuFile&, FileOffset, std::uint32_t) {}

bool read_ahead(DjvuFile&, FileOffset, bool)
{
    return false;
}

void end_read_ahead(DjvuFile&) {}
