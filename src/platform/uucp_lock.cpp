#include "platform/uucp_lock.h"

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

// The whole file, or nullopt when it cannot be read (gone already, or not ours to read).
std::optional<std::string> read_small_file(const std::string& path, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[64];
    ssize_t n;
    while (text.size() < 256 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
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
    size_t i = 0;
    while (i < contents.size() && contents[i] == ' ') ++i;
    size_t digits = i;
    long value = 0;
    while (i < contents.size() && contents[i] >= '0' && contents[i] <= '9' && value < INT_MAX) {
        value = value * 10 + (contents[i] - '0');
        ++i;
    }
    bool rest_is_line_end = i == contents.size() || contents.substr(i) == "\n";
    if (i > digits && rest_is_line_end && value > 0 && value <= INT_MAX)
        return static_cast<pid_t>(value);
    if (contents.size() == sizeof(int32_t)) {
        int32_t binary;
        std::memcpy(&binary, contents.data(), sizeof binary);
        if (binary > 0) return static_cast<pid_t>(binary);
    }
    return std::nullopt;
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
        int err = 0;
        auto contents = read_small_file(path, err);
        if (!contents) {
            if (err == ENOENT && !candidate.empty()) continue;  // its holder just removed it
            break;
        }
        auto pid = parse_uucp_lock(*contents);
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
