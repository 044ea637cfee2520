// Starts a program as Explorer does, in a console of its own with no
// handles passed, for windows_test.sh:
//   explorer_windows press|none COMMAND-LINE...
// press: the program must still be running after a while, its console
// must show the prompt for a key, and a key must end it;
// none: the program must end by itself, without a key.
// Prints what its console showed (press only) and "status N".
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t prompt[] = L"Press a key to close this window.";

// The console's lines up to its cursor, trailing blanks dropped.
std::wstring screen()
{
    const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    std::wstring shown;
    if (out == INVALID_HANDLE_VALUE)
        return shown;
    if (GetConsoleScreenBufferInfo(out, &info)) {
        std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
        for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
            DWORD got = 0;
            ReadConsoleOutputCharacterW(out, &line[0], static_cast<DWORD>(line.size()), COORD{0, y}, &got);
            const std::size_t end = line.find_last_not_of(L' ', got ? got - 1 : 0);
            shown += line.substr(0, got && end != std::wstring::npos ? end + 1 : 0) + L"\n";
        }
    }
    CloseHandle(out);
    return shown;
}

bool press_a_key()
{
    const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    INPUT_RECORD key[2] = {};
    for (int i = 0; i < 2; ++i) {
        key[i].EventType = KEY_EVENT;
        key[i].Event.KeyEvent.bKeyDown = i == 0;
        key[i].Event.KeyEvent.wRepeatCount = 1;
        key[i].Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
        key[i].Event.KeyEvent.uChar.UnicodeChar = L' ';
    }
    DWORD wrote = 0;
    const bool pressed = in != INVALID_HANDLE_VALUE && WriteConsoleInputW(in, key, 2, &wrote) && wrote == 2;
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    return pressed;
}

int fail(const char* what)
{
    std::fprintf(stderr, "explorer_windows: %s (error %lu)\n", what, GetLastError());
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return fail("usage: explorer_windows press|none COMMAND-LINE...");
    const bool press = std::wstring(argv[1]) == L"press";
    std::wstring command;
    for (int i = 2; i < argc; ++i)
        command += (i > 2 ? L" " : L"") + std::wstring(argv[i]);
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    PROCESS_INFORMATION started;
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &start,
                        &started))
        return fail("cannot start the program");

    std::wstring shown;
    if (press) {
        // Joining its console makes this one more process there, so not
        // before the program has had its look at the console: a program
        // that does not wait has ended by then.
        if (WaitForSingleObject(started.hProcess, 8000) != WAIT_TIMEOUT)
            return fail("the program ended without a key");
        FreeConsole();
        if (!AttachConsole(started.dwProcessId))
            return fail("cannot join the program's console");
        for (int i = 0; i < 200 && shown.find(prompt) == std::wstring::npos; ++i) {
            Sleep(100);
            shown = screen();
        }
        if (shown.find(prompt) == std::wstring::npos)
            return fail("no prompt on the console");
        if (WaitForSingleObject(started.hProcess, 500) != WAIT_TIMEOUT)
            return fail("the program ended before the key");
        if (!press_a_key())
            return fail("cannot press a key");
    }
    if (WaitForSingleObject(started.hProcess, 30000) != WAIT_OBJECT_0)
        return fail(press ? "the key did not end the program" : "the program waited");
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    FreeConsole();

    std::string text;
    const int size = WideCharToMultiByte(CP_UTF8, 0, shown.c_str(), static_cast<int>(shown.size()), nullptr, 0,
                                         nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, shown.c_str(), static_cast<int>(shown.size()), &text[0], size, nullptr, nullptr);
    std::printf("%sstatus %lu\n", text.c_str(), status);
    return 0;
}
