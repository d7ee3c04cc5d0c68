#pragma once
// TCP plumbing shared by the network back-ends (RFC 2217 and raw TCP).
#include <cstddef>
#include <string>

namespace orva {

// Splits "host:port" or "[v6addr]:port". On failure returns false and a reason in `error`.
bool split_host_port(const std::string& text, std::string& host, std::string& port,
                     std::string& error);

// Connects to host:port within `timeout_ms` and returns a non-blocking socket with TCP_NODELAY
// and a small send buffer, or -1 with a reason in `error` that names host:port.
int connect_tcp(const std::string& host, const std::string& port, int timeout_ms,
                std::string& error);

// Bytes written to the socket that the peer has not acknowledged yet (SIOCOUTQ); 0 on error.
int unsent_bytes(int fd);

// Sets SO_SNDBUF (the kernel doubles it for its own bookkeeping).
bool set_send_buffer(int fd, size_t bytes);

// Sets SO_RCVLOWAT: poll shows the socket readable once this many bytes wait (or at its end).
bool set_receive_low_water(int fd, size_t bytes);

// Closes a connected socket in order: input that was never read is dropped first, since
// closing with unread input resets the connection instead of ending it.
void close_socket(int fd);

// "host:port", with brackets around an IPv6 address.
std::string host_port_text(const std::string& host, const std::string& port);

}  // namespace orva
