// What the tests of every platform share: files from bytes and back, the
// tool's run, and what the tool prints.
#include "run.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

void write_file(const std::string& path, const Bytes& bytes)
{
    // The path is taken as UTF-8 on every platform, and trunc drops the old contents, so a shorter
    // rewrite leaves no stale tail.
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed as well, so this one check reports both.
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened gives empty bytes, just as an empty file does, and records no test
// failure.
Bytes read_file(const std::string& path)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path)
{
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

Outcome run_tool(const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> argv{TILTMEND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = cwd;
    return run(argv, options);
}

std::string repair_lines(std::size_t count)
{
    std::string text;
    // The literals join at compile time, so TILTMEND_LINE_END must be a string literal; a count of
    // 0 gives "".
    for (std::size_t i = 0; i < count; ++i)
        text += "correcting orientation" TILTMEND_LINE_END;
    return text;
}

std::string report(const std::string& message, const std::string& file, int error)
{
    std::string text = "tiltmend: " + message;
    if (!file.empty())
        text += ": " + file;
    // An error adds its own line end before the final one: "tiltmend: M: F: : TEXT", then an empty
    // line; error 0 ends after "tiltmend: M: F".
    if (error > 0)
        text += std::string(": : ") + system_error_text(error) + TILTMEND_LINE_END;
    return text + TILTMEND_LINE_END;
}
