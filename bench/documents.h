// The benchmarks' documents: written as the encoders lay them out, with
// their flags bytes' places, evicted from memory for the runs from storage.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct DocumentShape {
    const char* name;
    std::uint32_t files;
    std::uint32_t pages;  // of each file
    std::uint32_t body;   // bytes of each of the three chunks of a page but INFO
};

constexpr std::uint32_t chunks_per_page = 4; // INFO included

[[noreturn]] void die(const std::string& what);

void put_be32(std::vector<unsigned char>& out, std::uint32_t value);
void put_header(std::vector<unsigned char>& out, const char* id, std::uint32_t length);
std::uint64_t padded(std::uint64_t length);
// Appends a page form's header for length bytes of data and its INFO chunk
// with flags 1; returns the flags byte's place in out.
std::size_t put_page_start(std::vector<unsigned char>& out, std::uint32_t length);

// One generated document: where it is and where its flags bytes stand.
struct Document {
    std::string path;
    std::vector<off_t> flags;
};

// Writes a bundled document of shape at path: "AT&T", FORM:DJVM with a
// directory chunk, then one FORM:DJVU per page holding INFO with flags 1 and
// the bodies. The directory gives each page's offset as the encoders write
// it; bodies are written out, not left as holes, so that a walk from
// storage reads what it would read in a real document.
Document write_document(const std::string& path, const DocumentShape& shape);

// Writes value into every flags byte of the documents: 0 before a repairing
// run, 1 back after it.
void set_flags(const std::vector<Document>& documents, unsigned char value);

// The median of values; 0 where there are none.
double median(std::vector<double> values);
std::string mib(long long bytes);

// head followed by the documents' paths.
std::vector<std::string> command(const std::vector<std::string>& head, const std::vector<Document>& documents);

// Drops the documents' pages from the page cache, so that the next run
// reads them from storage; returns how many of their pages stayed in memory,
// counted through a mapping.
long evict(const std::vector<Document>& documents);
