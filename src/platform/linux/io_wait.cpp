// The I/O wait on Linux: an eventfd for each signal, poll() for the wait.
#include "platform/io_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orva {
namespace {

// Pairs a counter that can be raised at any time with a wait that sleeps on it beside a read and a
// write descriptor. A raise leaves the descriptor readable until it is read, so a wake sent before
// the wait begins is not lost, and several wakes fold into one. The waiter resets its own counter
// as it reports the wake; a standalone wakeup stays raised until it is cleared. Each object owns
// its descriptor and closes it.
int open_counter(std::string& error) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) error = std::string("no event counter: ") + std::strerror(errno);
    return fd;
}

void bump(int fd) {
    uint64_t one = 1;
    // Only EAGAIN can fail here (the counter at its maximum), and then it is raised already.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
}

// One read takes the whole count, so three raises need one reset. On a counter already at zero the
// non-blocking read fails at once instead of hanging.
void reset(int fd) {
    uint64_t value;
    [[maybe_unused]] ssize_t ignored = ::read(fd, &value, sizeof value);
}

class EventfdWakeup final : public Wakeup {
  public:
    explicit EventfdWakeup(int fd) : fd_(fd) {}
    ~EventfdWakeup() override { ::close(fd_); }
    void raise() override { bump(fd_); }
    void clear() override { reset(fd_); }
    int handle() const override { return fd_; }

  private:
    const int fd_;
};

class PollWaiter final : public IoWaiter {
  public:
    explicit PollWaiter(int wake_fd) : wake_fd_(wake_fd) {}
    ~PollWaiter() override { ::close(wake_fd_); }
    void wake() override { bump(wake_fd_); }

    IoReady wait(int read, int write, int timeout_ms) override {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wake_fd_, POLLIN, 0};
        int read_slot = -1, write_slot = -1;
        if (read >= 0) {
            read_slot = static_cast<int>(count);
            fds[count++] = {read, POLLIN, 0};
        }
        if (write >= 0) {
            // One descriptor for both ways shares a slot: with read and write both 5, fds holds
            // the counter and 5 with POLLIN | POLLOUT, and count is 2.
            if (write == read) {
                write_slot = read_slot;
                fds[read_slot].events |= POLLOUT;
            } else {
                write_slot = static_cast<int>(count);
                fds[count++] = {write, POLLOUT, 0};
            }
        }
        IoReady ready;
        int n = ::poll(fds, count, timeout_ms);
        if (n < 0) return ready;  // EINTR: the caller looks again
        if (n == 0) {
            ready.timed_out = true;
            return ready;
        }
        if (fds[0].revents) {
            reset(wake_fd_);
            ready.woken = true;
        }
        // poll() reports these unasked. Counting them as ready lets the next read or write meet
        // the error.
        const short trouble = POLLHUP | POLLERR | POLLNVAL;
        ready.readable = read_slot >= 0 && (fds[read_slot].revents & (POLLIN | trouble));
        ready.writable = write_slot >= 0 && (fds[write_slot].revents & (POLLOUT | trouble));
        return ready;
    }

  private:
    const int wake_fd_;
};

}  // namespace

std::unique_ptr<Wakeup> make_wakeup(std::string& error) {
    int fd = open_counter(error);
    if (fd < 0) return nullptr;
    return std::make_unique<EventfdWakeup>(fd);
}

std::unique_ptr<IoWaiter> make_io_waiter(std::string& error) {
    int fd = open_counter(error);
    if (fd < 0) return nullptr;
    return std::make_unique<PollWaiter>(fd);
}

}  // namespace orva
