#include "cli/cli.h"

#include <cstring>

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
SystemError output_error = 0;

void note_failure(SystemError error)
{
    if (output_error == 0)
        output_error = error != 0 ? error : error_no_write;
}

} // namespace

void print_line(const char* line)
{
    const std::size_t length = std::strlen(line);
    if (output_length + length > output_capacity)
        flush_output();
    if (output_error != 0)
        return;
    if (length > output_capacity) {
        iovec piece{const_cast<char*>(line), length};
        if (const SystemError error = write_whole(standard_output, &piece, 1))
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
    if (const SystemError error = write_whole(standard_output, &piece, 1))
        note_failure(error);
}

void finish_output()
{
    flush_output();
    if (const SystemError error = close_standard_output())
        note_failure(error);
    if (output_error == 0)
        return;
    current_file = "standard output";
    set_system_error(output_error);
    fatal("Cannot write");
}

void stop_run()
{
    flush_output();
    end_as_stopped();
}
