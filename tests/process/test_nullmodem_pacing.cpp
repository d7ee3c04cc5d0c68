// The cable's pacing over a long run, both directions at once: 100 KiB at 115200 bit/s N81 is
// 102400 * 10 / 115200 = 8.89 s. Kept in its own program so that it runs beside the others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/telnet_codec.h"
#include "support/nullmodem_process.h"
#include "support/telnet_test_client.h"

namespace orva::test {
namespace {

TEST(NullModemPacing, HundredKibibytesTakeTheirLineTimeEachWay) {
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--rate", "115200", "--format", "N81", "--timeout", "60"}, error))
        << error;
    TelnetTestClient client[2];
    for (int e = 0; e < 2; ++e) ASSERT_TRUE(client[e].connect(cable.port(e)));
    constexpr uint8_t kDcd = telnet::kModemstateDcd;
    for (int e = 0; e < 2; ++e) ASSERT_TRUE(client[e].wait_modem_state(kDcd, kDcd, 5));

    constexpr size_t kSize = 100 * 1024;
    const double expected = kSize * 10 / 115200.0;
    std::vector<uint8_t> payload[2] = {std::vector<uint8_t>(kSize), std::vector<uint8_t>(kSize)};
    for (size_t i = 0; i < kSize; ++i) {
        payload[0][i] = static_cast<uint8_t>(i * 7);
        payload[1][i] = static_cast<uint8_t>(i * 13 + 1);
    }
    double took[2] = {0, 0};
    auto begin = std::chrono::steady_clock::now();
    auto run = [&](int e) {
        client[e].send_data(payload[e]);
        client[e].wait_data(kSize, expected * 2);
        took[e] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    for (int e = 0; e < 2; ++e) {
        std::printf("to end %c: %.3f s (expected %.3f s)\n", e == 0 ? 'a' : 'b', took[e], expected);
        EXPECT_EQ(client[e].data, payload[1 - e]);
        EXPECT_NEAR(took[e], expected, expected * 0.03);
    }
}

}  // namespace
}  // namespace orva::test
