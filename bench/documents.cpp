#include "documents.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void put_be32(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

void put_header(std::vector<unsigned char>& out, const char* id, std::uint32_t length)
{
    out.insert(out.end(), id, id + 4);
    put_be32(out, length);
}

std::uint64_t padded(std::uint64_t length)
{
    return length + (length & 1);
}

std::size_t put_page_start(std::vector<unsigned char>& out, std::uint32_t length)
{
    put_header(out, "FORM", length);
    out.insert(out.end(), {'D', 'J', 'V', 'U'});
    put_header(out, "INFO", 10);
    out.insert(out.end(), {0x09, 0xF6, 0x0C, 0xE4, 0x18, 0x00, 0x2C, 0x01, 0x16});
    out.push_back(1);
    return out.size() - 1;
}

// Writes a bundled document: "AT&T", FORM:DJVM with a directory chunk, then
// one FORM:DJVU per page holding INFO with flags 1 and three bodies. The
// directory is laid out as the encoders lay it out: a byte for bundled and
// version 1, the count of pages, each page's offset in the file as 4 bytes,
// then filler for the compressed table of sizes and names. Bodies are
// written out, not left as holes, so that a walk from storage reads what it
// would read in a real document.
Document write_document(const std::string& path, const DocumentShape& shape)
{
    const std::uint64_t page_data = 4 + 18 + std::uint64_t{chunks_per_page - 1} * (8 + padded(shape.body));
    // A directory counts 65,535 pages at most; a longer document lists its
    // first pages.
    const std::uint32_t listed = std::min<std::uint32_t>(shape.pages, 65535);
    const std::uint64_t directory = 3 + 4 * std::uint64_t{listed} + 3 * std::uint64_t{shape.pages};
    const std::uint64_t document_data = 4 + 8 + padded(directory) + shape.pages * (8 + page_data);
    const std::uint64_t size = 4 + 8 + document_data;

    Document document{path, {}};
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die(path);
    std::vector<unsigned char> out;
    std::uint64_t written = 0;
    auto flush = [&](std::uint64_t skip) {
        if (!out.empty() && pwrite(fd, out.data(), out.size(), static_cast<off_t>(written)) !=
                                static_cast<ssize_t>(out.size()))
            die(path);
        written += out.size() + skip;
        out.clear();
    };
    auto body = [&](std::uint64_t length) {
        out.resize(out.size() + padded(length), 0x55);
        if (length & 1)
            out.back() = 0;
        if (out.size() > (1 << 20))
            flush(0);
    };
    out.insert(out.end(), {'A', 'T', '&', 'T'});
    put_header(out, "FORM", static_cast<std::uint32_t>(document_data));
    out.insert(out.end(), {'D', 'J', 'V', 'M'});
    put_header(out, "DIRM", static_cast<std::uint32_t>(directory));
    const std::uint64_t first_page = out.size() + padded(directory);
    out.insert(out.end(), {0x81, static_cast<unsigned char>(listed >> 8), static_cast<unsigned char>(listed)});
    for (std::uint32_t page = 0; page < listed; ++page)
        put_be32(out, static_cast<std::uint32_t>(first_page + std::uint64_t{page} * (8 + page_data)));
    out.resize(out.size() + 3 * std::uint64_t{shape.pages}, 0x55);
    if (directory & 1)
        out.push_back(0);
    static const char* const ids[] = {"Sjbz", "BG44", "TXTz", "FGbz", "ANTz"};
    for (std::uint32_t page = 0; page < shape.pages; ++page) {
        document.flags.push_back(
            static_cast<off_t>(written + put_page_start(out, static_cast<std::uint32_t>(page_data))));
        for (std::uint32_t c = 1; c < chunks_per_page; ++c) {
            put_header(out, ids[c % 5], shape.body);
            body(shape.body);
        }
    }
    flush(0);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0)
        die(path);
    return document;
}

// Writes value into every flags byte of the documents: 0 before a repairing
// run, 1 back after it.
void set_flags(const std::vector<Document>& documents, unsigned char value)
{
    for (const Document& document : documents) {
        const int fd = open(document.path.c_str(), O_WRONLY);
        if (fd < 0)
            die(document.path);
        for (off_t at : document.flags)
            if (pwrite(fd, &value, 1, at) != 1)
                die(document.path);
        close(fd);
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0)
        return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string mib(long long bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

std::vector<std::string> command(const std::vector<std::string>& head, const std::vector<Document>& documents)
{
    std::vector<std::string> argv = head;
    for (const Document& document : documents)
        argv.push_back(document.path);
    return argv;
}

long evict(const std::vector<Document>& documents)
{
    long resident = 0;
    const long page = sysconf(_SC_PAGESIZE);
    for (const Document& document : documents) {
        const int fd = open(document.path.c_str(), O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
            die(document.path);
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (st.st_size > 0) {
            void* map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED)
                die(document.path);
            std::vector<unsigned char> in_memory(static_cast<std::size_t>((st.st_size + page - 1) / page));
            if (mincore(map, static_cast<std::size_t>(st.st_size), in_memory.data()) != 0)
                die("mincore");
            for (unsigned char flags : in_memory)
                resident += flags & 1;
            munmap(map, static_cast<std::size_t>(st.st_size));
        }
        close(fd);
    }
    return resident;
}

