#pragma once

#include "tree.h"

#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/types.h>
#endif

// A fresh folder under base (by default $TMPDIR or /tmp), removed with its
// contents when the test ends.
struct TempDir {
    explicit TempDir(const char* base = nullptr);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const;
    std::string root;
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
// The file's bytes as text; empty where there is no file.
std::string read_text(const std::string& path);

struct Outcome {
    int status = -1; // exit status, or -1 when the process did not exit
    int signal = 0;  // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// How to start the child: under which user, with which stdout.
struct RunOptions {
    std::string cwd;
    bool unprivileged = false;     // drop to uid and gid 65534 when root
    bool stdout_to_null = false;   // stdout on /dev/null instead of a file
    bool traced = false;           // run under strace: no leak check then
    bool stdout_unread = false;    // stdout a pipe whose reader has gone
    bool without_standard_handles = false; // Windows: the parent passes none
};

// Runs argv[0] with argv, stdout and stderr into files, no stdin. On
// Windows, only options.cwd counts.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options);
#ifndef _WIN32
// A child whose standard output and error are pipes that the test reads
// while it runs.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};
// Starts argv in folder cwd with no stdin and the stop signals at their
// default actions; file_size_limit, when not negative, is its RLIMIT_FSIZE.
Child spawn(const std::vector<std::string>& argv, const std::string& cwd, long file_size_limit = -1);
// What the pipe holds, after waiting for at least one byte; empty at its end.
std::string read_some(int fd);
// Reads both pipes to their ends, after out_so_far, and waits for the child.
Outcome finish(Child& child, std::string out_so_far = "");

#endif

// Runs the tool with these arguments in folder cwd.
Outcome run_tool(const std::vector<std::string>& args, const std::string& cwd);
#ifndef _WIN32
// argv as the shell runs it with redirections such as ">&-" applied:
// sh -c 'exec "$0" "$@" REDIRECTIONS' argv...
std::vector<std::string> redirected(const std::string& redirections, const std::vector<std::string>& argv);
// The file in folder cwd that receives a child's standard output.
std::string stdout_file(const std::string& cwd);

// Runs argv in folder cwd under strace, which logs what options (such as
// "-e", "trace=pwrite64", "-e", "inject=pwrite64:error=EIO") select into
// log; a test failure where strace is missing.
Outcome run_traced(const std::vector<std::string>& options, const std::vector<std::string>& argv,
                   const std::string& cwd, const std::string& log = "/dev/null");
#endif

// What the tool prints for count repairs: one line each.
std::string repair_lines(std::size_t count);

// The report fatal writes, with the system text for error (0: none), an
// errno value on POSIX systems and a system error code on Windows.
std::string report(const std::string& message, const std::string& file, int error);

#ifdef _WIN32
// UTF-8 text as Windows' wide-character calls take it.
std::wstring widened(const std::string& text);
#endif

// Where a program is found on PATH, or empty.
std::string find_program(const std::string& name);
