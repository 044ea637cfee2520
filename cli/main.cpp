#include "cli/cli.h"
#include "container/container.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// One file's window buffer; static so that the stack stays small and the
// pages are touched only as far as the window grows.
DjvuFile file;

// Stops the read-ahead's helper of the file being walked, on every way out:
// a failure ends the process through the normal exit path, in mid-walk.
void end_walk()
{
    end_read_ahead(file);
}

// Opens path for update, walks its whole chunk tree and closes it. Raises
// "Cannot open djvu file.", "Cannot seek through file." and, when closing
// fails, "Cannot write".
void process_file(const char* path)
{
    current_file = path;
    errno = 0;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fatal("Cannot open djvu file.");
    errno = 0;
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0)
        fatal("Cannot seek through file.");
    if (size > INT32_MAX) {
        errno = EOVERFLOW;
        fatal("Cannot seek through file.");
    }
    attach_file(file, fd);
    walk_file(file, static_cast<FileOffset>(size));
    errno = 0;
    if (close(fd) != 0)
        fatal("Cannot write");
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that the caller left
// closed: otherwise the first file opened would take that number, and the
// repair lines or the report would be written into it. Returns false when a
// descriptor cannot be filled.
bool fill_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (!fill_standard_descriptors())
        return exit_failure;
    if (argc < 2) {
        char usage[] = "Usage: tiltmend djvufile\n";
        iovec piece{usage, sizeof usage - 1};
        write_whole(STDERR_FILENO, &piece, 1);
        return exit_failure;
    }
    install_signal_handlers();
    std::atexit(end_walk);
    for (int i = 1; i < argc; ++i) {
        stop_if_signalled();
        process_file(argv[i]);
    }
    stop_if_signalled();
    finish_output();
    return 0;
}
