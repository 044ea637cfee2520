#pragma once

#include "cli/cli.h"
#include "container/container.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

// A file written from bytes and attached for update, for calling the
// accessors and the walker in-process.
struct OpenedFile {
    explicit OpenedFile(const Bytes& bytes) : path(dir.path("file.djvu")), djvu(new DjvuFile())
    {
        write_file(path, bytes);
        current_file = path.c_str();
        fd = open(path.c_str(), O_RDWR);
        if (fd < 0)
            ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        attach_file(*djvu, fd);
    }
    ~OpenedFile()
    {
        close(fd);
        current_file = nullptr;
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    Bytes bytes() const { return read_file(path); }

    TempDir dir;
    std::string path;
    int fd = -1;
    std::unique_ptr<DjvuFile> djvu;
};
