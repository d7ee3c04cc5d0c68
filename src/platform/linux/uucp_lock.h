#pragma once
// The UUCP lock file that terminal programs use to keep each other off a serial line:
// LCK..<device name> in the lock directory, holding the owner's PID.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace orva {

// The lock directory: ORVA_LOCK_DIR when set, else /var/lock or /run/lock, whichever exists;
// empty when there is none (then no lock is taken).
std::string uucp_lock_dir();

// The lock file's name for a device path: "LCK.." and the name after the last '/'.
std::string uucp_lock_name(const std::string& device_path);

// The PID a lock file holds: its first number (blanks before it, anything after it: a line end,
// CR LF, a program and user name), or the 4-byte binary PID of older programs. nullopt when it
// holds neither.
std::optional<pid_t> parse_uucp_lock(const std::string& contents);

// Our lock on one device, removed when the object goes.
class UucpLock {
  public:
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;
    ~UucpLock();
    const std::string& path() const { return path_; }

    // Takes the lock on `device_path` in `dir`. A lock whose process is gone is taken over; a
    // lock that is a link is read through it. When a live process holds it: nullptr and `error`
    // names that process. A lock that cannot be read is left alone: nullptr and `error` says why.
    // When `dir` is empty or we may not write there, the device goes without a lock: an object
    // that holds nothing.
    static std::unique_ptr<UucpLock> acquire(const std::string& dir, const std::string& device_path,
                                             std::string& error);

  private:
    explicit UucpLock(std::string path) : path_(std::move(path)) {}
    std::string path_;  // empty when no lock is held
};

}  // namespace orva
