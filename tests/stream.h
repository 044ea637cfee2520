#pragma once

#include "cli/cli.h"
#include "container/container.h"
#include "run.h"

#include <fcntl.h>
#include <memory>
#include <unistd.h>

// A file written from bytes and opened as a stream, for calling the
// accessors and the walker in-process.
struct OpenedFile {
    explicit OpenedFile(const Bytes& bytes) : path(dir.path("file.djvu")), stream(new DjvuStream)
    {
        write_file(path, bytes);
        current_file = path.c_str();
        fd = open(path.c_str(), O_RDWR);
        attach_stream(*stream, fd, static_cast<FileOffset>(bytes.size()));
    }
    ~OpenedFile()
    {
        close(fd);
        current_file = nullptr;
    }
    Bytes bytes() const { return read_file(path); }

    TempDir dir;
    std::string path;
    int fd = -1;
    std::unique_ptr<DjvuStream> stream;
};
