#pragma once

// What the system states about where an open file's bytes are, and the
// hints the tool may give it about reading them: Linux's answers in
// storage_linux.cpp; elsewhere (storage_none.cpp) every question answers
// "cannot tell" and every hint is dropped, so the reader reads a file as it
// reads one in memory.

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

// A mapping of a stretch of an open file, never touched, through which the
// system tells which of the file's pages are in memory. Moved along the
// file as the questions move; end_look unmaps it.
struct MemoryLook {
    void* map = nullptr;
    std::int64_t start = 0;
    std::int64_t length = 0;
};

// Whether the system holds the byte at offset in memory or is reading it in
// already: 1 or 0, or -1 where it cannot tell. Reads nothing and starts no
// read where the file can be mapped.
int in_memory(SystemFile file, MemoryLook& look, std::int64_t offset);
void end_look(MemoryLook& look);

// Whether the system states that every device under the file is
// solid-state, where a request costs about as much as a few kilobytes read.
// False for a rotating disk, a network or user-space file system, and
// wherever it cannot be told. Every file opened to ask is closed again, and
// none is opened in a way that could block.
bool on_solid_state(SystemFile file);

// How the tool will read the file, for the system's own read-ahead: as it
// does by itself, as a copy reads (ahead as far as it goes), or at random
// places (nothing ahead).
enum class Access { normal, sequential, random };
void advise_access(SystemFile file, Access access);

// Asks the system to start reading count bytes from offset on, and returns
// without waiting.
void advise_will_need(SystemFile file, std::int64_t offset, std::int64_t count);

// Asks the system to drop from memory the file's pages from offset on,
// count bytes, so that the next read brings them in again from storage.
void advise_drop(SystemFile file, std::int64_t offset, std::int64_t count);
