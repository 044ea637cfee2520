#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

const SystemError error_too_large = EOVERFLOW;
const SystemError error_negative_offset = EINVAL;
const SystemError error_no_write = EIO;

volatile std::sig_atomic_t stop_signal = 0;

namespace {

constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGTERM};

void note_stop(int signal_number)
{
    stop_signal = signal_number;
}

} // namespace

SystemError system_error()
{
    return errno;
}

void clear_system_error()
{
    errno = 0;
}

void set_system_error(SystemError error)
{
    errno = error;
}

const char* system_error_text(SystemError error)
{
    return std::strerror(error);
}

bool open_for_update(const char* path, SystemFile& file)
{
    file = open(path, O_RDWR | O_CLOEXEC);
    return file >= 0;
}

std::int64_t file_size(SystemFile file)
{
    return lseek(file, 0, SEEK_END);
}

std::int64_t read_at(SystemFile file, void* buffer, std::size_t count, std::int64_t offset)
{
    return pread(file, buffer, count, offset);
}

std::int64_t write_at(SystemFile file, const void* buffer, std::size_t count, std::int64_t offset)
{
    return pwrite(file, buffer, count, offset);
}

std::int64_t memory_page_size()
{
    // Asked once; a plain static, which needs no guard of the C++ runtime.
    static std::int64_t size;
    if (size == 0)
        size = sysconf(_SC_PAGESIZE);
    return size;
}

bool close_file(SystemFile file)
{
    return close(file) == 0;
}

bool fill_standard_streams()
{
    // A descriptor of 0, 1 or 2 that the caller left closed gets /dev/null:
    // otherwise the first file opened would take that number, and the
    // repair lines or the report would be written into it.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
            return false;
    return true;
}

SystemError write_whole(int stream, iovec* pieces, int count)
{
    while (count > 0) {
        // A single piece goes out by write, the call that tracing and fault
        // injection look for on standard output.
        const ssize_t n = count == 1 ? write(stream, pieces->iov_base, pieces->iov_len) : writev(stream, pieces, count);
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

SystemError close_standard_output()
{
    // Closing the descriptor reports what the system could not write (a
    // full disk over NFS, say).
    errno = 0;
    if (close(STDOUT_FILENO) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

void install_signal_handlers()
{
    // A write to a pipe whose reader has gone fails with EPIPE, and one past
    // the file-size limit with EFBIG: each is reported like any other
    // failed write, after the repairs, instead of killing the run silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = note_stop;
    // No read or write is cut short by the signal: the walk notices the
    // flag at its next chunk.
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    for (int signal_number : stop_signals)
        sigaddset(&stop.sa_mask, signal_number);
    for (int signal_number : stop_signals) {
        struct sigaction old {};
        // A signal the caller ignores (nohup, a background job) stays
        // ignored.
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &stop, nullptr);
    }
}

void end_as_stopped()
{
    const int signal_number = stop_signal;
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal_number);
    // Not reached: the default action of each of the three ends the process.
    _exit(128 + signal_number);
}
