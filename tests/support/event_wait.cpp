/*
 * Turns poll() into waits with a fixed end: each wait sets one deadline on the steady clock, and
 * every pass polls for just the time left, so repeated wakeups can't stretch the guard.
 */
#include "support/event_wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "line/port_engine.h"

namespace orva::test {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives a 1 ms poll, and 0 means the deadline has come.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool until_notified(PortEngine& engine, const std::function<bool()>& done,
                    std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    while (!done()) {
        const int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{engine.notify_fd(), POLLIN, 0};
        ::poll(&p, 1, left);
        // Cleared before done() is asked again, so a notification that comes during that check
        // still ends the next poll().
        engine.clear_notification();
    }
    return true;
}

std::string read_bytes(int fd, size_t n, std::chrono::milliseconds guard) {
    const auto deadline = Clock::now() + guard;
    std::string got;
    while (got.size() < n) {
        const int left = ms_left(deadline);
        if (left == 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) != 1) continue;
        char buffer[4096];
        ssize_t k = ::read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (k > 0)
            got.append(buffer, static_cast<size_t>(k));
        else if (k == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return got;
}

std::string read_waiting(int fd) {
    std::string got;
    char buffer[4096];
    for (ssize_t k; (k = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        got.append(buffer, static_cast<size_t>(k));
    return got;
}

}  // namespace orva::test
