#pragma once
// The disk as the receiver sees it: room for a file, storing a chunk of it, and keeping it. The
// real one is the DOS file services; tests put a full or failing disk in its place.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva {

class Disk {
  public:
    virtual ~Disk() = default;
    // Free bytes where the name lives (or would live); nullopt when the system cannot say.
    virtual std::optional<uint64_t> free_space(const std::string& dos_name) = 0;
    // The count stored, or -1 with errno set.
    virtual ssize_t write(int fd, const void* buffer, size_t n) = 0;
    // Puts what was written to stable storage: 0, or -1 with errno set.
    virtual int sync(int fd) = 0;
    // Gives the file at `path` the name `dos_name` without replacing anything: 0, or an errno
    // value.
    virtual int give_name(const std::string& path, const std::string& dos_name) = 0;
};

// The real disk, through DosFiles and dos_write. `environment` must outlive it.
class DosDisk : public Disk {
  public:
    explicit DosDisk(const std::vector<std::string>& environment) : environment_(environment) {}
    std::optional<uint64_t> free_space(const std::string& dos_name) override;
    ssize_t write(int fd, const void* buffer, size_t n) override;
    int sync(int fd) override;
    int give_name(const std::string& path, const std::string& dos_name) override;

  private:
    const std::vector<std::string>& environment_;
};

}  // namespace orva
