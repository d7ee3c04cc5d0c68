#include "platform/linux/uucp_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orva {
namespace {

bool is_directory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

enum class LockRead : uint8_t { Read, Gone, Unreadable };

// The lock's first bytes, read through a link. Gone when nothing is there (its holder just
// removed it); Unreadable, with `why`, when something is there that we cannot read as a lock:
// that may be a live holder's, so it is never taken for stale.
LockRead read_lock(const std::string& path, std::string& text, std::string& why) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        int err = errno;
        if (err == ENOENT && ::lstat(path.c_str(), &info) != 0) return LockRead::Gone;
        why = std::strerror(err);  // a link to nothing says ENOENT too, but is still there
        return LockRead::Unreadable;
    }
    // Checked before the open: opening a FIFO would block, and a tty's open raises its DTR.
    if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return LockRead::Unreadable;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return LockRead::Gone;
        why = std::strerror(err);
        return LockRead::Unreadable;
    }
    text.clear();
    char buffer[64];
    while (text.size() < 256) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            ::close(fd);
            return LockRead::Unreadable;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return LockRead::Read;
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (pid == getpid()) return false;  // a PID reused from an earlier run of ours
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Writes our PID to a file of its own in `dir`, to be linked to the lock's name in one step so
// that nobody ever reads a half-written lock. Empty when the directory is not ours to write.
std::string write_candidate(const std::string& dir) {
    std::string path = dir + "/LTMP." + std::to_string(getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return {};
    char text[16];
    int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
    fchmod(fd, 0644);  // readable by every other program, whatever our umask
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

}  // namespace

std::string uucp_lock_dir() {
    if (const char* dir = std::getenv("ORVA_LOCK_DIR"); dir && *dir) return dir;
    for (const char* dir : {"/var/lock", "/run/lock"})
        if (is_directory(dir)) return dir;
    return {};
}

std::string uucp_lock_name(const std::string& device_path) {
    // Locks are by the device itself, so a link such as /dev/modem is followed to its tty.
    std::string path = device_path;
    if (char* real = realpath(device_path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    size_t slash = path.rfind('/');
    return "LCK.." + (slash == std::string::npos ? path : path.substr(slash + 1));
}

std::optional<pid_t> parse_uucp_lock(const std::string& contents) {
    // A binary PID is below 2^24, so one of its four bytes is zero; no text lock holds one.
    if (contents.size() == sizeof(int32_t) && contents.find('\0') != std::string::npos) {
        int32_t binary;
        std::memcpy(&binary, contents.data(), sizeof binary);
        if (binary > 0) return static_cast<pid_t>(binary);
        return std::nullopt;
    }
    // Programs differ in what follows the number (a line end, CR LF, their name and user), so the
    // first number is the PID whatever comes after it.
    size_t i = 0;
    while (i < contents.size() && (contents[i] == ' ' || contents[i] == '\t')) ++i;
    size_t digits = i;
    long long value = 0;
    for (; i < contents.size() && contents[i] >= '0' && contents[i] <= '9'; ++i) {
        value = value * 10 + (contents[i] - '0');
        if (value > INT_MAX) return std::nullopt;
    }
    if (i == digits || value == 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

UucpLock::~UucpLock() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::unique_ptr<UucpLock> UucpLock::acquire(const std::string& dir, const std::string& device_path,
                                            std::string& error) {
    std::unique_ptr<UucpLock> none(new UucpLock(std::string()));
    if (dir.empty() || !is_directory(dir.c_str())) return none;
    std::string path = dir + "/" + uucp_lock_name(device_path);
    std::string candidate = write_candidate(dir);
    // Without a file of our own we cannot lock, but a live holder is still honoured.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!candidate.empty() && ::link(candidate.c_str(), path.c_str()) == 0) {
            ::unlink(candidate.c_str());
            return std::unique_ptr<UucpLock>(new UucpLock(path));
        }
        std::string contents, why;
        LockRead state = read_lock(path, contents, why);
        if (state == LockRead::Gone) {
            if (!candidate.empty()) continue;  // its holder just removed it
            break;
        }
        if (state == LockRead::Unreadable) {
            if (!candidate.empty()) ::unlink(candidate.c_str());
            error = "cannot use " + device_path + ": cannot read its lock " + path + ": " + why;
            return nullptr;
        }
        auto pid = parse_uucp_lock(contents);
        if (pid && process_alive(*pid)) {
            if (!candidate.empty()) ::unlink(candidate.c_str());
            error = "cannot use " + device_path + ": locked by process " + std::to_string(*pid) +
                    " (" + path + ")";
            return nullptr;
        }
        // Stale: its process is gone, or it holds no PID at all.
        if (candidate.empty() || ::unlink(path.c_str()) != 0) break;
    }
    if (!candidate.empty()) ::unlink(candidate.c_str());
    return none;
}

}  // namespace orva
