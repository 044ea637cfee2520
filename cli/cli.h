#pragma once

// The path now being processed, as given on the command line; null before
// the first path is taken. fatal names it in its report.
extern const char* current_file;

// Writes the report for message to standard error and ends the process with
// status 10 through the normal exit path, so buffered output is not lost.
[[noreturn]] void fatal(const char* message);
