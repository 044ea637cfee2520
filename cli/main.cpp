#include "cli/cli.h"
#include "container/container.h"

#include <cstdint>
#include <cstring>

namespace {

// One file's window buffer; static so that the stack stays small and the
// pages are touched only as far as the window grows.
DjvuFile file;

// Opens path for update, walks its whole chunk tree and closes it. Raises
// "Cannot open djvu file.", "Cannot seek through file." and, when closing
// fails, "Cannot write".
void process_file(const char* path)
{
    current_file = path;
    SystemFile handle;
    clear_system_error();
    if (!open_for_update(path, handle))
        fatal("Cannot open djvu file.");
    clear_system_error();
    const std::int64_t size = file_size(handle);
    if (size < 0)
        fatal("Cannot seek through file.");
    if (size > INT32_MAX) {
        set_system_error(error_too_large);
        fatal("Cannot seek through file.");
    }
    walk_file(file, handle, static_cast<FileOffset>(size));
    clear_system_error();
    if (!close_file(handle))
        fatal("Cannot write");
}

// The tool over the paths in argv, as UTF-8; returns its exit status.
int run_tool(int argc, char** argv)
{
    if (!fill_standard_streams())
        return exit_failure;
    if (argc < 2) {
        char usage[] = "Usage: tiltmend djvufile" TILTMEND_LINE_END;
        iovec piece{usage, std::strlen(usage)};
        write_whole(standard_error, &piece, 1);
        return exit_failure;
    }
    install_signal_handlers();
    for (int i = 1; i < argc; ++i) {
        stop_if_signalled();
        process_file(argv[i]);
    }
    stop_if_signalled();
    finish_output();
    return 0;
}

} // namespace

#ifdef _WIN32
// The arguments come as UTF-16, which names every file Windows can hold;
// the tool takes them as UTF-8.
int wmain(int argc, wchar_t** argv)
{
    return run_tool(argc, utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv)
{
    return run_tool(argc, argv);
}
#endif
