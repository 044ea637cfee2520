// Systems that do not state where a file's bytes are: every question
// cannot tell, every hint is dropped, and the reader reads every file as it
// reads one in memory. The benchmark's build without read-ahead links this
// file too.
#include "platform/storage.h"

int in_memory(SystemFile, MemoryLook&, std::int64_t)
{
    return -1;
}

void end_look(MemoryLook&) {}

bool on_solid_state(SystemFile)
{
    return false;
}

void advise_access(SystemFile, Access) {}

void advise_will_need(SystemFile, std::int64_t, std::int64_t) {}

void advise_drop(SystemFile, std::int64_t, std::int64_t) {}
