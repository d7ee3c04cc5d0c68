#pragma once
// A disk that answers as the test says (a full disk, a failing write) and otherwise as the real
// one does.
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

    std::optional<uint64_t> free_space(const std::string& dos_name) override {
        return free_space_answer ? free_space_answer(dos_name) : real_.free_space(dos_name);
    }
    ssize_t write(int fd, const void* buffer, size_t n) override {
        return write_answer ? write_answer(fd, buffer, n) : real_.write(fd, buffer, n);
    }

  private:
    Disk& real_;
};

}  // namespace orva::test
