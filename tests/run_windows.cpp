// Temporary folders and child processes for the tests on Windows.
#include "run.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <system_error>

std::wstring widened(const std::string& text)
{
    // The first call only counts. The explicit size leaves out a terminator, so "é", two bytes in
    // UTF-8, gives a length of 1; empty text gives 0 and an empty result.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

TempDir::TempDir(const char* base)
{
    std::filesystem::path folder = base != nullptr ? std::filesystem::u8path(base) : std::filesystem::temp_directory_path();
    // Mixing in the process id makes test processes that start together unlikely to try the same
    // names. CreateDirectoryW fails on an existing folder, so two of them cannot end up sharing
    // one.
    for (unsigned attempt = GetTickCount() ^ GetCurrentProcessId();; ++attempt) {
        const std::filesystem::path candidate = folder / ("tiltmend-test-" + std::to_string(attempt));
        if (CreateDirectoryW(candidate.wstring().c_str(), nullptr)) {
            root = candidate.u8string();
            return;
        }
        // Only a taken name is worth another attempt; any other error would repeat forever.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot make a folder under " << folder.u8string();
            return;
        }
    }
}

TempDir::~TempDir()
{
    // The overload with an error code reports a failed removal without throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(root), ignored);
}

std::string TempDir::path(const std::string& name) const
{
    return root + "\\" + name;
}

namespace {

// arg as the C runtime's parser gives it back: in quotes, with the
// backslashes before a quote doubled.
std::wstring quoted(const std::wstring& arg)
{
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        // Backslashes are held back until the next character shows whether they need doubling.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, each backslash is doubled and one more escapes the quote: one backslash
        // and a quote become three backslashes and a quote. Before other characters the
        // backslashes stay as they were.
        text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, L'\\');
    return text + L"\"";
}

HANDLE inherited(const std::wstring& path, DWORD access, DWORD disposition)
{
    // TRUE marks the handle as inheritable; without it the child would not receive it, even though
    // CreateProcessW is told to pass handles on.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& options)
{
    Outcome outcome;
    const std::string out_path = options.cwd + "\\.stdout";
    const std::string err_path = options.cwd + "\\.stderr";
    std::wstring command;
    for (const std::string& arg : argv)
        command += (command.empty() ? L"" : L" ") + quoted(widened(arg));
    HANDLE in = inherited(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = options.stdout_to_null ? inherited(L"NUL", GENERIC_WRITE, OPEN_EXISTING)
                                        : inherited(widened(out_path), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inherited(widened(err_path), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE unread = nullptr;
    if (options.stdout_unread) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // The pipe's write end takes the place of the file handle, which is closed first so that
        // it does not leak.
        CloseHandle(out);
        if (!CreatePipe(&unread, &out, &inherit, 0))
            ADD_FAILURE() << "CreatePipe: " << GetLastError();
        // Closed before the child starts: both ends are inheritable, and a child holding the read
        // end would keep its own pipe alive.
        CloseHandle(unread);
    }
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    // A parent without a console that passes no handles: the child's
    // standard handles are null.
    if (!options.without_standard_handles) {
        start.hStdInput = in;
        start.hStdOutput = out;
        start.hStdError = err;
    }
    PROCESS_INFORMATION process{};
    // DETACHED_PROCESS keeps the child from getting the parent's console.
    const DWORD flags = options.without_standard_handles ? DETACHED_PROCESS : 0;
    // CreateProcessW may write into the command line, so it gets the string's own buffer. With no
    // application name, the program is the first quoted argument.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, flags, nullptr, widened(options.cwd).c_str(),
                        &start, &process)) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": error " << GetLastError();
    } else {
        // Before the process ends, GetExitCodeProcess would give STILL_ACTIVE instead of an exit
        // code.
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // A crash shows as a negative status, such as 0xC0000005 for an access violation; signal
        // stays 0.
        outcome.status = static_cast<int>(code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    for (HANDLE handle : {in, out, err})
        CloseHandle(handle);
    outcome.out = options.stdout_to_null || options.stdout_unread ? "" : read_text(out_path);
    outcome.err = read_text(err_path);
    DeleteFileW(widened(out_path).c_str());
    DeleteFileW(widened(err_path).c_str());
    return outcome;
}

std::string find_program(const std::string& name)
{
    wchar_t found[MAX_PATH];
    // The extension is added only to a name that has none: "tool" is looked for as tool.exe.
    if (SearchPathW(nullptr, widened(name).c_str(), L".exe", MAX_PATH, found, nullptr) == 0)
        return "";
    return std::filesystem::path(found).u8string();
}
