#pragma once
// OrvaProcess: runs the real orva binary for a process test.
//   start(args, env): the test's environment without OLOG and ORVA_* variables, plus `env`
//   ("NAME=value"); stdin is a pipe the test writes to (write_stdin, e.g. "\x1b" for ESC;
//   close_stdin for end of file); stdout and stderr are captured separately.
//   wait_exit(seconds) reaps it (exit status, or 128 + signal); the destructor kills it if it
//   still runs.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orva::test {

class OrvaProcess {
  public:
    OrvaProcess() = default;
    OrvaProcess(const OrvaProcess&) = delete;
    OrvaProcess& operator=(const OrvaProcess&) = delete;
    ~OrvaProcess();

    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::string& error);
    void write_stdin(const std::string& bytes);
    void close_stdin();
    void send_signal(int signal);
    std::optional<int> wait_exit(double seconds);
    // Waits (bounded) until stdout holds `text`.
    bool wait_for_output(const std::string& text, double seconds);
    const std::string& output();  // stdout so far
    const std::string& errors();  // stderr so far
    pid_t pid() const { return pid_; }

  private:
    void collect(int wait_ms);
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

}  // namespace orva::test
