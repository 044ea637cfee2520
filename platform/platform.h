#pragma once

// What the tool asks of the system, as plain functions: one source file
// for POSIX systems, one for Windows. The POSIX one makes the very calls the
// tool made before it had this layer, so that tracing and fault injection
// see the same system calls.

#include <csignal>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// A HANDLE.
using SystemFile = void*;
// Windows' own line end, on standard output and standard error alike.
#define TILTMEND_LINE_END "\r\n"
struct iovec {
    void* iov_base;
    std::size_t iov_len;
};
#else
#include <sys/uio.h>
using SystemFile = int;
#define TILTMEND_LINE_END "\n"
#endif

// The system's number for an error, as the system's own calls report it:
// errno on POSIX systems, GetLastError on Windows.
using SystemError = int;

// The error that the platform call which failed last left, or 0; the
// caller clears it before the call whose failure it reports.
SystemError system_error();
void clear_system_error();
void set_system_error(SystemError error);

// The system's errors for what the tool finds itself: a file too large for
// a FileOffset, an offset before the file's start, and a write that took no
// byte without the system saying why.
extern const SystemError error_too_large;
extern const SystemError error_negative_offset;
extern const SystemError error_no_write;

// The system's text for error, in the user's language, without a line end.
// The text stays valid until the next call.
const char* system_error_text(SystemError error);

// Opens the existing file at path (UTF-8) for reading and writing, neither
// creating nor truncating it; others may read it meanwhile. Returns false,
// with the system error set, when it cannot.
bool open_for_update(const char* path, SystemFile& file);
// The size of the open file, or -1 with the system error set.
std::int64_t file_size(SystemFile file);
// Reads up to count bytes from offset on. Returns how many came: 0 at the
// end of the file, -1 on a failure, with the system error set.
std::int64_t read_at(SystemFile file, void* buffer, std::size_t count, std::int64_t offset);
// Writes count bytes at offset. Returns how many the file took, or -1 with
// the system error set.
std::int64_t write_at(SystemFile file, const void* buffer, std::size_t count, std::int64_t offset);
// The size of the system's pages of memory, the unit in which it holds a
// file's bytes and reads them from storage.
std::int64_t memory_page_size();
// Closes the file; false, with the system error set, when closing reports
// that the system could not write what it held.
bool close_file(SystemFile file);

// The standard streams the tool writes to.
constexpr int standard_output = 1;
constexpr int standard_error = 2;

// Makes sure that no file the tool opens takes the place of a standard
// stream the caller left closed, so that nothing meant for the streams is
// written into a DjVu file; a closed stream then writes to nowhere. Returns
// false when that cannot be made sure.
bool fill_standard_streams();

// Writes the count pieces to stream with as few writes as the system
// allows, one where it takes them all. Returns 0, or the error that stopped
// it.
SystemError write_whole(int stream, iovec* pieces, int count);

// Closes standard output. Returns 0, or the error of what the system could
// not write.
SystemError close_standard_output();

// Nonzero once the user or the system asked the run to stop (SIGHUP, SIGINT
// or SIGTERM; Ctrl+C, Ctrl+Break or a closed console window); the handler
// only sets it, the walk looks at it between chunks.
extern volatile std::sig_atomic_t stop_signal;

// Makes a reader that has gone and a file-size limit fail writes instead of
// ending the process, and has the stop requests set stop_signal, where the
// caller did not ignore them.
void install_signal_handlers();

#ifdef _WIN32
// The arguments, from UTF-16 into UTF-8. A name that is not valid UTF-16 (an
// unpaired surrogate, which Windows allows) is carried as such, in the
// generalised form of UTF-8, so that the file it names still opens.
char** utf8_arguments(int argc, wchar_t** argv);
#endif

// Ends the process the way the stop request in stop_signal ends programs
// that do not handle it, so that the caller sees how it ended.
[[noreturn]] void end_as_stopped();
