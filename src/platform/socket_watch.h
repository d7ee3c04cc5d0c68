#pragma once
// The socket under a network device (RFC 2217, raw TCP), as a seam between the devices' logic,
// which is the same everywhere, and the system's sockets and waits: linux/socket_watch.cpp
// (poll, an epoll set, an eventfd, a timerfd) and win32/win32_socket_watch.cpp (Winsock,
// WSAEventSelect, a timer-queue timer).
//
// Readiness is level-triggered on every system: input left in the socket keeps read_handle()
// ready, as poll() would show it. Only the I/O thread calls in while the device is open.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orva {

struct SocketResult {
    enum class Kind {
        kDone,        // `bytes` moved (a send may take fewer than offered)
        kWouldBlock,  // nothing now; the handles show when to try again
        kEnded,       // the peer ended the connection in order (receive only)
        kFailed,      // the connection is broken
    };
    Kind kind = Kind::kDone;
    size_t bytes = 0;
};

struct SocketReady {
    bool readable = false;  // input, an end or an error: a receive will tell which
    bool writable = false;
    bool failed = false;  // the wait itself failed
};

class SocketWatch {
  public:
    // Closes the socket in order (close_socket).
    virtual ~SocketWatch() = default;

    // For the options of tcp_socket.h.
    virtual int socket() const = 0;
    // What LineDevice::read_fd() and write_fd() give: read_handle() shows input, an end, a
    // raise() and the timer; write_handle() shows room in the socket. Asked for before each
    // wait, since a system whose socket events fire once (Winsock) re-signals here what it
    // has been told and not yet handed on.
    virtual int read_handle() = 0;
    virtual int write_handle() = 0;

    virtual SocketResult receive(uint8_t* dst, size_t cap) = 0;
    virtual SocketResult send(const uint8_t* src, size_t n) = 0;
    // The device's own bounded wait (for a server's answer): until the socket is readable
    // (always looked at for an end or an error), writable when `output`, or the time is up.
    // A raise() or the timer does not end it.
    virtual SocketReady wait(bool input, bool output, int timeout_ms) = 0;

    // Whether input shows on read_handle() (an end or an error always does).
    virtual bool watch_input(bool on) = 0;
    // The connection is lost: the socket no longer shows on read_handle() at all.
    virtual void forget_socket() = 0;

    // A signal of the device's own on read_handle(), raised until clear().
    virtual void raise() = 0;
    virtual void clear() = 0;
    // Shows read_handle() ready once `after` has passed; zero disarms it. Arming again
    // forgets an expiry not yet taken.
    virtual void arm_timer(std::chrono::steady_clock::duration after) = 0;
    // True once after the armed time has passed.
    virtual bool take_timer() = 0;
};

enum class SocketWatchKind {
    kPlain,        // the socket alone: raise() and the timer are not used
    kWithSignals,  // the socket, the device's signal and its timer behind one handle
};

// Takes over `fd`, a connected non-blocking socket from connect_tcp. nullptr, with the
// system's reason in `error`, when the system cannot watch it; the socket is closed then too.
std::unique_ptr<SocketWatch> make_socket_watch(int fd, SocketWatchKind kind, std::string& error);

}  // namespace orva
