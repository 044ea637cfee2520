#pragma once

// argv as execv and posix_spawn take it: the strings' pointers, then a null.
// The pointers live as long as argv. For the tests and the benchmarks.

#include <string>
#include <vector>

inline std::vector<char*> exec_args(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}
