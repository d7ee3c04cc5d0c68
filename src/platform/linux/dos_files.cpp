#include "platform/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ascii_case.h"
#include "platform/dos_wildcard.h"

namespace orva {

namespace {

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
    return true;
}

bool path_exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// The entries of a directory, sorted so that every lookup picks the same one; "." and ".." left
// out.
std::vector<std::string> sorted_entries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> split_components(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

std::string join(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    if (base.back() == '/') return base + name;
    return base + "/" + name;
}

// The directory part of a path, with its last separator; empty for the current directory.
std::string directory_of(const std::string& path) {
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string file_part(const std::string& path) {
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The deepest existing directory on the way to a path, for asking about its file system.
std::string existing_directory_of(const std::string& path) {
    std::string probe = path;
    while (true) {
        struct stat info;
        if (!probe.empty() && ::stat(probe.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return probe;
        while (!probe.empty() && probe.back() == '/' && probe.size() > 1) probe.pop_back();
        size_t slash = probe.rfind('/');
        if (slash == std::string::npos) return ".";
        if (slash == 0) return "/";
        probe.erase(slash);
    }
}

}  // namespace

DosFiles::DosFiles(const std::vector<std::string>& environment) : environment_(environment) {}

std::optional<std::string> DosFiles::resolve(const std::string& dos_name) const {
    if (dos_name.empty()) return std::string();
    std::string base;
    std::string rest = dos_name;
    if (dos_name.size() >= 2 && dos_name[1] == ':') {
        char letter = upper_ascii(dos_name[0]);
        if (letter < 'A' || letter > 'Z') return std::nullopt;
        const std::string key = std::string("ORVA_DRIVE_") + letter + "=";
        std::optional<std::string> root;
        for (const auto& item : environment_)
            if (item.compare(0, key.size(), key) == 0) {
                root = item.substr(key.size());
                break;
            }
        if (!root || root->empty()) return std::nullopt;
        base = *root;
        rest = dos_name.substr(2);
        // On the drive, "\X" and "X" both mean the file X in the drive's directory.
        while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.erase(0, 1);
    }

    std::string exact = rest;
    std::replace(exact.begin(), exact.end(), '\\', '/');
    exact = base.empty() ? exact : join(base, exact);
    if (path_exists(exact)) return exact;

    std::string resolved = base;
    bool absolute = base.empty() && (rest.front() == '/' || rest.front() == '\\');
    if (absolute) resolved.assign(1, '/');  // not = "/": GCC 12 -O2 warns falsely (-Wrestrict)
    std::vector<std::string> components = split_components(rest);
    bool matching = true;  // false from the first component that does not exist
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        if (component.empty()) {
            // A doubled or trailing separator: keep a trailing one, it says "directory".
            if (i + 1 == components.size() && i > 0 && !resolved.empty() && resolved.back() != '/')
                resolved += '/';
            continue;
        }
        std::string chosen = component;
        std::string candidate = join(resolved, component);
        if (matching && component != "." && component != ".." && !path_exists(candidate)) {
            matching = false;
            for (const auto& entry : sorted_entries(resolved))
                if (same_ignoring_case(entry, component)) {
                    chosen = entry;
                    matching = true;
                    break;
                }
        }
        resolved = join(resolved, chosen);
    }
    return resolved;
}

int DosFiles::open_read(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    if (!path || path->empty()) {
        errno = ENOENT;
        return -1;
    }
    // O_NONBLOCK: opening a FIFO would wait for a writer; a regular file reads as before.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int DosFiles::create_new(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    if (!path || path->empty()) {
        errno = ENOENT;
        return -1;
    }
    return ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool DosFiles::exists(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    return path && !path->empty() && path_exists(*path);
}

bool DosFiles::remove(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    return path && !path->empty() && ::unlink(path->c_str()) == 0;
}

int DosFiles::create_temporary(const std::string& dos_name, std::string& path) const {
    auto resolved = resolve(dos_name);
    if (!resolved || resolved->empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::string pattern =
        directory_of(*resolved) + kTemporaryPrefix + "XXXXXX" + kTemporarySuffix;
    std::string name;
    int fd = -1;
    // Held while the file is received: a later run removes only temporary files nobody holds.
    // Another run's clean-up may come between the creation and the lock; a file it took or
    // removed in that moment is given up for a new one.
    for (int tries = 0; tries < 8 && fd < 0; ++tries) {
        name = pattern;
        fd = ::mkostemps(name.data(), static_cast<int>(std::strlen(kTemporarySuffix)), O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat info;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        errno = EAGAIN;
        return -1;
    }
    // The mode a new file gets, not the private one of a temporary file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0644 & ~mask);
    path = name;
    return fd;
}

int DosFiles::give_name(const std::string& path, const std::string& dos_name) const {
    auto target = resolve(dos_name);
    if (!target || target->empty()) return ENOENT;
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
#endif
    // Where the file system cannot rename without replacing: a second link, which never
    // replaces anything, then the temporary name goes.
    if (::link(path.c_str(), target->c_str()) == 0) {
        ::unlink(path.c_str());
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    // Nor links (FAT, some network file systems): a look, then a plain rename. Only a name
    // made in the moment between the two could still be replaced.
    if (path_exists(*target)) return EEXIST;
    return ::rename(path.c_str(), target->c_str()) == 0 ? 0 : errno;
}

bool DosFiles::remove_temporary(const std::string& path) const {
    return is_temporary_name(file_part(path)) && ::unlink(path.c_str()) == 0;
}

void DosFiles::remove_stale_temporaries(const std::string& dos_name) const {
    auto resolved = resolve(dos_name);
    if (!resolved) return;
    const std::string directory = directory_of(*resolved);
    for (const auto& entry : sorted_entries(directory)) {
        if (!is_temporary_name(entry)) continue;
        const std::string path = directory + entry;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        // A run under way holds its file locked; the lock of a killed one went with it.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

std::optional<uint64_t> DosFiles::free_space(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    if (!path) return std::nullopt;
    struct statvfs info;
    if (::statvfs(existing_directory_of(*path).c_str(), &info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

// The first drive letter whose ORVA_DRIVE_X is the current directory; 0 when none is, which
// stands for the current directory itself (a name without a drive lives there).
uint16_t DosFiles::current_drive() const {
    struct stat here;
    if (::stat(".", &here) != 0) return 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        auto root = resolve(std::string(1, letter) + ":");
        struct stat there;
        if (root && !root->empty() && ::stat(root->c_str(), &there) == 0 &&
            there.st_dev == here.st_dev && there.st_ino == here.st_ino)
            return static_cast<uint16_t>(letter - 'A' + 1);
    }
    return 0;
}

std::vector<std::string> DosFiles::expand_wildcard(const std::string& pattern) const {
    size_t cut = pattern.find_last_of("\\/");
    if (cut == std::string::npos && pattern.size() >= 2 && pattern[1] == ':') cut = 1;
    const std::string leading =
        cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
    const std::string last = pattern.substr(leading.size());

    std::vector<std::string> found;
    std::string directory = ".";
    if (!leading.empty()) {
        auto path = resolve(leading);
        if (!path) return found;
        directory = *path;
    }
    for (const auto& entry : sorted_entries(directory)) {
        if (entry.front() == '.' || !dos_pattern_matches(last, entry)) continue;
        struct stat info;
        if (::stat(join(directory, entry).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        found.push_back(leading + entry);
    }
    return found;
}

ssize_t dos_read(int fd, void* buffer, size_t n) {
    while (true) {
        ssize_t got = ::read(fd, buffer, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t dos_write(int fd, const void* buffer, size_t n) {
    const char* bytes = static_cast<const char*>(buffer);
    size_t stored = 0;
    while (stored < n) {
        ssize_t put = ::write(fd, bytes + stored, n - stored);
        if (put < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (put == 0) break;  // the disk takes nothing more: report the short count
        stored += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(stored);
}

std::optional<uint64_t> dos_file_length(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || info.st_size < 0) return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

// No retry on EINTR: on Linux the descriptor is gone either way.
int dos_close(int fd) {
    return ::close(fd);
}

int dos_sync(int fd) {
    while (true) {
        if (::fsync(fd) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace orva
