/*
 * Opens TCP connections without letting a slow peer block the caller past its timeout, and tunes
 * the resulting sockets. A name is resolved, then each address is tried in turn until one
 * connects; that descriptor, still non-blocking, goes to the caller, who passes it to the helpers
 * below and finally to close_socket. Failures come back as -1 with a readable reason in the error
 * string.
 */
#include "platform/tcp_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace orva {
namespace {

// The kernel rounds this up to its minimum (about 4.5 KiB). Bytes in the socket look sent to
// the kit, so the less the socket hoards, the closer the rings' counts are to the line's truth.
constexpr int kSendBufferBytes = 2048;

// Waits for a non-blocking connect to finish; returns 0 or an errno value.
int finish_connect(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return ETIMEDOUT;
    if (rc < 0) return errno;
    // Writability only says that the attempt has ended, whether it succeeded or failed; SO_ERROR
    // holds the outcome, with 0 for connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace

int connect_tcp(const std::string& host, const std::string& port, int timeout_ms,
                std::string& error) {
    const std::string where = host_port_text(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        error = "cannot resolve " + where + ": " + gai_strerror(gai);
        return -1;
    }
    int last_error = 0;
    // One deadline covers all addresses, counted from after name resolution. With a 3000 ms
    // timeout, a first address that fails after 2000 ms leaves the second 1000 ms. Once it has
    // passed, a pending connect gets a zero wait and ends as ETIMEDOUT.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd =
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int one = 1;
        int sndbuf = kSendBufferBytes;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        int err = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                err = finish_connect(fd, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            }
        }
        if (err == 0) {
            freeaddrinfo(found);
            return fd;
        }
        // Only the last address's error survives to the message.
        last_error = err;
        close(fd);
    }
    freeaddrinfo(found);
    error = "cannot connect to " + where + ": " + std::strerror(last_error);
    return -1;
}

// Despite the name, on TCP SIOCOUTQ also counts bytes already sent but not yet acknowledged. A
// failed query reads as 0.
int unsent_bytes(int fd) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

bool set_send_buffer(int fd, size_t bytes) {
    int value = static_cast<int>(bytes);
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0;
}

bool set_receive_low_water(int fd, size_t bytes) {
    int value = static_cast<int>(bytes == 0 ? 1 : bytes);
    return setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
}

// Unread input is drained first because Linux answers a close over unread bytes with a reset,
// which can destroy output the peer has not read yet.
void close_socket(int fd) {
    uint8_t scrap[4096];
    while (recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
    close(fd);
}

}  // namespace orva
