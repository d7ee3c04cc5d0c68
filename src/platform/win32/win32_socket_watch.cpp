// The socket watch through Winsock: WSAEventSelect ties the socket to one manual-reset event,
// which is also the device's signal and its timer's (a timer-queue timer sets it), so that the
// I/O thread's WaitForMultipleObjects sees all of them beside its wake event.
//
// Winsock records a network event once and then waits for the call that re-enables it (recv
// for input, a refused send for room); WSAEnumNetworkEvents takes the record and resets the
// event. What it reports is kept here as flags, cleared only by the call that shows otherwise
// (a recv or send refused with WSAEWOULDBLOCK), and read_handle() sets the event again for
// input still held, so that the engine sees the level that poll() would show.
#include <winsock2.h>

#include <atomic>

#include "platform/socket_watch.h"
#include "platform/tcp_socket.h"
#include "platform/win32/wait_handle.h"
#include "platform/win32/win32_error_text.h"

namespace orva {
namespace {

using Kind = SocketResult::Kind;
constexpr long kAllEvents = FD_READ | FD_WRITE | FD_CLOSE;

class WinsockWatch final : public SocketWatch {
  public:
    WinsockWatch(SOCKET s, HANDLE event, HANDLE ready) : s_(s), event_(event), ready_(ready) {}
    ~WinsockWatch() override {
        disarm();
        WSAEventSelect(s_, nullptr, 0);  // close_socket may then set the socket's mode
        close_socket(static_cast<int>(s_));
        CloseHandle(event_);
        CloseHandle(ready_);
    }

    bool select(long events, std::string& error) {
        if (WSAEventSelect(s_, event_, events) == 0) return true;
        error = win32::system_error_text(WSAGetLastError());
        return false;
    }

    int socket() const override { return static_cast<int>(s_); }

    int read_handle() override {
        if ((readable_ && input_on_) || ended_ || raised_ || timer_fired_) SetEvent(event_);
        return win32::handle_as_wait_id(event_);
    }

    // While the socket takes more, an event that is always set: FD_WRITE comes only after a
    // refused send.
    int write_handle() override {
        if (writable_) return win32::handle_as_wait_id(ready_);
        if (timer_fired_) SetEvent(event_);
        return win32::handle_as_wait_id(event_);
    }

    SocketResult receive(uint8_t* dst, size_t cap) override {
        collect();
        int n = recv(s_, reinterpret_cast<char*>(dst), static_cast<int>(cap), 0);
        if (n > 0) {
            readable_ = true;  // there may be more; the next recv says
            return {Kind::kDone, static_cast<size_t>(n)};
        }
        if (n == 0) return {Kind::kEnded, 0};
        if (WSAGetLastError() != WSAEWOULDBLOCK) return {Kind::kFailed, 0};
        readable_ = false;
        return {Kind::kWouldBlock, 0};
    }

    SocketResult send(const uint8_t* src, size_t n) override {
        collect();
        int sent = ::send(s_, reinterpret_cast<const char*>(src), static_cast<int>(n), 0);
        if (sent >= 0) return {Kind::kDone, static_cast<size_t>(sent)};
        if (WSAGetLastError() != WSAEWOULDBLOCK) return {Kind::kFailed, 0};
        writable_ = false;
        return {Kind::kWouldBlock, 0};
    }

    SocketReady wait(bool input, bool output, int timeout_ms) override {
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
        for (;;) {
            collect();
            SocketReady ready;
            ready.readable = (input && readable_) || ended_;
            ready.writable = output && writable_;
            const ULONGLONG now = GetTickCount64();
            if (ready.readable || ready.writable || now >= deadline) return ready;
            // The device's signal and its timer set the event too; the loop waits on past them.
            DWORD rc = WaitForSingleObject(event_, static_cast<DWORD>(deadline - now));
            if (rc == WAIT_FAILED) {
                ready.failed = true;
                return ready;
            }
            if (rc == WAIT_TIMEOUT) return ready;
        }
    }

    bool watch_input(bool on) override {
        // A new selection clears the record: take what it holds first.
        collect();
        std::string ignored;
        if (!select(on ? kAllEvents : FD_WRITE | FD_CLOSE, ignored)) return false;
        input_on_ = on;
        // Whether FD_WRITE is recorded again is not said; the next send tells.
        writable_ = true;
        return true;
    }

    void forget_socket() override {
        WSAEventSelect(s_, event_, 0);
        readable_ = ended_ = input_on_ = false;
        ResetEvent(event_);
        if (raised_ || timer_fired_) SetEvent(event_);
    }

    void raise() override {
        raised_ = true;
        SetEvent(event_);
    }
    void clear() override {
        raised_ = false;
        collect();
    }

    void arm_timer(std::chrono::steady_clock::duration after) override {
        disarm();
        if (after <= std::chrono::steady_clock::duration::zero()) return;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(after).count();
        CreateTimerQueueTimer(&timer_, nullptr, &on_timer, this, static_cast<DWORD>(ms), 0,
                              WT_EXECUTEINTIMERTHREAD | WT_EXECUTEONLYONCE);
    }
    bool take_timer() override { return timer_fired_.exchange(false); }

  private:
    static VOID CALLBACK on_timer(PVOID self, BOOLEAN) {
        auto* watch = static_cast<WinsockWatch*>(self);
        watch->timer_fired_ = true;
        SetEvent(watch->event_);
    }

    // Waits for a running callback to end, so that it cannot fire for an old arming.
    void disarm() {
        if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
        timer_ = nullptr;
        timer_fired_ = false;
    }

    // Takes Winsock's record into the flags and resets the event.
    void collect() {
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(s_, event_, &happened) != 0) {
            // The next recv or send reports what is wrong.
            readable_ = writable_ = true;
            return;
        }
        if (happened.lNetworkEvents & FD_READ) readable_ = true;
        if (happened.lNetworkEvents & FD_WRITE) writable_ = true;
        if (happened.lNetworkEvents & FD_CLOSE) ended_ = true;
    }

    const SOCKET s_;
    const HANDLE event_;
    const HANDLE ready_;
    HANDLE timer_ = nullptr;
    std::atomic<bool> timer_fired_{false};
    bool readable_ = false;  // input may wait (Winsock said so and no recv has been refused)
    bool writable_ = true;   // no send has been refused since the last FD_WRITE
    bool ended_ = false;     // FD_CLOSE: the rest of the input, then the end, is to be read
    bool input_on_ = true;
    bool raised_ = false;
};

}  // namespace

std::unique_ptr<SocketWatch> make_socket_watch(int fd, SocketWatchKind, std::string& error) {
    SOCKET s = static_cast<SOCKET>(fd);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ready = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!event || !ready) {
        error = "no event: " + win32::system_error_text(GetLastError());
        if (event) CloseHandle(event);
        if (ready) CloseHandle(ready);
        close_socket(fd);
        return nullptr;
    }
    auto watch = std::make_unique<WinsockWatch>(s, event, ready);
    if (!watch->select(kAllEvents, error)) return nullptr;
    return watch;
}

}  // namespace orva
