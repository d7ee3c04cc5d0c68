// The kit's RFC 2217 client through a real ser2net, run by tests/interop/ser2net.sh, which
// starts ser2net and an echoing peer on the served pty and names the port in the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "line/serial_port.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ser2netLink, OpensReadsTheFormatAndMovesDataBothWays) {
    const char* name = std::getenv("ORVA_SER2NET_NAME");
    const char* params = std::getenv("ORVA_SER2NET_PARAMS");
    if (!name || !params) GTEST_SKIP() << "needs ser2net: run by tests/interop/ser2net.sh";

    SerialPort port;
    port.device_name = name;
    ASSERT_EQ(port_alloc_buffers(port, 8192, 8192), 1);
    ASSERT_EQ(port_open(port), 0) << port.open_error;
    EXPECT_EQ(port.line_params, params);
    EXPECT_TRUE(has(port.modem_status, ModemLines::dcd));  // "local"

    // ser2net on a pty answers no SET-CONTROL: none of these may hold the program up.
    auto start = Clock::now();
    port_set_break(port, 1);
    port_set_break(port, 0);
    port_set_rts(port, 0);
    port_set_rts(port, 1);
    EXPECT_LT(Clock::now() - start, 1s);

    // Every byte value, 0xFF included, in blocks that the echo returns.
    std::vector<uint8_t> sent(4096);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> echoed;
    size_t queued = 0;
    auto deadline = Clock::now() + 20s;
    while (echoed.size() < sent.size() && Clock::now() < deadline) {
        uint16_t room = std::min<size_t>(port.tx_free.load(), sent.size() - queued);
        if (room > 0 && port_write_block(port, sent.data() + queued, room) >= 0) queued += room;
        uint8_t buf[1024];
        int got = port_read_block(port, buf, sizeof buf);
        echoed.insert(echoed.end(), buf, buf + got);
        if (got == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(echoed, sent);
    EXPECT_FALSE(any(port.line_status));
    EXPECT_EQ(port_close(port), 0);
}

}  // namespace
}  // namespace orva
