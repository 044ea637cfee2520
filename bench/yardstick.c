/* The yardsticks for the tool's speed: the same walk over a memory-mapped
 * file, with no error handling and no advice to the system, so that the
 * system maps pages around each one the walk touches as it would for any
 * reader. By default each zero flags byte is repaired with one pwrite, as
 * the tool does; with --store, by a store into a shared writable mapping,
 * the least a repair can cost. Not a product: a damaged file can crash it.
 *   yardstick [--store] FILE ... */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned char* base;
static int fd;
static int store;

static uint32_t be32(int64_t at)
{
    const unsigned char* p = base + at;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void repair(int64_t at)
{
    if (store) {
        base[at] = 1;
        fputs("correcting orientation\n", stdout);
        return;
    }
    unsigned char one = 1;
    if (pwrite(fd, &one, 1, at) == 1)
        fputs("correcting orientation\n", stdout);
}

static void walk(int64_t at, int64_t end)
{
    while (at + 8 <= end) {
        uint32_t id = be32(at);
        if (id == 0x41542654) { /* AT&T */
            at += 4;
            continue;
        }
        int64_t length = be32(at + 4);
        int64_t data = at + 8;
        if (id == 0x464F524D) { /* FORM */
            uint32_t type = be32(data);
            if (type == 0x444A5655 || type == 0x444A564D)
                walk(data + 4, data + length);
        } else if (id == 0x494E464F && length >= 10 && base[data + 9] == 0) {
            repair(data + 9);
        }
        at = data + length + (length & 1);
    }
}

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--store") == 0) {
        store = 1;
        first = 2;
    }
    const int protection = store ? PROT_READ | PROT_WRITE : PROT_READ;
    for (int i = first; i < argc; ++i) {
        struct stat st;
        fd = open(argv[i], O_RDWR);
        if (fd < 0 || fstat(fd, &st) != 0)
            return 10;
        if (st.st_size > 0) {
            base = mmap(NULL, (size_t)st.st_size, protection, MAP_SHARED, fd, 0);
            if (base == MAP_FAILED)
                return 10;
            walk(0, st.st_size);
            munmap(base, (size_t)st.st_size);
        }
        close(fd);
    }
    return 0;
}
