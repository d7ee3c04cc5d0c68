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
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/line_device.h"

namespace orva::fuzz {

class Listener {
  public:
    // `receive_buffer`: the accepted sockets' SO_RCVBUF (0: the system's). A small one fills
    // after a few writes of the device, so that its partial writes are reached.
    explicit Listener(int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
            // Loopback's segments are 64 KiB: a buffer smaller than one segment can shut its
            // window for good once it has filled (the receiver only opens it a whole segment
            // at a time), and the last bytes never come. Small segments keep it moving.
            int segment = 536;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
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

// One connection under test: the device, the server's end, and what went each way.
struct Link {
    std::unique_ptr<LineDevice> device;
    int server = -1;
    std::vector<uint8_t> sent;        // the server's stream
    size_t delivered = 0;             // data handed to the device's reader (or dropped by a flush)
    std::vector<uint8_t> written;     // data that device->write() took
    std::vector<uint8_t> server_got;  // what reached the server
    bool server_finished = false;     // the server sent its FIN
    bool device_closed = false;       // the device reported the end

    ~Link() {
        device.reset();
        if (server >= 0) ::close(server);
    }

    // The server sends a piece of the input, while no more than `limit` bytes would then wait
    // unread at the device: below its receive buffer, every byte sent is there when it looks.
    void server_send(FuzzInput& in, size_t unread, size_t limit) {
        auto chunk = in.bytes(in.below(1024));
        if (server_finished || unread + chunk.size() > limit) return;
        size_t n = send_some(server, chunk.data(), chunk.size());
        sent.insert(sent.end(), chunk.begin(), chunk.begin() + n);
    }

    // The device writes a long run; once it has reported the end it must refuse. A device that
    // learns of the end in another call may refuse before it reports it (`may_refuse_early`).
    void device_write(FuzzInput& in, bool may_refuse_early) {
        const std::vector<uint8_t> chunk = in.repeated(32768);
        ssize_t taken = device->write(chunk.data(), chunk.size());
        if (device_closed) {
            FUZZ_CHECK(taken == -1);
            return;
        }
        if (taken < 0 && may_refuse_early && server_finished) return;
        FUZZ_CHECK(taken >= 0 && static_cast<size_t>(taken) <= chunk.size());
        written.insert(written.end(), chunk.begin(), chunk.begin() + taken);
    }

    void server_receive() { receive_some(server, server_got); }

    void server_finish() {
        if (!server_finished) ::shutdown(server, SHUT_WR);
        server_finished = true;
    }
};

}  // namespace orva::fuzz
