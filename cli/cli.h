#pragma once

// The exit status of the usage error and of every failure.
constexpr int exit_failure = 10;

// The path now being processed, as given on the command line; null before
// the first path is taken. fatal names it in its report.
extern const char* current_file;

// Writes the report for message to standard error, after what standard
// output still holds, and ends the process with status 10 through the normal
// exit path, so buffered output is not lost.
[[noreturn]] void fatal(const char* message);

// Writes line to standard output. A failed write does not stop the run:
// finish_output reports it once every file has been walked.
void print_line(const char* line);

// Flushes and closes standard output. Raises "Cannot write" naming standard
// output when that or an earlier print_line failed.
void finish_output();
