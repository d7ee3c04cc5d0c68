#pragma once
// A disk that answers as the test says (a full disk, a failing write, sync or naming) and
// otherwise as the real one does.
#include <functional>
#include <optional>
#include <string>

#include "platform/disk.h"

namespace orva::test {

class ScriptedDisk : public Disk {
  public:
    explicit ScriptedDisk(Disk& real) : real_(real) {}

    std::function<std::optional<uint64_t>(const std::string& dos_name)> free_space_answer;
    std::function<ssize_t(int fd, const void* buffer, size_t n)> write_answer;
    std::function<int(int fd)> sync_answer;
    std::function<int(const std::string& path, const std::string& dos_name)> give_name_answer;

    std::optional<uint64_t> free_space(const std::string& dos_name) override {
        return free_space_answer ? free_space_answer(dos_name) : real_.free_space(dos_name);
    }
    ssize_t write(int fd, const void* buffer, size_t n) override {
        return write_answer ? write_answer(fd, buffer, n) : real_.write(fd, buffer, n);
    }
    int sync(int fd) override { return sync_answer ? sync_answer(fd) : real_.sync(fd); }
    int give_name(const std::string& path, const std::string& dos_name) override {
        return give_name_answer ? give_name_answer(path, dos_name)
                                : real_.give_name(path, dos_name);
    }

  private:
    Disk& real_;
};

}  // namespace orva::test
