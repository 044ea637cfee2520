#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

const SystemError error_too_large = ERROR_FILE_TOO_LARGE;
const SystemError error_negative_offset = ERROR_NEGATIVE_SEEK;
const SystemError error_no_write = ERROR_WRITE_FAULT;

volatile std::sig_atomic_t stop_signal = 0;

// The C runtime expands wildcards in the arguments, as the shells of other
// systems do and cmd does not; a pattern that matches nothing stays as it
// is.
extern "C" {
int _dowildcard = -1;
}

namespace {

SystemError last_error = 0;

// The error the system call that just failed left.
void note_system_error()
{
    last_error = static_cast<SystemError>(GetLastError());
}

// UTF-16 into UTF-8, in the generalised form that carries an unpaired
// surrogate as a three-byte sequence of its own, so that every name Windows
// can hold comes back by wide_of.
std::string utf8_of(const wchar_t* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
            const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8, in the generalised form of utf8_of, back into UTF-16. A byte that
// starts no sequence becomes U+FFFD.
std::wstring wide_of(const char* text, std::size_t length)
{
    std::wstring out;
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;) {
        const unsigned lead = bytes[i];
        const int more = lead < 0x80 ? 0 : lead >= 0xF0 && lead < 0xF8 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        std::uint32_t c = more == 0 ? lead : more == 1 ? lead & 0x1F : more == 2 ? lead & 0x0F : lead & 0x07;
        bool whole = more >= 0 && i + static_cast<std::size_t>(more) < length;
        for (int k = 1; whole && k <= more; ++k) {
            const unsigned next = bytes[i + static_cast<std::size_t>(k)];
            whole = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        if (!whole) {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        i += 1 + static_cast<std::size_t>(more);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

// The full path of path, as the system makes it; empty where it cannot.
std::wstring full_path(const std::wstring& path)
{
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return L"";
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed)
        return L"";
    full.resize(length);
    return full;
}

bool starts_with(const std::wstring& text, const wchar_t* start)
{
    return text.compare(0, std::wcslen(start), start) == 0;
}

// The path in the form that is not cut at 260 characters: "\\?\" before the
// full path, "\\?\UNC\" for a share. A path given in that form is the
// system's own already, used as it stands; so is one in a device form. A
// last part that is a reserved device name with an extension (nul.djvu,
// com1.djvu), which the full path would make the device, names the file of
// that name in its folder, as the file system holds it: a file copied from
// another system may well be called so. A bare device name stays the device.
std::wstring long_form(const std::wstring& path)
{
    if (starts_with(path, L"\\\\?\\"))
        return path;
    std::wstring full = full_path(path);
    if (full.empty())
        return path;
    if (starts_with(full, L"\\\\.\\") && !starts_with(path, L"\\\\.\\")) {
        const std::size_t cut = path.find_last_of(L"\\/:");
        const std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
        const std::wstring folder = full_path(cut == std::wstring::npos ? L"." : path.substr(0, cut + 1));
        if (name.find(L'.') != std::wstring::npos && !folder.empty() && !starts_with(folder, L"\\\\.\\"))
            full = folder + (folder.back() == L'\\' ? L"" : L"\\") + name;
    }
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\"))
        return full;
    if (starts_with(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Whether handle is one the process holds: a standard handle that the
// parent did not pass can hold a number that a file opened later gets.
bool usable(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

HANDLE standard_handle(int stream)
{
    return GetStdHandle(stream == standard_output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Writes text to a console as UTF-16, which shows every name as it is.
SystemError write_console(HANDLE console, const std::string& text)
{
    const std::wstring wide = wide_of(text.data(), text.size());
    for (std::size_t done = 0; done < wide.size();) {
        DWORD wrote = 0;
        const DWORD count = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16 * 1024));
        if (!WriteConsoleW(console, wide.data() + done, count, &wrote, nullptr) || wrote == 0)
            return static_cast<SystemError>(GetLastError());
        done += wrote;
    }
    return 0;
}

BOOL WINAPI note_stop(DWORD kind)
{
    stop_signal = static_cast<std::sig_atomic_t>(kind + 1);
    // Closing the window, logging off and shutting down end the process as
    // soon as this returns: it waits while the walk comes to the end of its
    // chunk and writes its lines out, which the system allows some seconds.
    if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

} // namespace

SystemError system_error()
{
    return last_error;
}

void clear_system_error()
{
    last_error = 0;
}

void set_system_error(SystemError error)
{
    last_error = error;
}

const char* system_error_text(SystemError error)
{
    static std::string text;
    // Windows' text for a file too large speaks of saving it: the tool's
    // own says what it found.
    if (error == error_too_large)
        return "The file is 2 GiB or larger.";
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&message), 0,
                                        nullptr);
    if (length == 0) {
        char number[48];
        std::snprintf(number, sizeof number, "Unknown error %d", error);
        text = number;
        return text.c_str();
    }
    text = utf8_of(message, length);
    LocalFree(message);
    // The system's text ends with its own line end, which the report's
    // layout puts itself.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.c_str();
}

bool open_for_update(const char* path, SystemFile& file)
{
    const std::wstring name = long_form(wide_of(path, std::strlen(path)));
    // Others may read the file meanwhile, as on other systems; nobody may
    // write it, and a program that holds it without sharing keeps it.
    file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        note_system_error();
        return false;
    }
    return true;
}

std::int64_t file_size(SystemFile file)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        note_system_error();
        return -1;
    }
    return size.QuadPart;
}

namespace {

// Positioned reads and writes move the file pointer, then read or write:
// through the OVERLAPPED offset, each costs many times as much under some
// emulations.
bool move_to(SystemFile file, std::int64_t offset)
{
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
}

// The bytes of count that one read or write takes.
DWORD one_call(std::size_t count)
{
    return static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
}

} // namespace

std::int64_t read_at(SystemFile file, void* buffer, std::size_t count, std::int64_t offset)
{
    DWORD got = 0;
    if (!move_to(file, offset) || !ReadFile(file, buffer, one_call(count), &got, nullptr)) {
        note_system_error();
        return -1;
    }
    return got;
}

std::int64_t write_at(SystemFile file, const void* buffer, std::size_t count, std::int64_t offset)
{
    DWORD wrote = 0;
    if (!move_to(file, offset) || !WriteFile(file, buffer, one_call(count), &wrote, nullptr)) {
        note_system_error();
        return -1;
    }
    return wrote;
}

std::int64_t memory_page_size()
{
    // Asked once: the reader asks at every read it makes.
    static std::int64_t size;
    if (size == 0) {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        size = system.dwPageSize;
    }
    return size;
}

bool close_file(SystemFile file)
{
    if (CloseHandle(file))
        return true;
    note_system_error();
    return false;
}

namespace {

// Waits for a key on the console, after a one-line prompt on standard
// error, so that a window that the tool alone holds does not close before
// its report is read.
void wait_for_key()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE error = standard_handle(standard_error);
    DWORD mode;
    if (GetConsoleMode(error, &mode))
        write_console(error, "Press a key to close this window." TILTMEND_LINE_END);
    FlushConsoleInputBuffer(input);
    for (;;) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0)
            return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
            return;
    }
}

} // namespace

