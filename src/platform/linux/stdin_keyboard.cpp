// Standard input (or the terminal beside the line) as the keyboard, with console interrupts
// turned into ESC.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <optional>

#include "platform/key_sequence.h"
#include "platform/keyboard.h"

namespace orva {
namespace {

// The signal handlers only write to this pipe; the waits see it as a pending ESC.
int g_signal_pipe[2] = {-1, -1};

void on_console_signal(int) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

constexpr int kConsoleSignals[] = {SIGINT, SIGTERM, SIGHUP};

class StdinKeyboard : public Keyboard {
  public:
    // Keys come from `keys_fd` (ours to close when `owned`); -1: there are none, only signals.
    explicit StdinKeyboard(int keys_fd = STDIN_FILENO, bool owned = false)
        : fd_(keys_fd), owned_(owned) {
        // Without a standard input, keep descriptor 0 from being handed to the signal pipe.
        if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
            int null = ::open("/dev/null", O_RDONLY);
            if (null > STDIN_FILENO) ::close(null);
        }
        if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
            g_signal_pipe[0] = g_signal_pipe[1] = -1;
        if (g_signal_pipe[1] >= 0) {
            struct sigaction action {};
            action.sa_handler = on_console_signal;
            sigemptyset(&action.sa_mask);
            for (size_t i = 0; i < std::size(kConsoleSignals); ++i)
                sigaction(kConsoleSignals[i], &action, &previous_[i]);
        }
        pid_t foreground = fd_ >= 0 && isatty(fd_) ? tcgetpgrp(fd_) : -1;
        if (fd_ < 0) {
            at_end_ = true;
        } else if (foreground >= 0 && foreground != getpgrp()) {
            // A run in the background: reading the terminal would stop it, and its keys
            // belong to the job in the foreground.
            at_end_ = true;
        } else {
            terminal_ = isatty(fd_) && tcgetattr(fd_, &saved_) == 0;
        }
        if (terminal_) {
            termios keys = saved_;
            keys.c_lflag &= ~(ICANON | ECHO);
            keys.c_cc[VMIN] = 1;
            keys.c_cc[VTIME] = 0;
            tcsetattr(fd_, TCSANOW, &keys);
        }
        // Wakes the waits when an ESC has stood alone long enough to be the ESC key.
        timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }

    ~StdinKeyboard() override {
        if (terminal_) tcsetattr(fd_, TCSANOW, &saved_);
        if (owned_ && fd_ >= 0) ::close(fd_);
        if (g_signal_pipe[1] >= 0)
            for (size_t i = 0; i < std::size(kConsoleSignals); ++i)
                sigaction(kConsoleSignals[i], &previous_[i], nullptr);
        if (timer_fd_ >= 0) ::close(timer_fd_);
    }

    bool key_waiting() override {
        look_unless_fresh();
        return !keys_.empty();
    }

    int take_key() override {
        look_unless_fresh();
        if (keys_.empty()) return -1;
        int key = keys_.front();
        keys_.pop_front();
        return key;
    }

    void add_wait_fds(std::vector<int>& fds) const override {
        if (!at_end_) fds.push_back(fd_);
        if (g_signal_pipe[0] >= 0) fds.push_back(g_signal_pipe[0]);
        if (timer_fd_ >= 0 && parser_.deadline()) fds.push_back(timer_fd_);
    }

    // The idle wait calls this right after it woke: the next question about keys is answered
    // from this look, without asking the system again (a data loop asks at every block).
    void absorb_input() override {
        look();
        fresh_until_ = std::chrono::steady_clock::now() + kFreshFor;
    }

    bool interactive() const override { return terminal_; }

  private:
    // How long a look answers for once.
    static constexpr std::chrono::milliseconds kFreshFor{1};

    void look_unless_fresh() {
        const bool fresh = std::chrono::steady_clock::now() < fresh_until_;
        fresh_until_ = {};
        if (!fresh) look();
    }

    // One poll of standard input and the signal pipe; only what is ready is read.
    void look() {
        pollfd fds[2];
        nfds_t count = 0;
        if (g_signal_pipe[0] >= 0) fds[count++] = {g_signal_pipe[0], POLLIN, 0};
        const nfds_t input = count;
        if (!at_end_) fds[count++] = {fd_, POLLIN, 0};
        if (count > 0 && ::poll(fds, count, 0) > 0) {
            if (input > 0 && fds[0].revents) take_signals();
            if (input < count) read_stdin(fds[input].revents);
        }
        // What has arrived is taken first: the bytes after an ESC may only now be read.
        auto now = std::chrono::steady_clock::now();
        if (at_end_)
            parser_.finish(keys_);
        else
            parser_.expire(now, keys_);
        arm_timer();
    }

    void take_signals() {
        char flags[16];
        ssize_t n;
        while ((n = ::read(g_signal_pipe[0], flags, sizeof flags)) > 0)
            for (ssize_t i = 0; i < n; ++i) keys_.push_back(kEscKey);
    }

    void read_stdin(short revents) {
        if (revents & POLLNVAL) {  // no standard input at all
            at_end_ = true;
            return;
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
        unsigned char buffer[64];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) at_end_ = true;  // never a key again
            return;
        }
        auto now = std::chrono::steady_clock::now();
        for (ssize_t i = 0; i < n; ++i) parser_.feed(buffer[i], now, keys_);
    }

    // The timer fires at the open sequence's deadline, and is off (and not readable) otherwise.
    void arm_timer() {
        if (timer_fd_ < 0 || parser_.deadline() == armed_) return;
        armed_ = parser_.deadline();
        uint64_t expirations;
        ssize_t ignored = ::read(timer_fd_, &expirations, sizeof expirations);
        (void)ignored;
        itimerspec when{};
        if (auto deadline = parser_.deadline()) {
            auto since =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
                    .count();
            when.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
            when.it_value.tv_nsec = static_cast<long>(since % 1000000000);
            if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        }
        timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    const int fd_;
    const bool owned_;
    bool terminal_ = false;
    bool at_end_ = false;
    termios saved_{};
    struct sigaction previous_[std::size(kConsoleSignals)]{};
    std::deque<int> keys_;
    KeySequenceParser parser_;
    int timer_fd_ = -1;
    std::optional<KeySequenceParser::TimePoint> armed_;
    std::chrono::steady_clock::time_point fresh_until_{};
};

}  // namespace

std::unique_ptr<Keyboard> make_stdin_keyboard() {
    return std::make_unique<StdinKeyboard>();
}

std::unique_ptr<Keyboard> make_keyboard_beside_line() {
    // Above the standard descriptors, even when one of them is missing.
    int opened = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    int tty = opened >= 0 ? fcntl(opened, F_DUPFD_CLOEXEC, 3) : -1;
    if (opened >= 0) ::close(opened);
    struct stat keys {
    }, line{};
    // Our terminal may be the line itself (a command started on the line's own session): its
    // bytes are the peer's, not keys.
    if (tty >= 0 && fstat(tty, &keys) == 0 && fstat(STDIN_FILENO, &line) == 0 &&
        S_ISCHR(line.st_mode) && keys.st_rdev == line.st_rdev) {
        ::close(tty);
        tty = -1;
    }
    return std::make_unique<StdinKeyboard>(tty, true);
}

}  // namespace orva
