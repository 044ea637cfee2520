#include "cli/cli.h"

#include <cstdlib>
#include <cstring>

const char* current_file = nullptr;

namespace {

iovec piece(const char* text)
{
    return {const_cast<char*>(text), std::strlen(text)};
}

} // namespace

// Report layout: "tiltmend: MESSAGE[: FILE][: : SYSTEM TEXT\n]\n", with the
// platform's line end. The system text is the one of the operation that
// failed: every caller clears the system error before that operation.
void fatal(const char* message)
{
    const SystemError saved = system_error();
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
        pieces[count++] = piece(system_error_text(saved));
        pieces[count++] = piece(TILTMEND_LINE_END);
    }
    pieces[count++] = piece(TILTMEND_LINE_END);
    // One write: runs that share a log cannot split the report.
    write_whole(standard_error, pieces, count);
    std::exit(exit_failure);
}
