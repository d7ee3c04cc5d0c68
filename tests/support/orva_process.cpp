#include "support/orva_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/process.h"

extern char** environ;

namespace orva::test {

OrvaProcess::~OrvaProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_})
        if (fd >= 0) close(fd);
}

bool OrvaProcess::start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::string& error) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argv_text{kOrvaBinary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    auto sets_lock_dir = [](const std::string& entry) {
        return entry.rfind("ORVA_LOCK_DIR=", 0) == 0;
    };
    bool own_lock_dir = std::any_of(env.begin(), env.end(), sets_lock_dir);
    for (char** item = environ; item && *item; ++item) {
        std::string entry = *item;
        // The lock directory that ctest gives the tests stays (unless the test names its own),
        // so that no run uses /var/lock.
        bool lock_dir = sets_lock_dir(entry) && !own_lock_dir;
        if (!lock_dir && (entry.rfind("ORVA_", 0) == 0 || entry.rfind("OLOG=", 0) == 0)) continue;
        env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, kOrvaBinary, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    fcntl(stdout_fd_, F_SETFL, O_NONBLOCK);
    fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
        pid_ = -1;
        error = std::string("spawn ") + kOrvaBinary + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

void OrvaProcess::write_stdin(const std::string& bytes) {
    if (stdin_fd_ < 0) return;
    ssize_t ignored = write(stdin_fd_, bytes.data(), bytes.size());
    (void)ignored;
}

void OrvaProcess::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

void OrvaProcess::send_signal(int signal) {
    if (pid_ > 0 && !status_) kill(pid_, signal);
}

void OrvaProcess::collect(int wait_ms) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) <= 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(stdout_fd_, buffer, sizeof buffer)) > 0)
        out_.append(buffer, static_cast<size_t>(n));
    while ((n = read(stderr_fd_, buffer, sizeof buffer)) > 0)
        err_.append(buffer, static_cast<size_t>(n));
}

std::optional<int> OrvaProcess::wait_exit(double seconds) {
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            collect(0);
            collect(0);
            return status_;
        }
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        collect(10);
    }
}

bool OrvaProcess::wait_for_output(const std::string& text, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        collect(10);
    }
    return true;
}

const std::string& OrvaProcess::output() {
    collect(0);
    return out_;
}

const std::string& OrvaProcess::errors() {
    collect(0);
    return err_;
}

}  // namespace orva::test
