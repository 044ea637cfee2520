#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// The error of the first write to standard output that failed, or 0.
int output_error = 0;

void note_failure()
{
    if (output_error == 0)
        output_error = errno;
}

} // namespace

void print_line(const char* line)
{
    errno = 0;
    if (std::fputs(line, stdout) == EOF)
        note_failure();
}

void finish_output()
{
    errno = 0;
    if (std::fflush(stdout) != 0)
        note_failure();
    // Closing the descriptor reports what the system could not write
    // (a full disk over NFS, say); the stream stays, empty, for fatal.
    errno = 0;
    if (close(STDOUT_FILENO) != 0)
        note_failure();
    if (output_error == 0 && !std::ferror(stdout))
        return;
    current_file = "standard output";
    errno = output_error;
    fatal("Cannot write");
}
