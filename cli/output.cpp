#include "cli/cli.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Lines wait here and go out together, as many whole lines as fit: a write
// that ends at a line end cannot tear a line in a log that other runs write
// at the same time.
constexpr std::size_t output_capacity = 4096;
char output_buffer[output_capacity];
std::size_t output_length = 0;

// The error of the first write to standard output that failed, or 0. After
// it the lines are dropped: a log with a gap in its middle would read as
// complete.
int output_error = 0;

void note_failure(int error)
{
    if (output_error == 0)
        output_error = error != 0 ? error : EIO;
}

} // namespace

int write_whole(int fd, iovec* pieces, int count)
{
    while (count > 0) {
        // A single piece goes out by write, the call that tracing and fault
        // injection look for on standard output.
        const ssize_t n = count == 1 ? write(fd, pieces->iov_base, pieces->iov_len) : writev(fd, pieces, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 && errno != 0 ? errno : EIO;
        // A short write (a full disk, a signal during a large pipe write)
        // goes on where it stopped.
        std::size_t done = static_cast<std::size_t>(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return 0;
}

void print_line(const char* line)
{
    const std::size_t length = std::strlen(line);
    if (output_length + length > output_capacity)
        flush_output();
    if (output_error != 0)
        return;
    if (length > output_capacity) {
        iovec piece{const_cast<char*>(line), length};
        if (const int error = write_whole(STDOUT_FILENO, &piece, 1))
            note_failure(error);
        return;
    }
    std::memcpy(output_buffer + output_length, line, length);
    output_length += length;
}

void flush_output()
{
    if (output_length == 0)
        return;
    iovec piece{output_buffer, output_length};
    output_length = 0;
    if (output_error != 0)
        return;
    if (const int error = write_whole(STDOUT_FILENO, &piece, 1))
        note_failure(error);
}

void finish_output()
{
    flush_output();
    // Closing the descriptor reports what the system could not write
    // (a full disk over NFS, say).
    errno = 0;
    if (close(STDOUT_FILENO) != 0)
        note_failure(errno);
    if (output_error == 0)
        return;
    current_file = "standard output";
    errno = output_error;
    fatal("Cannot write");
}
