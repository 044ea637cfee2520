#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

const char* current_file = nullptr;

// Report layout: "tiltmend: MESSAGE[: FILE][: : SYSTEM TEXT\n]\n". The system
// text is the one of the operation that failed: every caller clears errno
// before that operation.
void fatal(const char* message)
{
    const int saved = errno;
    // The lines printed so far come first, so that a log of both streams
    // shows which repairs were made before the failure.
    std::fflush(stdout);
    std::fprintf(stderr, "tiltmend: %s", message);
    if (current_file != nullptr)
        std::fprintf(stderr, ": %s", current_file);
    if (saved > 0) {
        errno = saved;
        std::perror(": ");
    }
    std::fputs("\n", stderr);
    std::exit(exit_failure);
}
