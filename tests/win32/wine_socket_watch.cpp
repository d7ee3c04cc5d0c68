// The Winsock socket watch, run under Wine against a peer of its own: the level that the port
// engine's waits rely on, built from events that Winsock reports once.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_watch.h"
#include "platform/tcp_socket.h"
#include "platform/win32/wait_handle.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Kind = SocketResult::Kind;

bool ready(int handle, DWORD ms = 0) {
    return WaitForSingleObject(win32::wait_id_as_handle(handle), ms) == WAIT_OBJECT_0;
}

// A watched client socket and the server end of its connection, on 127.0.0.1.
struct Pair {
    SOCKET server = INVALID_SOCKET;
    std::unique_ptr<SocketWatch> watch;
    std::string error;

    explicit Pair(SocketWatchKind kind = SocketWatchKind::kWithSignals) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        int len = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
        int fd = connect_tcp("127.0.0.1", std::to_string(ntohs(address.sin_port)), 2000, error);
        server = accept(listener, nullptr, nullptr);
        closesocket(listener);
        if (fd >= 0) watch = make_socket_watch(fd, kind, error);
    }
    ~Pair() {
        watch.reset();
        if (server != INVALID_SOCKET) closesocket(server);
    }
    void peer_sends(size_t n, char byte = 'x') {
        std::string bytes(n, byte);
        ASSERT_EQ(::send(server, bytes.data(), static_cast<int>(n), 0), static_cast<int>(n));
    }
    // Reads n bytes, blocking.
    size_t peer_reads(size_t n) {
        char buffer[65536];
        size_t total = 0;
        while (total < n) {
            int k = recv(server, buffer, static_cast<int>(std::min(n - total, sizeof buffer)), 0);
            if (k <= 0) break;
            total += static_cast<size_t>(k);
        }
        return total;
    }
    // Receives until the socket is empty for now; what was received.
    size_t drain() {
        uint8_t buffer[4096];
        size_t total = 0;
        for (;;) {
            SocketResult got = watch->receive(buffer, sizeof buffer);
            if (got.kind != Kind::kDone) return total;
            total += got.bytes;
        }
    }
};

TEST(Win32SocketWatch, InputLeftInTheSocketKeepsTheReadHandleReady) {
    Pair pair;
    ASSERT_TRUE(pair.watch) << pair.error;
    // Winsock's first FD_WRITE may set the event once; a receive that finds nothing takes it.
    EXPECT_EQ(pair.drain(), 0u);
    EXPECT_FALSE(ready(pair.watch->read_handle(), 50)) << "nothing has come";
    pair.peer_sends(3000);
    ASSERT_TRUE(ready(pair.watch->read_handle(), 2000));
    uint8_t buffer[1000];
    SocketResult got = pair.watch->receive(buffer, sizeof buffer);
    ASSERT_EQ(got.kind, Kind::kDone);
    EXPECT_EQ(got.bytes, 1000u);
    // Winsock has reported the arrival once; the rest must still show, as poll() shows it.
    EXPECT_TRUE(ready(pair.watch->read_handle(), 500)) << "2000 bytes wait unannounced";
    EXPECT_EQ(pair.drain(), 2000u);
    EXPECT_FALSE(ready(pair.watch->read_handle(), 50)) << "the socket is empty";
    pair.peer_sends(10);
    EXPECT_TRUE(ready(pair.watch->read_handle(), 2000)) << "a later arrival shows again";
    // Clearing the signal and sending take Winsock's record without a recv, which alone would
    // have it announce the input again.
    pair.watch->clear();
    EXPECT_TRUE(ready(pair.watch->read_handle(), 500)) << "unread input lost by a clear";
    const uint8_t byte = 1;
    EXPECT_EQ(pair.watch->send(&byte, 1).kind, Kind::kDone);
    EXPECT_TRUE(ready(pair.watch->read_handle(), 500)) << "unread input lost by a send";
    EXPECT_EQ(pair.drain(), 10u);
}

TEST(Win32SocketWatch, InputPausedDoesNotShowAndShowsAgainWhenResumed) {
    Pair pair;
    ASSERT_TRUE(pair.watch) << pair.error;
    ASSERT_TRUE(pair.watch->watch_input(false));
    pair.peer_sends(100);
    EXPECT_FALSE(ready(pair.watch->read_handle(), 200)) << "paused input showed";
    ASSERT_TRUE(pair.watch->watch_input(true));
    EXPECT_TRUE(ready(pair.watch->read_handle(), 2000));
    EXPECT_EQ(pair.drain(), 100u);
}

