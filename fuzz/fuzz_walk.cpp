// libFuzzer target over the walker and the repair: each input is a file,
// walked as the tool walks it, then checked against the repair invariant.
#include "cli/cli.h"
#include "container/container.h"
#include "invariant.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// What this target's fatal throws: the walk unwinds back here.
struct Fatal {
    const char* message;
};

DjvuFile djvu;
int file = -1;

std::vector<unsigned char> contents(std::size_t size)
{
    std::vector<unsigned char> bytes(size + 1);
    const ssize_t got = pread(file, bytes.data(), bytes.size(), 0);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

} // namespace

const char* current_file = nullptr;

void fatal(const char* message)
{
    throw Fatal{message};
}

// The repair lines are not needed: the bytes tell what was repaired.
void print_line(const char*) {}

void finish_output() {}

// No signal handler is installed: the walk never stops early.
void stop_run()
{
    std::abort();
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    file = memfd_create("fuzz.djvu", 0);
    if (file < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    current_file = "fuzz.djvu";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    if (size > INT32_MAX)
        return 0;
    const std::vector<unsigned char> before(data, data + size);
    if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) {
        std::perror("memfd");
        std::abort();
    }
    const char* message = nullptr;
    try {
        walk_file(djvu, file, static_cast<FileOffset>(size));
    } catch (const Fatal& failure) {
        message = failure.message;
    }
    const std::string broken = check_repair(before, contents(size), message);
    if (!broken.empty()) {
        std::fprintf(stderr, "repair invariant broken: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
