#pragma once
// Runs the real orva-nullmodem for a test: starts it, reads its READY line, and reaps it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

class NullModemProcess {
  public:
    NullModemProcess() = default;
    NullModemProcess(const NullModemProcess&) = delete;
    NullModemProcess& operator=(const NullModemProcess&) = delete;
    // Kills it if it still runs.
    ~NullModemProcess();

    // Starts it with `args` and waits (bounded) for READY. False with a reason in `error`.
    bool start(const std::vector<std::string>& args, std::string& error);
    // The two end names from the READY line, and the TCP port of an rfc2217 end (0 otherwise).
    const std::string& name(int end) const { return names_[end]; }
    uint16_t port(int end) const;
    // Sends it a signal; false when it is not running.
    bool signal(int number);
    // Waits up to `seconds` for it to end; its exit status, or none if it still runs.
    std::optional<int> wait_exit(double seconds);

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string names_[2];
};

}  // namespace orva::test
