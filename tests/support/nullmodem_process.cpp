#include "support/nullmodem_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace orva::test {

NullModemProcess::~NullModemProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool NullModemProcess::start(const std::vector<std::string>& args, std::string& error) {
    int out[2];
    if (pipe(out) != 0) {
        error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all = {kNullModemBinary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kNullModemBinary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_fd_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        error = "cannot start the null-modem";
        return false;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        pollfd p{stdout_fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            error = "no READY line; got '" + line + "'";
            return false;
        }
        char buf[256];
        ssize_t n = read(stdout_fd_, buf, sizeof buf);
        if (n <= 0) {
            error = "the null-modem ended before READY; got '" + line + "'";
            return false;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    line.resize(line.find('\n'));
    size_t a = line.find(" a=");
    size_t b = line.find(" b=");
    if (line.rfind("READY ", 0) != 0 || a == std::string::npos || b == std::string::npos) {
        error = "malformed READY line: '" + line + "'";
        return false;
    }
    names_[0] = line.substr(a + 3, b - a - 3);
    names_[1] = line.substr(b + 3);
    return true;
}

uint16_t NullModemProcess::port(int end) const {
    const std::string prefix = "rfc2217://127.0.0.1:";
    if (names_[end].rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(names_[end].substr(prefix.size())));
}

bool NullModemProcess::signal(int number) {
    return pid_ > 0 && kill(pid_, number) == 0;
}

std::optional<int> NullModemProcess::wait_exit(double seconds) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace orva::test
