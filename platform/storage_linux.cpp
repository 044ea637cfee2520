// What Linux states about where an open file's bytes are: its page cache,
// through a mapping that is never touched (mincore); the device under the
// file, through the mount that holds it (/proc/self/mountinfo) and the
// device's own flag in sysfs; and the hints of posix_fadvise.
#include "platform/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace {

// How much of the file one mapping shows at most: questions about pages
// close together are answered by one mapping, and a small address-space
// limit still leaves room for a smaller one.
constexpr std::int64_t look_span = 16 * 1024 * 1024;

// The file systems whose reads wait for a round trip: NFS, SMB, CIFS, SMB2,
// FUSE, 9p, Ceph and AFS.
constexpr unsigned long remote_file_systems[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42,
                                                 0x65735546, 0x01021997, 0x00C36400, 0x5346414F};

// An overlay's upper folder may itself be on an overlay: so far and no
// further.
constexpr int most_layers = 4;

// Opens a file of the system's (sysfs, procfs) to read it, so that a FIFO
// or a device put in its place cannot make the tool wait: -1 where it is
// not a regular file that opens.
int open_system_file(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// A field of the mount table with its escapes (\040 for a space) undone,
// into out of room bytes: false where it does not fit.
bool unescape(const char* field, char* out, std::size_t room)
{
    std::size_t length = 0;
    for (const char* at = field; *at != '\0'; ++at) {
        if (length + 1 >= room)
            return false;
        if (at[0] == '\\' && at[1] >= '0' && at[1] <= '7' && at[2] >= '0' && at[2] <= '7' && at[3] >= '0' &&
            at[3] <= '7') {
            out[length++] = static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0'));
            at += 3;
        } else {
            out[length++] = *at;
        }
    }
    out[length] = '\0';
    return true;
}

// Whether the block device dev reports itself solid-state. A partition's
// flag is its disk's.
bool device_solid_state(dev_t dev)
{
    for (const char* queue : {"queue", "../queue"}) {
        char path[96], flag = '1';
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s/rotational", major(dev), minor(dev), queue);
        const int fd = open_system_file(path);
        if (fd < 0)
            continue;
        const bool read_flag = read(fd, &flag, 1) == 1;
        close(fd);
        return read_flag && flag == '0';
    }
    return false;
}

// The mount that holds a file: its type and its file system's options, as
// the mount table gives them (a line longer than the buffer is passed over).
struct Mount {
    char line[64 * 1024];
    const char* type;
    const char* options;
};

// The fields of a mountinfo line, split in place where the spaces were.
constexpr int most_fields = 16;

// Whether the line (without its line end) is the mount whose identifier is
// id, or, where id is 0, the one whose device is dev: by its numbers (as
// the table writes them), or for btrfs, whose files have their subvolume's
// device, by its folder's.
bool is_the_mount(char* line, std::uint64_t id, dev_t dev, const char* numbers, Mount& mount)
{
    char* fields[most_fields];
    int count = 0, separator = -1;
    for (char* at = line; count < most_fields && at != nullptr;) {
        fields[count] = at;
        at = std::strchr(at, ' ');
        if (at != nullptr)
            *at++ = '\0';
        if (std::strcmp(fields[count], "-") == 0 && separator < 0)
            separator = count;
        ++count;
    }
    // Identifier, parent, device, root, folder, ...; after the separator
    // the type, the source and the options.
    if (separator < 5 || separator + 1 >= count)
        return false;
    mount.type = fields[separator + 1];
    mount.options = separator + 3 < count ? fields[separator + 3] : "";
    if (id != 0)
        return std::strtoull(fields[0], nullptr, 10) == id;
    if (std::strcmp(fields[2], numbers) == 0)
        return true;
    // Only a btrfs mount's folder is looked at, since a network mount's may
    // hang.
    char folder[4096];
    struct stat st;
    return std::strcmp(mount.type, "btrfs") == 0 && unescape(fields[4], folder, sizeof folder) &&
           stat(folder, &st) == 0 && st.st_dev == dev;
}

// Finds the mount whose identifier is id, or, where id is 0, whose device
// is dev, in /proc/self/mountinfo, read a piece at a time.
bool find_mount_by(std::uint64_t id, dev_t dev, Mount& mount)
{
    const int fd = open_system_file("/proc/self/mountinfo");
    if (fd < 0)
        return false;
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%u:%u", major(dev), minor(dev));
    std::size_t held = 0;
    bool found = false, overlong = false;
    for (ssize_t n; !found && (n = read(fd, mount.line + held, sizeof mount.line - 1 - held)) > 0;) {
        held += static_cast<std::size_t>(n);
        char* start = mount.line;
        for (char* end; !found && (end = static_cast<char*>(std::memchr(start, '\n', held - (start - mount.line))));) {
            *end = '\0';
            if (!overlong)
                found = is_the_mount(start, id, dev, numbers, mount);
            overlong = false;
            if (!found)
                start = end + 1;
        }
        if (found)
            break;
        held -= static_cast<std::size_t>(start - mount.line);
        std::memmove(mount.line, start, held);
        if (held == sizeof mount.line - 1) {
            held = 0;
            overlong = true;
        }
    }
    close(fd);
    return found;
}

// Finds the mount whose identifier is id, or, where the system gives no
// identifier (id 0) or one that no mount has (an emulator's), the one whose
// device is dev.
bool find_mount(std::uint64_t id, dev_t dev, Mount& mount)
{
    return find_mount_by(id, dev, mount) || (id != 0 && find_mount_by(0, dev, mount));
}

// The value of the comma-separated option name=VALUE in options, or the
// option itself where value is null: whether it is there.
bool find_option(const char* options, const char* name, char* value, std::size_t room)
{
    const std::size_t length = std::strlen(name);
    for (const char* at = options; *at != '\0';) {
        const std::size_t field = std::strcspn(at, ",");
        if (value == nullptr && field == length && std::strncmp(at, name, length) == 0)
            return true;
        if (value != nullptr && field > length && std::strncmp(at, name, length) == 0 && at[length] == '=') {
            char escaped[4096];
            std::snprintf(escaped, sizeof escaped, "%.*s", static_cast<int>(field - length - 1), at + length + 1);
            return unescape(escaped, value, room);
        }
        at += field + (at[field] == ',');
    }
    return false;
}

bool solid_state_at(int fd, int layers)
{
    struct statfs fs;
    struct stat st;
    if (fstatfs(fd, &fs) != 0 || fstat(fd, &st) != 0)
        return false;
    for (unsigned long type : remote_file_systems)
        if (static_cast<unsigned long>(fs.f_type) == type)
            return false;
    if (S_ISBLK(st.st_mode))
        return device_solid_state(st.st_rdev);
    // A file system on one block device has that device's number; btrfs
    // and overlays have numbers of their own, which the mount table explains.
    if (major(st.st_dev) != 0)
        return device_solid_state(st.st_dev);
    struct statx sx {};
    const std::uint64_t id =
        statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
    static Mount mount;
    if (!find_mount(id, st.st_dev, mount))
        return false;
    // btrfs says itself whether every device it spans is solid-state; the
    // device it names in the mount table is only one of them.
    if (std::strcmp(mount.type, "btrfs") == 0)
        return find_option(mount.options, "ssd", nullptr, 0) || find_option(mount.options, "ssd_spread", nullptr, 0);
    // The tool opens its files for writing, which brings a file of an
    // overlay's lower folders up into its upper folder: the upper folder's
    // device holds it. A path relative to a folder the mount was made from
    // cannot be told from here.
    char upper[4096];
    if (std::strcmp(mount.type, "overlay") != 0 || !find_option(mount.options, "upperdir", upper, sizeof upper) ||
        upper[0] != '/' || layers == most_layers)
        return false;
    const int folder = open(upper, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0)
        return false;
    const bool solid = solid_state_at(folder, layers + 1);
    close(folder);
    return solid;
}

} // namespace