TEST(Win32SocketWatch, AFullSocketShowsWritableOnlyOnceThePeerTakesSome) {
    Pair pair;
    ASSERT_TRUE(pair.watch) << pair.error;
    EXPECT_TRUE(ready(pair.watch->write_handle())) << "an idle socket takes more";
    std::vector<uint8_t> block(65536, 0x55);
    // The peer's kernel takes some of what its buffer holds for a while: fill until the socket
    // stays full.
    size_t sent = 0;
    bool full = false;
    for (int round = 0; round < 50 && !full; ++round) {
        for (;;) {
            SocketResult r = pair.watch->send(block.data(), block.size());
            if (r.kind == Kind::kWouldBlock) break;
            ASSERT_EQ(r.kind, Kind::kDone);
            sent += r.bytes;
        }
        full = !ready(pair.watch->write_handle(), 200);
    }
    ASSERT_TRUE(full) << "a full socket showed writable";
    // Arriving input is no room: the handle may wake for it, but a send still finds it full.
    std::thread reader([&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(pair.peer_reads(sent), sent);
    });
    EXPECT_TRUE(ready(pair.watch->write_handle(), 5000)) << "room never showed";
    reader.join();
    EXPECT_EQ(pair.watch->send(block.data(), 100).kind, Kind::kDone);
}

TEST(Win32SocketWatch, TheDevicesSignalAndTimerShowOnTheReadHandle) {
    Pair pair;
    ASSERT_TRUE(pair.watch) << pair.error;
    pair.watch->raise();
    EXPECT_TRUE(ready(pair.watch->read_handle()));
    pair.watch->clear();
    EXPECT_FALSE(ready(pair.watch->read_handle())) << "cleared, nothing else pending";

    auto start = std::chrono::steady_clock::now();
    pair.watch->arm_timer(100ms);
    EXPECT_FALSE(pair.watch->take_timer());
    ASSERT_TRUE(ready(pair.watch->read_handle(), 2000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    // A receive resets the event; the expiry still shows until it is taken.
    pair.drain();
    EXPECT_TRUE(ready(pair.watch->read_handle()));
    EXPECT_TRUE(pair.watch->take_timer());
    EXPECT_FALSE(pair.watch->take_timer()) << "once";
    pair.drain();
    EXPECT_FALSE(ready(pair.watch->read_handle()));

    pair.watch->arm_timer(50ms);
    pair.watch->arm_timer(std::chrono::steady_clock::duration::zero());
    EXPECT_FALSE(ready(pair.watch->read_handle(), 200)) << "a disarmed timer fired";
    EXPECT_FALSE(pair.watch->take_timer());
}

TEST(Win32SocketWatch, ItsOwnWaitEndsForInputOrTimeAndNotForTheSignal) {
    Pair pair;
    ASSERT_TRUE(pair.watch) << pair.error;
    pair.watch->raise();
    auto start = std::chrono::steady_clock::now();
    SocketReady r = pair.watch->wait(true, false, 150);
    EXPECT_FALSE(r.readable || r.writable || r.failed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms) << "the signal ended the wait";

    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        pair.peer_sends(5);
    });
    start = std::chrono::steady_clock::now();
    r = pair.watch->wait(true, false, 3000);
    sender.join();
    EXPECT_TRUE(r.readable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    EXPECT_EQ(pair.drain(), 5u);
    r = pair.watch->wait(false, true, 1000);
    EXPECT_TRUE(r.writable);
}

TEST(Win32SocketWatch, TheEndShowsAfterTheLastBytesAndAForgottenSocketNoLonger) {
    Pair pair(SocketWatchKind::kPlain);
    ASSERT_TRUE(pair.watch) << pair.error;
    pair.peer_sends(7);
    shutdown(pair.server, SD_SEND);
    ASSERT_TRUE(ready(pair.watch->read_handle(), 2000));
    uint8_t buffer[64];
    SocketResult got = pair.watch->receive(buffer, sizeof buffer);
    ASSERT_EQ(got.kind, Kind::kDone);
    EXPECT_EQ(got.bytes, 7u);
    EXPECT_TRUE(ready(pair.watch->read_handle(), 1000)) << "the end must still show";
    EXPECT_EQ(pair.watch->receive(buffer, sizeof buffer).kind, Kind::kEnded);
    SocketReady r = pair.watch->wait(false, false, 1000);
    EXPECT_TRUE(r.readable) << "the device's wait sees the end even when not reading";
    pair.watch->forget_socket();
    EXPECT_FALSE(ready(pair.watch->read_handle(), 100)) << "a forgotten socket showed";
}

}  // namespace
}  // namespace orva
