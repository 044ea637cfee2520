#include "cli/cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

const char* current_file = nullptr;

namespace {

iovec piece(const char* text)
{
    return {const_cast<char*>(text), std::strlen(text)};
}

} // namespace

// Report layout: "tiltmend: MESSAGE[: FILE][: : SYSTEM TEXT\n]\n". The system
// text is the one of the operation that failed: every caller clears errno
// before that operation.
void fatal(const char* message)
{
    const int saved = errno;
    // The lines printed so far come first, so that a log of both streams
    // shows which repairs were made before the failure.
    flush_output();
    iovec pieces[8];
    int count = 0;
    pieces[count++] = piece("tiltmend: ");
    pieces[count++] = piece(message);
    if (current_file != nullptr) {
        pieces[count++] = piece(": ");
        pieces[count++] = piece(current_file);
    }
    if (saved > 0) {
        pieces[count++] = piece(": : ");
        pieces[count++] = piece(std::strerror(saved));
        pieces[count++] = piece("\n");
    }
    pieces[count++] = piece("\n");
    // One write: runs that share a log cannot split the report.
    write_whole(STDERR_FILENO, pieces, count);
    std::exit(exit_failure);
}
