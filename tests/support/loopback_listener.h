#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for the test servers.
#include <cstdint>

namespace orva::test {

// The listening descriptor (close-on-exec, address reusable), with its port in `port`.
int listen_on_loopback(uint16_t& port, bool nonblocking = false);

}  // namespace orva::test
