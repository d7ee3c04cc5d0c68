// The usage text at a terminal: it stops after line 20 until a key comes, then finishes; the
// terminal's modes are given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/pty_pair.h"

namespace orva {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// orva with no arguments, stdin a pty slave (a terminal), stdout a pipe.
class OrvaAtTerminal {
  public:
    OrvaAtTerminal() {
        if (!pty_.ok()) return;
        master_ = pty_.master();
        slave_ = pty_.slave();
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(slave_, 0);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(master_);
            char* argv[] = {const_cast<char*>(test::kOrvaBinary), nullptr};
            char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            ::execve(test::kOrvaBinary, argv, envp);
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~OrvaAtTerminal() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0 && out_ >= 0; }
    // Collects output for up to `seconds`, or until `text` has appeared.
    bool wait_for(const std::string& text, double seconds) {
        const auto deadline = after(seconds);
        while (output.find(text) == std::string::npos) {
            if (!collect(deadline)) return false;
        }
        return true;
    }
    void collect_for(double seconds) {
        const auto deadline = after(seconds);
        while (collect(deadline)) {
        }
    }
    void press(char key) { ASSERT_EQ(::write(master_, &key, 1), 1); }
    std::optional<int> wait_exit(double seconds) {
        const auto deadline = after(seconds);
        int status = 0;
        while (!status_ && Clock::now() < deadline) {
            collect(Clock::now() + std::chrono::milliseconds(20));
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        collect_for(0.05);
        return status_;
    }
    termios terminal_modes() const {
        termios modes{};
        ::tcgetattr(slave_, &modes);
        return modes;
    }

    // User and system CPU time used so far, in clock ticks.
    long cpu_ticks() const {
        std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
        if (!stat) return -1;
        char text[1024] = {};
        size_t n = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        // Fields 14 and 15, counted after the command name's closing parenthesis.
        const char* rest = std::strrchr(text, ')');
        if (n == 0 || !rest) return -1;
        long utime = 0, stime = 0;
        if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
                        &stime) != 2)
            return -1;
        return utime + stime;
    }

    std::string output;

  private:
    // False once the deadline has passed or the output has ended.
    bool collect(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output.append(buffer, static_cast<size_t>(n));
        return true;
    }

    test::PtyPair pty_;
    int master_ = -1;
    int slave_ = -1;
    int out_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(OrvaUsageAtTerminal, StopsAfterLineTwentyUntilAKeyThenFinishesAndRestoresTheTerminal) {
    OrvaAtTerminal orva;
    ASSERT_TRUE(orva.started());
    const termios before = orva.terminal_modes();
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(orva.wait_for(" PRESS ANY KEY TO CONTINE\n", 10)) << orva.output;
    const long cpu_before = orva.cpu_ticks();
    orva.collect_for(1.0);
    const long cpu_used = orva.cpu_ticks() - cpu_before;
    EXPECT_TRUE(orva.output.ends_with(" PRESS ANY KEY TO CONTINE\n")) << "did not wait";
    // It waits without spinning: a spin would use the whole second.
    ASSERT_GE(cpu_before, 0);
    EXPECT_LE(cpu_used, sysconf(_SC_CLK_TCK) / 20) << "CPU ticks in 1 s of waiting";
    // While it waits, the terminal is in single-key mode without echo.
    EXPECT_FALSE(orva.terminal_modes().c_lflag & (ICANON | ECHO));
    orva.press('x');
    auto status = orva.wait_exit(10);
    ASSERT_TRUE(status.has_value()) << orva.output;
    EXPECT_EQ(*status, 1);
    EXPECT_NE(orva.output.find(" PRESS ANY KEY TO CONTINE\n  Action values  Send/Read\n"),
              std::string::npos);
    EXPECT_EQ(count_lines(orva.output), 41u);  // the banner's leading line end and 40 lines
    EXPECT_TRUE(orva.output.ends_with("\n" + std::string(52, '*') + "\n")) << orva.output;
    const termios restored = orva.terminal_modes();
    EXPECT_EQ(restored.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
}

}  // namespace
}  // namespace orva
