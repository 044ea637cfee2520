#pragma once

// The walk's door to the read-ahead: the walk tells it the document's
// directory and, before every read that misses its window, where it reads;
// the read-ahead answers whether to read the bytes before that through.
// Read-ahead changes when bytes arrive, never which: it raises nothing and
// the walk trusts nothing it was told by the directory.

#include "container/container.h"

#include <cstdint>

// Takes the directory chunk whose data of length bytes starts at data_start,
// inside a form that ends at form_end, as the pages to read ahead.
void note_directory(DjvuFile& file, FileOffset data_start, std::uint32_t length, FileOffset form_end);

// Before a read at offset, leap telling whether it follows a leap over a
// long body. Returns whether the walk is to read the bytes between its
// window and offset through, as a copy would.
bool read_ahead(DjvuFile& file, FileOffset offset, bool leap);

// Forgets the file's read-ahead; before its descriptor is closed.
void end_read_ahead(DjvuFile& file);
