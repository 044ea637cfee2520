#pragma once

#include "cli/cli.h"
#include "container/container.h"
#include "run.h"

#include <gtest/gtest.h>

#include <memory>

// A file written from bytes and attached for update, for calling the
// accessors and the walker in-process.
struct OpenedFile {
    explicit OpenedFile(const Bytes& bytes) : path(dir.path("file.djvu")), djvu(new DjvuFile())
    {
        write_file(path, bytes);
        current_file = path.c_str();
        if (!open_for_update(path.c_str(), fd))
            ADD_FAILURE() << "open " << path << ": " << system_error_text(system_error());
        attach_file(*djvu, fd);
    }
    ~OpenedFile()
    {
        close_file(fd);
        current_file = nullptr;
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    Bytes bytes() const { return read_file(path); }

    TempDir dir;
    std::string path;
    SystemFile fd{};
    std::unique_ptr<DjvuFile> djvu;
};
