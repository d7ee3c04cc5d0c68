// The Winsock plumbing of the network ports, run under Wine against a listener of its own.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/tcp_socket.h"

namespace orva {
namespace {

// A listening socket on 127.0.0.1 at a port of the system's choosing.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    std::string port;
    Listener() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(s, 4);
        int len = sizeof address;
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
        port = std::to_string(ntohs(address.sin_port));
    }
    ~Listener() { closesocket(s); }
    SOCKET accept_one() const { return accept(s, nullptr, nullptr); }
};

std::string receive_all(SOCKET s, size_t n) {
    std::string got;
    char buffer[256];
    while (got.size() < n) {
        int k = recv(s, buffer, sizeof buffer, 0);
        if (k <= 0) break;
        got.append(buffer, static_cast<size_t>(k));
    }
    return got;
}

TEST(Win32TcpSocket, ConnectsNonBlockingAndCarriesBytesBothWays) {
    Listener listener;
    std::string error;
    int fd = connect_tcp("127.0.0.1", listener.port, 2000, error);
    ASSERT_GE(fd, 0) << error;
    SOCKET server = listener.accept_one();
    ASSERT_NE(server, INVALID_SOCKET);
    SOCKET client = static_cast<SOCKET>(fd);

    char probe;
    EXPECT_EQ(recv(client, &probe, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "the socket does not block";

    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    ASSERT_EQ(send(client, bytes.data(), 256, 0), 256);
    EXPECT_EQ(receive_all(server, 256), bytes);
    ASSERT_EQ(send(server, "back", 4, 0), 4);
    u_long blocking = 0;
    ioctlsocket(client, FIONBIO, &blocking);
    EXPECT_EQ(receive_all(client, 4), "back");
    EXPECT_EQ(unsent_bytes(fd), 0);
    EXPECT_FALSE(set_receive_low_water(fd, 64));
    close_socket(fd);
    closesocket(server);
}

TEST(Win32TcpSocket, ClosingWithUnreadInputEndsTheConnectionInOrder) {
    Listener listener;
    std::string error;
    int fd = connect_tcp("127.0.0.1", listener.port, 2000, error);
    ASSERT_GE(fd, 0) << error;
    SOCKET server = listener.accept_one();
    ASSERT_EQ(send(server, "never read", 10, 0), 10);
    Sleep(100);  // the bytes reach the client's socket
    close_socket(fd);
    char buffer[16];
    int k = recv(server, buffer, sizeof buffer, 0);
    EXPECT_EQ(k, 0) << "an end, not a reset (error " << WSAGetLastError() << ")";
    closesocket(server);
}

TEST(Win32TcpSocket, FailuresNameTheAddress) {
    std::string port;
    {
        Listener closed;  // a port that was just free again
        port = closed.port;
    }
    std::string error;
    EXPECT_EQ(connect_tcp("127.0.0.1", port, 2000, error), -1);
    EXPECT_EQ(error.rfind("cannot connect to 127.0.0.1:" + port + ": ", 0), 0u) << error;
    error.clear();
    EXPECT_EQ(connect_tcp("no-such-host.invalid", "23", 2000, error), -1);
    EXPECT_EQ(error.rfind("cannot resolve no-such-host.invalid:23: ", 0), 0u) << error;
}

}  // namespace
}  // namespace orva
