#pragma once

#include "platform/platform.h"

// The exit status of the usage error and of every failure.
constexpr int exit_failure = 10;

// The path now being processed, as given on the command line; null before
// the first path is taken. fatal names it in its report.
extern const char* current_file;

// Writes the report for message to standard error in one write, after what
// standard output still holds, and ends the process with status 10 through
// the normal exit path, so buffered output is not lost.
[[noreturn]] void fatal(const char* message);

// Holds line for standard output; the held lines go out in whole lines
// only. A failed write does not stop the run: finish_output reports it
// once every file has been walked.
void print_line(const char* line);

// Writes out the lines held so far.
void flush_output();

// Flushes and closes standard output. Raises "Cannot write" naming standard
// output when that or an earlier write failed.
void finish_output();

// Writes out the held lines, then ends the process as the stop request
// does, so that the caller sees how it ended.
[[noreturn]] void stop_run();

// Ends the run as stop_run does where a stop signal has come; called only
// between two chunks or two files, never between a repair and its line.
inline void stop_if_signalled()
{
    if (stop_signal != 0)
        stop_run();
}
