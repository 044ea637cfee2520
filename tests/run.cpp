/*
 * Runs programs as child processes for tests and gathers what they print and how they end, in
 * temporary folders that clean up after themselves. There are two routes: run blocks until the
 * child ends and captures its output in files under its working folder, while spawn returns at
 * once with pipes that read_some and finish drain. A child from spawn has to be passed to finish,
 * which closes the pipes and reaps it. Both routes report through Outcome, and run_traced and
 * redirected only build longer argument lists around a command.
 */
#include "run.h"
#include "argv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir(const char* base)
{
    if (base == nullptr)
        base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tiltmend-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    root = buffer.data();
    // Readable by the unprivileged user that some tests switch to.
    chmod(root.c_str(), 0755);
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits a folder's contents before the folder itself, which remove can delete only
    // once it is empty. FTW_PHYS keeps the walk from following symbolic links, so a link is
    // removed and its target outside the folder stays.
    nftw(
        root.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::path(const std::string& name) const
{
    return root + "/" + name;
}

namespace {

// Waits for child and puts how it ended into outcome; false, with a test
// failure, when there is no child to wait for.
bool wait_for(pid_t child, Outcome& outcome)
{
    int status = 0;
    // A failed fork gives -1, which waitpid would take as a request to wait for any child.
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "cannot run or wait for the child";
        return false;
    }
    // An exit with code 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and signal
    // 9.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
}

} // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& options)
{
    const std::string out_path = stdout_file(options.cwd);
    const std::string err_path = options.cwd + "/.stderr";
    std::vector<char*> args = exec_args(argv);

    const pid_t child = fork();
    if (child == 0) {
        // The files are opened before the change of folder and user below: a relative cwd then
        // means the same path in child and parent, and an unprivileged child can still write to
        // files it could not have created.
        const int in = open("/dev/null", O_RDONLY);
        const int out = options.stdout_to_null ? open("/dev/null", O_WRONLY)
                                               : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        // The child gets descriptors 0 to 2 and nothing more.
        for (int fd : {in, out, err})
            if (fd > 2)
                close(fd);
        int unread[2];
        // With its only read end closed, the pipe makes a write to stdout raise SIGPIPE, or fail
        // with EPIPE where that signal is ignored.
        if (options.stdout_unread && (pipe(unread) != 0 || dup2(unread[1], 1) < 0 || close(unread[0]) != 0))
            _exit(126);
        // The broken-pipe signal as a shell leaves it, whatever the test runner does with it.
        signal(SIGPIPE, SIG_DFL);
        if (chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // The user goes last, because without root the process could no longer change its groups.
        if (options.unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        // LeakSanitizer cannot work under ptrace; the rest of the sanitizers can.
        if (options.traced)
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execv(args[0], args.data());
        // Setup failures end with 126 and a failed execv with 127, so both reach the test as an
        // ordinary status. _exit skips the exit handlers and stdio buffers inherited from the test
        // runner.
        _exit(127);
    }
    Outcome outcome;
    if (!wait_for(child, outcome))
        return outcome;
    outcome.out = options.stdout_to_null || options.stdout_unread ? "" : read_text(out_path);
    outcome.err = read_text(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return outcome;
}

Child spawn(const std::vector<std::string>& argv, const std::string& cwd, long file_size_limit)
{
    std::vector<char*> args = exec_args(argv);
    int out[2];
    int err[2];
    Child child;
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return child;
    }
    child.pid = fork();
    if (child.pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(126);
        // The child must not keep the read ends or spare copies of the write ends, as they would
        // hide a closed pipe from either side.
        for (int fd : {in, out[0], out[1], err[0], err[1]})
            if (fd > 2)
                close(fd);
        for (int signal_number : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGTERM})
            signal(signal_number, SIG_DFL);
        const rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
        if (chdir(cwd.c_str()) != 0 || (file_size_limit >= 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0))
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held a write end, its reads would never come to the end of the pipe.
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
    if (child.pid < 0)
        ADD_FAILURE() << "cannot run " << argv[0];
    return child;
}

std::string read_some(int fd)
{
    char buffer[65536];
    ssize_t n;
    // A signal that interrupts the read before any data arrives is no end of file, so the read is
    // tried again. Other errors return an empty string, just as the end does.
    do
        n = read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

Outcome finish(Child& child, std::string out_so_far)
{
    Outcome outcome;
    outcome.out = std::move(out_so_far);
    for (std::string piece; !(piece = read_some(child.out)).empty();)
        outcome.out += piece;
    for (std::string piece; !(piece = read_some(child.err)).empty();)
        outcome.err += piece;
    close(child.out);
    close(child.err);
    wait_for(child.pid, outcome);
    return outcome;
}

std::vector<std::string> redirected(const std::string& redirections, const std::vector<std::string>& argv)
{
    // The shell takes the first argument after the script as $0 and the rest as $@, so arguments
    // with spaces need no further quoting. Because of exec, the program replaces the shell and its
    // exit status or signal reaches the waiting parent directly.
    std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return shell;
}

std::string stdout_file(const std::string& cwd)
{
    return cwd + "/.stdout";
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    // Folders are tried in PATH order and the first match wins.
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

Outcome run_traced(const std::vector<std::string>& options, const std::vector<std::string>& argv,
                   const std::string& cwd, const std::string& log)
{
    const std::string strace = find_program("strace");
    if (strace.empty()) {
        ADD_FAILURE() << "strace is needed to trace the tool's system calls";
        return {};
    }
    // The order matters: strace reads its own options up to the first word that is not one, and
    // takes the rest as the command. With -o the trace goes to log, which keeps it out of the
    // captured stderr.
    std::vector<std::string> traced{strace, "-o", log};
    traced.insert(traced.end(), options.begin(), options.end());
    traced.insert(traced.end(), argv.begin(), argv.end());
    RunOptions run_options;
    run_options.cwd = cwd;
    run_options.traced = true;
    return run(traced, run_options);
}
