// The TCP plumbing of the network back-ends through Winsock. A SOCKET's value fits in the int
// the interface carries, as a handle's does (wait_handle.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

#include "platform/tcp_socket.h"
#include "platform/win32/win32_error_text.h"

namespace orva {
namespace {

constexpr int kSendBufferBytes = 2048;

bool winsock_started() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

// Waits for a non-blocking connect to finish; returns 0 or a Winsock error number.
int finish_connect(SOCKET s, int timeout_ms) {
    WSAPOLLFD p{s, POLLWRNORM, 0};
    int rc = WSAPoll(&p, 1, timeout_ms);
    if (rc == 0) return WSAETIMEDOUT;
    if (rc < 0) return WSAGetLastError();
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return WSAGetLastError();
    return err;
}

}  // namespace

int connect_tcp(const std::string& host, const std::string& port, int timeout_ms,
                std::string& error) {
    const std::string where = host_port_text(host, port);
    if (!winsock_started()) {
        error = "cannot connect to " + where + ": Winsock did not start";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        error = "cannot resolve " + where + ": " + win32::system_error_text(gai);
        return -1;
    }
    int last_error = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) {
            last_error = WSAGetLastError();
            continue;
        }
        u_long non_blocking = 1;
        ioctlsocket(s, FIONBIO, &non_blocking);
        BOOL one = TRUE;
        int sndbuf = kSendBufferBytes;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sndbuf), sizeof sndbuf);
        int err = 0;
        if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                err = finish_connect(s, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            }
        }
        if (err == 0) {
            freeaddrinfo(found);
            return static_cast<int>(s);
        }
        last_error = err;
        closesocket(s);
    }
    freeaddrinfo(found);
    error = "cannot connect to " + where + ": " + win32::system_error_text(last_error);
    return -1;
}

// Winsock does not tell how much of what was written the peer has not acknowledged.
int unsent_bytes(int) {
    return 0;
}

bool set_send_buffer(int fd, size_t bytes) {
    int value = static_cast<int>(bytes);
    return setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_SNDBUF,
                      reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Winsock refuses SO_RCVLOWAT; the engine then wakes at every arrival.
bool set_receive_low_water(int, size_t) {
    return false;
}

void close_socket(int fd) {
    SOCKET s = static_cast<SOCKET>(fd);
    u_long non_blocking = 1;  // Winsock has no per-call MSG_DONTWAIT
    ioctlsocket(s, FIONBIO, &non_blocking);
    char scrap[4096];
    while (recv(s, scrap, sizeof scrap, 0) > 0) {
    }
    closesocket(s);
}

}  // namespace orva
