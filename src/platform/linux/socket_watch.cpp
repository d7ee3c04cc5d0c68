// The socket watch on Linux: poll() for the device's own waits; with signals, an epoll set of
// the socket, an eventfd and a timerfd is the handle the engine waits on.
#include "platform/socket_watch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tcp_socket.h"

namespace orva {
namespace {

using Kind = SocketResult::Kind;

// Owns one socket and serves it in two forms. Plain, it offers non-blocking transfers and a poll()
// on the socket alone. With signals, add_signals also gathers the socket, a wake counter and a
// timer under one epoll descriptor, so a single handle stands for all three. The counter and the
// timer keep that handle readable until clear and take_timer read them. The methods for input
// watching, raising and timing work on these extra descriptors and so need the form with signals.
class LinuxSocketWatch final : public SocketWatch {
  public:
    explicit LinuxSocketWatch(int fd) : fd_(fd) {}
    // Ownership starts at construction, so the socket is closed too when make_socket_watch drops a
    // watch whose add_signals failed. A descriptor still at -1 was not opened.
    ~LinuxSocketWatch() override {
        if (epoll_fd_ >= 0) close(epoll_fd_);
        if (wake_fd_ >= 0) close(wake_fd_);
        if (timer_fd_ >= 0) close(timer_fd_);
        close_socket(fd_);
    }

    bool add_signals(std::string& error);

    int socket() const override { return fd_; }
    int read_handle() override { return epoll_fd_ >= 0 ? epoll_fd_ : fd_; }
    int write_handle() override { return fd_; }

    SocketResult receive(uint8_t* dst, size_t cap) override {
        for (;;) {
            // MSG_DONTWAIT keeps this call from blocking whatever mode the socket is in. cap must
            // be above 0: a zero-length receive also returns 0, which counts as the end here.
            ssize_t n = recv(fd_, dst, cap, MSG_DONTWAIT);
            if (n > 0) return {Kind::kDone, static_cast<size_t>(n)};
            if (n == 0) return {Kind::kEnded, 0};
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {Kind::kWouldBlock, 0};
            if (errno != EINTR) return {Kind::kFailed, 0};
        }
    }

    SocketResult send(const uint8_t* src, size_t n) override {
        for (;;) {
            // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which by default ends
            // the program. The count sent may be less than n, and the rest is left to the caller.
            ssize_t sent = ::send(fd_, src, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) return {Kind::kDone, static_cast<size_t>(sent)};
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {Kind::kWouldBlock, 0};
            if (errno != EINTR) return {Kind::kFailed, 0};
        }
    }

    SocketReady wait(bool input, bool output, int timeout_ms) override {
        pollfd p{fd_, static_cast<short>((input ? POLLIN : 0) | (output ? POLLOUT : 0)), 0};
        SocketReady ready;
        if (poll(&p, 1, timeout_ms) < 0) {
            // A wait cut short by a signal is no failure; the caller can simply wait again.
            ready.failed = errno != EINTR;
            return ready;
        }
        // A hang-up or an error counts as readable, so that the next receive reports it.
        ready.readable = p.revents & (POLLIN | POLLHUP | POLLERR);
        ready.writable = p.revents & POLLOUT;
        return ready;
    }

    bool watch_input(bool on) override {
        // Paused, only a hang-up or an error still shows: the socket stays readable with a flood.
        epoll_event ev{};
        ev.events = on ? EPOLLIN | EPOLLRDHUP : 0;
        ev.data.fd = fd_;
        return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &ev) == 0;
    }

    // A dead socket stays readable for ever.
    void forget_socket() override { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr); }

    void raise() override {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    }
    void clear() override {
        uint64_t count;
        [[maybe_unused]] ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
    }

    void arm_timer(std::chrono::steady_clock::duration after) override {
        itimerspec spec{};
        // Zero or a negative time leaves spec all zero, which turns the timer off. 1.5 s becomes
        // tv_sec 1 and tv_nsec 500000000.
        if (after > std::chrono::steady_clock::duration::zero()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        }
        timerfd_settime(timer_fd_, 0, &spec, nullptr);
    }
    bool take_timer() override {
        uint64_t expirations;
        // Reading takes the expirations and makes the timer unreadable again; if it has not fired,
        // the non-blocking read fails and the answer is false.
        return ::read(timer_fd_, &expirations, sizeof expirations) > 0;
    }

  private:
    const int fd_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int timer_fd_ = -1;
};

bool LinuxSocketWatch::add_signals(std::string& error) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    bool ok = epoll_fd_ >= 0 && wake_fd_ >= 0 && timer_fd_ >= 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd_;
    ok = ok && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &ev) == 0;
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    ok = ok && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0;
    ev.data.fd = timer_fd_;
    ok = ok && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev) == 0;
    if (!ok) error = std::strerror(errno);
    return ok;
}

}  // namespace

std::unique_ptr<SocketWatch> make_socket_watch(int fd, SocketWatchKind kind, std::string& error) {
    auto watch = std::make_unique<LinuxSocketWatch>(fd);
    if (kind == SocketWatchKind::kWithSignals && !watch->add_signals(error)) return nullptr;
    return watch;
}

}  // namespace orva