bool fill_standard_streams()
{
    // Started by Explorer, for a double-click or for files dropped on it,
    // the tool has a console window of its own, which closes as it ends: the
    // console holds no other process, and standard input is that console.
    // It then waits for a key when it ends, success or failure (a stop
    // ends it at once). In a console of cmd's, in a script, or with standard
    // input redirected, it never waits.
    DWORD processes[2];
    DWORD mode;
    if (GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
        std::atexit(wait_for_key);

    // A standard handle the parent did not pass gets the null device, so
    // that its number stays taken.
    const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD kind : kinds) {
        if (usable(GetStdHandle(kind)))
            continue;
        const HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (null == INVALID_HANDLE_VALUE || !SetStdHandle(kind, null))
            return false;
    }
    return true;
}

SystemError write_whole(int stream, iovec* pieces, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    const HANDLE handle = standard_handle(stream);
    DWORD mode;
    if (GetConsoleMode(handle, &mode))
        return write_console(handle, text);
    // Elsewhere the bytes go out as they are, UTF-8, in one write where the
    // system takes them all.
    for (std::size_t done = 0; done < text.size();) {
        DWORD wrote = 0;
        if (!WriteFile(handle, text.data() + done, one_call(text.size() - done), &wrote, nullptr))
            return static_cast<SystemError>(GetLastError());
        if (wrote == 0)
            return error_no_write;
        done += wrote;
    }
    return 0;
}

SystemError close_standard_output()
{
    const HANDLE handle = standard_handle(standard_output);
    DWORD mode;
    if (GetConsoleMode(handle, &mode))
        return 0;
    if (!CloseHandle(handle))
        return static_cast<SystemError>(GetLastError());
    return 0;
}

void install_signal_handlers()
{
    // Where the caller started the tool with Ctrl+C ignored, the system
    // does not call the handler for it: it stays ignored.
    SetConsoleCtrlHandler(note_stop, TRUE);
}

void end_as_stopped()
{
    // As Windows programs that Ctrl+C ends.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

char** utf8_arguments(int argc, wchar_t** argv)
{
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    texts.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        texts.push_back(utf8_of(argv[i], std::wcslen(argv[i])));
    for (std::string& text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers.data();
}