int in_memory(SystemFile file, MemoryLook& look, std::int64_t offset)
{
    const std::int64_t page = memory_page_size();
    const std::int64_t at = offset / page * page;
    // A mapping that shows the page and those after it, as large as the
    // address space allows: where it is limited, a smaller one, down to the
    // page alone.
    if (at < look.start || at >= look.start + look.length) {
        end_look(look);
        for (std::int64_t span = look_span; span >= page && look.map == nullptr; span = span / 2 / page * page) {
            void* map = mmap(nullptr, static_cast<std::size_t>(span), PROT_READ, MAP_SHARED, file, at);
            if (map != MAP_FAILED)
                look = {map, at, span};
        }
    }
    // A call that answers without writing leaves the page missing.
    unsigned char resident = 0;
    if (look.map != nullptr &&
        mincore(static_cast<char*>(look.map) + (at - look.start), static_cast<std::size_t>(page), &resident) == 0)
        return resident & 1;
    // Where the file cannot be mapped, a read that must not wait answers;
    // refused, it starts the page's read.
    unsigned char byte;
    iovec piece{&byte, 1};
    if (preadv2(file, &piece, 1, offset, RWF_NOWAIT) >= 0)
        return 1;
    return errno == EAGAIN ? 0 : -1;
}

void end_look(MemoryLook& look)
{
    if (look.map != nullptr)
        munmap(look.map, static_cast<std::size_t>(look.length));
    look = MemoryLook{};
}

bool on_solid_state(SystemFile file)
{
    return solid_state_at(file, 0);
}

void advise_access(SystemFile file, Access access)
{
    const int advice = access == Access::sequential ? POSIX_FADV_SEQUENTIAL
                       : access == Access::random   ? POSIX_FADV_RANDOM
                                                    : POSIX_FADV_NORMAL;
    posix_fadvise(file, 0, 0, advice);
}

void advise_will_need(SystemFile file, std::int64_t offset, std::int64_t count)
{
    if (count > 0)
        posix_fadvise(file, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_WILLNEED);
}

void advise_drop(SystemFile file, std::int64_t offset, std::int64_t count)
{
    if (count > 0)
        posix_fadvise(file, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_DONTNEED);
}
