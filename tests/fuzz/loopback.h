#pragma once
// A listening socket on 127.0.0.1 that plays the server for a network back-end under test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace orva::fuzz {

class Listener {
  public:
    // `receive_buffer`: the accepted sockets' SO_RCVBUF (0: the system's). A small one fills
    // after a few writes of the device, so that its partial writes are reached.
    explicit Listener(int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        FUZZ_CHECK(fd_ >= 0);
        FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        FUZZ_CHECK(::listen(fd_, 16) == 0);
        FUZZ_CHECK(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        port_ = std::to_string(ntohs(addr.sin_port));
    }
    ~Listener() { ::close(fd_); }
    const std::string& port() const { return port_; }
    // The next connection, non-blocking; -1 when none comes within `timeout_ms`.
    int accept_one(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return -1;
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Without it a small send waits for the previous one's acknowledgement, and the targets
        // rely on every sent byte being at the device's end when send() returns.
        int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

  private:
    int fd_ = -1;
    std::string port_;
};

// Sends as much of `bytes` as the socket takes now; returns how many it took.
inline size_t send_some(int fd, const uint8_t* bytes, size_t n) {
    ssize_t sent = ::send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? static_cast<size_t>(sent) : 0;
}

// Reads what is there now into `out`; false once the peer has closed.
inline bool receive_some(int fd, std::vector<uint8_t>& out) {
    uint8_t buffer[4096];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

// Reads until `out` holds `want` bytes, the peer closes, or nothing comes for `quiet_ms`.
inline void receive_until(int fd, std::vector<uint8_t>& out, size_t want, int quiet_ms) {
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0) return;
        if (!receive_some(fd, out)) return;
    }
}

}  // namespace orva::fuzz
