// Sets the flags byte of every page-information chunk in the named DjVu
// files to 0, the way older encoders wrote upright pages. Used to make the
// damaged copies of the test documents; reads the whole file into memory.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::uint32_t be32(const std::vector<unsigned char>& b, std::size_t at)
{
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::string name(const std::vector<unsigned char>& b, std::size_t at)
{
    return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 4));
}

// Clears the flags in the chunks from at to end; returns false on a file
// that is not laid out as expected.
bool clear(std::vector<unsigned char>& b, std::size_t at, std::size_t end)
{
    while (at + 8 <= end) {
        const std::size_t length = be32(b, at + 4);
        const std::size_t data = at + 8;
        if (data + length > end)
            return false;
        const std::string id = name(b, at);
        if (id == "FORM" && length >= 4) {
            const std::string type = name(b, data);
            if ((type == "DJVU" || type == "DJVM") && !clear(b, data + 4, data + length))
                return false;
        } else if (id == "INFO" && length >= 10) {
            b[data + 9] = 0;
        }
        at = data + length + (length & 1);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (b.size() < 4 || name(b, 0) != "AT&T" || !clear(b, 4, b.size())) {
            std::fprintf(stderr, "zero_flags: %s: not a DjVu file\n", argv[i]);
            return 1;
        }
        std::ofstream out(argv[i], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        if (!out) {
            std::fprintf(stderr, "zero_flags: %s: cannot write\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
