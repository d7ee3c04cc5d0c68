// The line on standard input and output: a terminal as a device, a pipe or a socket as raw bytes.
#include "platform/standard_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/line_format.h"
#include "platform/line_pacer.h"
#include "platform/linux/termios_device.h"

namespace orva {
namespace {

constexpr const char* kName = "standard input and output";
constexpr uint32_t kDefaultRate = 115200;
constexpr int kDrainLimitMs = 3000;

// Bytes that the reader on the far side of `fd` has not taken yet: what a pipe holds, what a
// socket has not had acknowledged. 0 when it cannot tell.
size_t unread_by_peer(int fd, bool socket) {
    int queued = 0;
    if (ioctl(fd, socket ? TIOCOUTQ : FIONREAD, &queued) != 0 || queued < 0) return 0;
    return static_cast<size_t>(queued);
}

// A pipe or a socket pair: bytes pass unchanged, there are no modem lines and no break, as
// over tcp://. The end of input reads as a lost carrier.
class StreamLine final : public LineDevice {
  public:
    StreamLine(int input, int output, uint32_t rate, bool paced) : rate_(rate) {
        in_ = fcntl(input, F_DUPFD_CLOEXEC, 3);
        out_ = fcntl(output, F_DUPFD_CLOEXEC, 3);
        struct stat info {};
        socket_ = fstat(out_, &info) == 0 && S_ISSOCK(info.st_mode);
        in_flags_ = fcntl(in_, F_GETFL);
        out_flags_ = fcntl(out_, F_GETFL);
        fcntl(in_, F_SETFL, in_flags_ | O_NONBLOCK);
        fcntl(out_, F_SETFL, out_flags_ | O_NONBLOCK);
        // A reader that went away is a lost line, not the end of the program.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &saved_pipe_);
        if (paced) pacer_.set_rate(rate / 10.0);  // taken as 8N1: ten bit times a character
    }
    ~StreamLine() override {
        // The blocking mode belongs to the descriptions we share with the program that
        // started us.
        if (in_flags_ >= 0) fcntl(in_, F_SETFL, in_flags_);
        if (out_flags_ >= 0) fcntl(out_, F_SETFL, out_flags_);
        ::close(in_);
        ::close(out_);
        sigaction(SIGPIPE, &saved_pipe_, nullptr);
    }
    bool usable() const { return in_ >= 0 && out_ >= 0; }

    int read_fd() const override { return in_; }
    int write_fd() const override { return out_; }

    LineInput read(uint8_t* dst, size_t cap) override {
        LineInput in;
        if (closed_ || cap == 0) {
            in.closed = closed_;
            return in;
        }
        ssize_t n = ::read(in_, dst, cap);
        if (n > 0) {
            in.bytes = static_cast<size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            closed_ = true;
            in.closed = true;
            in.modem_changed = true;
        }
        return in;
    }

    ssize_t write(const uint8_t* src, size_t n) override {
        if (closed_) return -1;
        if (n == 0) return 0;
        const auto now = std::chrono::steady_clock::now();
        const size_t allowed = pacer_.allow(n, now);
        if (allowed == 0) return 0;
        ssize_t k = ::write(out_, src, allowed);
        if (k < 0) {
            pacer_.output_full();
            if (errno == EAGAIN || errno == EINTR) return 0;
            closed_ = true;
            return -1;
        }
        pacer_.took(static_cast<size_t>(k), allowed, now);
        return k;
    }
    int output_retry_ms() const override {
        return pacer_.write_retry_ms(std::chrono::steady_clock::now());
    }
    size_t output_queued() override {
        if (closed_) return 0;
        return std::max(unread_by_peer(out_, socket_),
                        pacer_.ahead(std::chrono::steady_clock::now()));
    }

    // The pipe or socket holds what the ring cannot take.
    bool flow_controlled() const override { return true; }
    ModemLines modem_status() override {
        const ModemLines wired = ModemLines::cts | ModemLines::dsr;
        return closed_ ? wired : wired | ModemLines::dcd;
    }
    void set_rts(bool) override {}
    void set_dtr(bool) override {}
    void set_break(bool) override {}
    bool can_break() const override { return false; }

    void flush_input() override {
        uint8_t scrap[4096];
        while (!closed_ && ::read(in_, scrap, sizeof scrap) > 0) {
        }
    }
    // What is in the pipe is the reader's already.
    void flush_output() override { pacer_.discard(std::chrono::steady_clock::now()); }

    void drain(int limit_ms) override {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(std::min(kDrainLimitMs, limit_ms));
        while (!closed_ && unread_by_peer(out_, socket_) > 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string line_params() override { return line_format_text({.rate = rate_}); }
    std::string gone_reason() const override { return "standard input or output was closed"; }

  private:
    int in_ = -1;
    int out_ = -1;
    int in_flags_ = -1;
    int out_flags_ = -1;
    bool socket_ = false;
    uint32_t rate_;
    struct sigaction saved_pipe_ {};
    LinePacer pacer_;
    bool closed_ = false;
};

// The same terminal on both descriptors: one descriptor serves both ways.
bool same_terminal(int a, int b) {
    struct stat first {
    }, second{};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && S_ISCHR(second.st_mode) &&
           first.st_rdev == second.st_rdev;
}

}  // namespace

std::unique_ptr<LineDevice> open_standard_line(std::optional<uint32_t> rate, std::string& error) {
    if (fcntl(STDIN_FILENO, F_GETFD) < 0 || fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        error = std::string("cannot use ") + kName + ": not open";
        return nullptr;
    }
    if (isatty(STDIN_FILENO)) {
        if (rate) {
            error = std::string(
                        "- is a terminal here: its rate is the one it is set to, not "
                        "rate=") +
                    std::to_string(*rate);
            return nullptr;
        }
        const int output =
            same_terminal(STDIN_FILENO, STDOUT_FILENO) ? STDIN_FILENO : STDOUT_FILENO;
        return adopt_termios_line(STDIN_FILENO, output, kName, error);
    }
    auto line = std::make_unique<StreamLine>(STDIN_FILENO, STDOUT_FILENO,
                                             rate.value_or(kDefaultRate), rate.has_value());
    if (!line->usable()) {
        error = std::string("cannot use ") + kName + ": " + std::strerror(errno);
        return nullptr;
    }
    return line;
}

}  // namespace orva
