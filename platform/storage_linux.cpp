// What Linux states about where an open file's bytes are: its page cache,
// through a mapping that is never touched (mincore); the device under the
// file, through the mount that holds it (/proc/self/mountinfo) and the
// device's own flag in sysfs; and the hints of posix_fadvise.
#include "platform/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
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

// How much of the file one mapping shows at least: questions about pages
// close together are answered by one mapping, and a small address-space
// limit still leaves room for it or for the pages asked about alone.
constexpr std::int64_t look_span = 16 * 1024 * 1024;

// The file systems whose reads wait for a round trip: NFS, SMB, CIFS, SMB2,
// FUSE, 9p, Ceph and AFS.
constexpr unsigned long remote_file_systems[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42,
                                                 0x65735546, 0x01021997, 0x00C36400, 0x5346414F};

// An overlay's upper folder may itself be on an overlay: so far and no
// further.
constexpr int most_layers = 4;

// The text of a small file of the system's (sysfs, procfs), read whole; empty
// where it cannot be read. Opened so that a FIFO or a device put in its
// place cannot make the tool wait, and closed before it returns.
std::string system_text(const char* path, std::size_t most)
{
    std::string text;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char piece[16384];
        for (ssize_t n; text.size() < most && (n = read(fd, piece, sizeof piece)) > 0;)
            text.append(piece, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// Whether the block device dev reports itself solid-state. A partition's
// flag is its disk's.
bool device_solid_state(dev_t dev)
{
    for (const char* queue : {"queue", "../queue"}) {
        char path[96];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s/rotational", major(dev), minor(dev), queue);
        const std::string flag = system_text(path, 8);
        if (!flag.empty())
            return flag[0] == '0';
    }
    return false;
}

// A field of a mountinfo line with its escapes (\040 for a space) undone.
std::string unescaped(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The mount that holds the file: its type and its file system's options.
struct Mount {
    std::string type, options;
};

// The mount whose identifier is id, or where id is 0 whose device is dev.
bool find_mount_by(std::uint64_t id, dev_t dev, Mount& mount)
{
    const std::string table = system_text("/proc/self/mountinfo", 16 * 1024 * 1024);
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%u:%u", major(dev), minor(dev));
    const std::string wanted_id = std::to_string(id);
    for (std::size_t at = 0; at < table.size();) {
        std::size_t end = table.find('\n', at);
        if (end == std::string::npos)
            end = table.size();
        const std::string line = table.substr(at, end - at);
        at = end + 1;
        // The mount's identifier, its parent's, its device, ...; after the
        // separator its type, source and options.
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos)
            continue;
        const std::size_t first_space = line.find(' ');
        const std::size_t second_space = line.find(' ', first_space + 1);
        const std::size_t third_space = line.find(' ', second_space + 1);
        if (third_space == std::string::npos || third_space > separator)
            continue;
        const std::size_t type_end = line.find(' ', separator + 3);
        const std::size_t source_end = type_end == std::string::npos ? type_end : line.find(' ', type_end + 1);
        if (source_end == std::string::npos)
            continue;
        mount.type = line.substr(separator + 3, type_end - separator - 3);
        mount.options = line.substr(source_end + 1);
        if (id != 0 ? line.compare(0, first_space, wanted_id) == 0
                    : line.compare(second_space + 1, third_space - second_space - 1, numbers) == 0)
            return true;
        // A btrfs file's device is its subvolume's, which the mount's
        // folder has too, not the one the table names; only a btrfs
        // mount's folder is looked at, since a network mount's may hang.
        const std::size_t root_end = line.find(' ', third_space + 1);
        const std::size_t folder_end = line.find(' ', root_end + 1);
        const std::string folder = unescaped(line.substr(root_end + 1, folder_end - root_end - 1));
        struct stat st;
        if (id == 0 && mount.type == "btrfs" && folder_end < separator && stat(folder.c_str(), &st) == 0 &&
            st.st_dev == dev)
            return true;
    }
    return false;
}

// Finds the mount whose identifier is id, or, where the system gives no
// identifier (id 0) or one that no mount has (an emulator's), the one whose
// device is dev.
bool find_mount(std::uint64_t id, dev_t dev, Mount& mount)
{
    return find_mount_by(id, dev, mount) || (id != 0 && find_mount_by(0, dev, mount));
}

// Whether the comma-separated options hold option, whole.
bool has_option(const std::string& options, const char* option)
{
    const std::string wanted = std::string(",") + option + ",";
    return ("," + options + ",").find(wanted) != std::string::npos;
}

// The value of the option name=VALUE, unescaped; empty where there is none.
std::string option_value(const std::string& options, const char* name)
{
    const std::string key = std::string(name) + "=";
    const std::string all = "," + options;
    const std::size_t at = all.find("," + key);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + 1 + key.size();
    return unescaped(all.substr(from, all.find(',', from) - from));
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
    Mount mount;
    const bool found = find_mount(id, st.st_dev, mount);
    // btrfs says itself whether every device it spans is solid-state; the
    // device it names in the mount table is only one of them.
    if (found && mount.type == "btrfs")
        return has_option(mount.options, "ssd") || has_option(mount.options, "ssd_spread");
    // The tool opens its files for writing, which brings a file of an
    // overlay's lower folders up into its upper folder: the upper folder's
    // device holds it. A path relative to a folder the mount was made from
    // cannot be told from here.
    if (found && mount.type == "overlay") {
        const std::string upper = option_value(mount.options, "upperdir");
        if (upper.empty() || upper[0] != '/' || layers == most_layers)
            return false;
        const int folder = open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (folder < 0)
            return false;
        const bool solid = solid_state_at(folder, layers + 1);
        close(folder);
        return solid;
    }
    return false;
}

} // namespace

bool pages_in_memory(SystemFile file, MemoryLook& look, std::int64_t offset, std::size_t count,
                     unsigned char* resident)
{
    const std::int64_t page = memory_page_size();
    // A call that answers without writing leaves every page missing.
    std::memset(resident, 0, count);
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t at = (offset / page + static_cast<std::int64_t>(done)) * page;
        const std::int64_t left = static_cast<std::int64_t>(count - done) * page;
        // A mapping that shows the pages from at on, as large as the
        // address space allows: where it is limited, a smaller one, down to
        // a page.
        if (at < look.start || at >= look.start + look.length) {
            end_look(look);
            for (std::int64_t span = std::max(look_span, left); span >= page && look.map == nullptr;
                 span = span / 2 / page * page) {
                void* map = mmap(nullptr, static_cast<std::size_t>(span), PROT_READ, MAP_SHARED, file, at);
                if (map != MAP_FAILED)
                    look = {map, at, span};
            }
        }
        const std::int64_t shown = look.map == nullptr ? 0 : std::min(left, look.start + look.length - at);
        if (shown == 0 ||
            mincore(static_cast<char*>(look.map) + (at - look.start), static_cast<std::size_t>(shown),
                    resident + done) != 0)
            break;
        done += static_cast<std::size_t>(shown / page);
    }
    for (std::size_t i = 0; i < done; ++i)
        resident[i] &= 1;
    // Where the file cannot be mapped, a read that must not wait answers
    // for each page; refused, it starts the page's read.
    for (std::size_t i = done; i < count; ++i) {
        unsigned char byte;
        iovec piece{&byte, 1};
        if (preadv2(file, &piece, 1, (offset / page + static_cast<std::int64_t>(i)) * page, RWF_NOWAIT) >= 0)
            resident[i] = 1;
        else if (errno != EAGAIN)
            return false;
    }
    return true;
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
