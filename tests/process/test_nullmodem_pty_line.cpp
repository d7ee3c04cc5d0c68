// A pty end as the line of a UART: the program on it is handed what the line has carried in a
// few batches a millisecond, never before the line could have carried it, and what a program
// wrote before it closed still crosses the line before its end goes dark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/telnet_codec.h"
#include "support/nullmodem_process.h"
#include "support/telnet_test_client.h"

namespace orva::test {
namespace {

namespace tn = telnet;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kDcd = tn::kModemstateDcd;

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
    return b;
}

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Opens a pty end's slave in raw mode, blocking, as a program on a serial port does.
int open_raw(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// Reads what is there within `ms`; 0 when nothing came, -1 at the end.
ssize_t read_within(int fd, uint8_t* buf, size_t size, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return 0;
    ssize_t n = read(fd, buf, size);
    return n > 0 ? n : -1;
}

// In pieces of at most `piece` bytes, as fast as the pty takes them; false when it takes
// nothing for 5 s.
bool write_all(int fd, const uint8_t* data, size_t n, size_t piece) {
    while (n > 0) {
        ssize_t w = write(fd, data, std::min(n, piece));
        if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A session begins only once the cable has seen both ends open (it looks every 10 ms): probes
// go until one comes through; then what is still on its way is read away.
template <typename Probe, typename Take>
bool session_begun(Probe probe, Take take) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        probe();
        if (take(20) > 0) {
            while (take(50) > 0) {
            }
            return true;
        }
    }
    return false;
}

struct Feed {
    const char* name;
    uint32_t rate;
    bool answers;  // the reader answers each read with a byte, as a protocol's acknowledgement
};

class FarReader : public ::testing::TestWithParam<Feed> {};

// Two seconds of line time fed into a as fast as the cable takes it; b's program blocks in
// read(). Every read that returns is a wake-up of that program.
TEST_P(FarReader, WakesAboutOnceAMillisecondAndNeverBeforeTheLineCarriedTheBytes) {
    const Feed feed = GetParam();
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start(
        {"--a", "pty", "--b", "pty", "--rate", std::to_string(feed.rate), "--timeout", "60"},
        error))
        << error;
    const int a = open_raw(cable.name(0));
    const int b = open_raw(cable.name(1));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    uint8_t buf[1 << 16];
    ASSERT_TRUE(session_begun([&] { ASSERT_EQ(write(a, "s", 1), 1); },
                              [&](int ms) { return read_within(b, buf, sizeof buf, ms); }));

    const double char_seconds = 10.0 / feed.rate;
    const size_t n = feed.rate / 10 * 2;
    const Bytes sent = counting(n);
    std::atomic<bool> done{false};
    std::thread answers_back([&] {
        uint8_t sink[4096];
        while (feed.answers && !done) read_within(a, sink, sizeof sink, 50);
    });
    const auto start = Clock::now();
    fcntl(a, F_SETFL, O_NONBLOCK);
    // When each piece had gone into the pty: (bytes written so far, seconds since start).
    std::vector<std::pair<size_t, double>> written;
    written.reserve(n / 64 + 1);
    std::thread writer([&] {
        for (size_t at = 0; at < n; at += 64) {
            if (!write_all(a, sent.data() + at, std::min<size_t>(64, n - at), 64)) return;
            written.emplace_back(std::min<size_t>(at + 64, n), since(start));
        }
    });

    Bytes got;
    got.reserve(n);
    std::vector<std::pair<size_t, double>> reads;  // (first byte's index, seconds since start)
    double too_early = 0;  // bytes beyond what the line could have carried, at the worst read
    while (got.size() < n) {
        ssize_t k = read_within(b, buf, sizeof buf, 5000);
        if (k <= 0) break;
        double t = since(start);
        reads.emplace_back(got.size(), t);
        got.insert(got.end(), buf, buf + k);
        too_early = std::max(too_early, static_cast<double>(got.size()) - t / char_seconds);
        if (feed.answers && write(b, "k", 1) != 1) break;
    }
    const double took = since(start);
    done = true;
    writer.join();
    answers_back.join();
    close(a);
    close(b);

    // How late the first byte of each read came, against a line that carries each byte from
    // when it was written, or from when the one before it had crossed: a writer that was slow
    // to be scheduled does not count against the cable.
    std::vector<double> due(n, 0);
    double line = 0;
    size_t from = 0;
    for (const auto& [upto, at] : written) {
        line = std::max(line, at);
        for (; from < upto; ++from) due[from] = line += char_seconds;
    }
    std::vector<double> lag;
    for (const auto& [first, at] : reads) lag.push_back(at - due[first]);
    std::sort(lag.begin(), lag.end());
    const double per_second = static_cast<double>(reads.size()) / took;
    std::printf(
        "%u bit/s%s: %zu reads in %.3f s (line time %.3f s): %.0f/s, %.1f bytes each; "
        "first byte of a read late by %.2f ms (median), %.2f ms (99%%)\n",
        feed.rate, feed.answers ? ", answered" : "", reads.size(), took, n * char_seconds,
        per_second, static_cast<double>(got.size()) / static_cast<double>(reads.size()),
        lag[lag.size() / 2] * 1e3, lag[lag.size() * 99 / 100] * 1e3);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got, sent);
    EXPECT_LE(per_second, 1100) << "a read for every few bytes";
    EXPECT_LE(too_early, 1.0) << "bytes came before the line could have carried them";
    // About 1.3 ms on an idle machine; a loaded one adds scheduling delay of its own.
    EXPECT_LE(lag[lag.size() / 2], 5e-3) << "the bytes of a read were held back too long";
    EXPECT_LE(took, due[n - 1] + 0.05) << "the line did not keep its rate";
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FarReader,
    ::testing::Values(Feed{"r115200_answered", 115200, true}, Feed{"r921600", 921600, false},
                      Feed{"r921600_answered", 921600, true}, Feed{"r3000000", 3000000, false},
                      Feed{"r3000000_answered", 3000000, true}, Feed{"r4000000", 4000000, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Closing {
    const char* name;
    uint32_t rate;
    size_t bytes;
    bool far_is_pty;  // otherwise an RFC 2217 client, which also sees the carrier go
};

class ClosingProgram : public ::testing::TestWithParam<Closing> {};

// The program on a writes its bytes and closes at once: all of them reach the far end, at the
// line rate, and only then does a go dark.
TEST_P(ClosingProgram, LetsWhatItWroteCrossTheLineFirst) {
    const Closing c = GetParam();
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--a", "pty", "--b", c.far_is_pty ? "pty" : "rfc2217", "--rate",
                             std::to_string(c.rate), "--once", "--timeout", "60"},
                            error))
        << error;
    TelnetTestClient client;
    int far = -1;
    if (c.far_is_pty) {
        far = open_raw(cable.name(1));
        ASSERT_GE(far, 0);
    } else {
        ASSERT_TRUE(client.connect(cable.port(1)));
    }
    const int a = open_raw(cable.name(0));
    ASSERT_GE(a, 0);
    Bytes got;
    auto take = [&](int ms) -> ssize_t {
        if (!c.far_is_pty) {
            size_t before = client.data.size();
            client.pump_for(ms / 1e3);
            return static_cast<ssize_t>(client.data.size() - before);
        }
        uint8_t buf[4096];
        ssize_t n = read_within(far, buf, sizeof buf, ms);
        if (n > 0) got.insert(got.end(), buf, buf + n);
        return n;
    };
    ASSERT_TRUE(session_begun([&] { ASSERT_EQ(write(a, "s", 1), 1); }, take));
    got.clear();
    const size_t probes = client.data.size();
    if (!c.far_is_pty) {
        ASSERT_TRUE(client.wait_modem_state(kDcd, kDcd, 5));
    }

    const Bytes sent = counting(c.bytes);
    const double line_time = static_cast<double>(c.bytes) * 10 / c.rate;
    const auto start = Clock::now();
    // The program on a, while the far end reads.
    bool written = false;
    double closed_at = 0;
    std::thread program([&] {
        written = write_all(a, sent.data(), sent.size(), sent.size());
        close(a);
        closed_at = since(start);
    });
    const auto deadline = start + std::chrono::duration<double>(line_time * 2 + 5);
    auto received = [&] { return c.far_is_pty ? got.size() : client.data.size() - probes; };
    while (received() < sent.size() && Clock::now() < deadline && take(100) >= 0) {
    }
    const double took = since(start);
    program.join();
    EXPECT_TRUE(written);
    if (!c.far_is_pty)
        got.assign(client.data.begin() + static_cast<ptrdiff_t>(probes), client.data.end());
    std::printf(
        "%zu bytes at %u bit/s: closed after %.3f s, %zu arrived, the last after %.3f s "
        "(line time %.3f s)\n",
        c.bytes, c.rate, closed_at, got.size(), took, line_time);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_EQ(got, sent);
    EXPECT_GE(took, line_time * 0.99) << "faster than the line";
    EXPECT_LE(took, line_time * 1.05 + 0.3) << "slower than the line";
    if (!c.far_is_pty) {
        ASSERT_TRUE(client.wait_modem_state(kDcd, 0, 5)) << "a's lines go with its program";
        size_t drop_at = 0;
        for (const auto& notice : client.notices)
            if (notice.command == tn::kNotifyModemstate + tn::kServerReply &&
                !notice.value.empty() && !(notice.value[0] & kDcd))
                drop_at = notice.data_offset;
        EXPECT_EQ(drop_at, probes + sent.size()) << "the carrier went before the data";
        client.close();
    } else {
        close(far);
    }
    EXPECT_EQ(cable.wait_exit(5), 0) << "both programs have come and gone";
}

INSTANTIATE_TEST_SUITE_P(Ends, ClosingProgram,
                         ::testing::Values(Closing{"to_pty_at_115200", 115200, 20000, true},
                                           Closing{"to_pty_at_4000000", 4000000, 800000, true},
                                           Closing{"to_rfc2217_at_921600", 921600, 200000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the cable handed to a program that closed without reading it is not there for the next
// program on that end.
TEST(PtyEnd, WhatAProgramLeftUnreadDoesNotGreetTheNext) {
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--b", "pty", "--timeout", "60"}, error)) << error;
    uint8_t buf[256];
    for (const char* word : {"stale", "fresh"}) {
        SCOPED_TRACE(word);
        TelnetTestClient a;
        ASSERT_TRUE(a.connect(cable.port(0)));
        int b = open_raw(cable.name(1));
        ASSERT_GE(b, 0);
        // Probes go from b, so that nothing reaches b's program before the word.
        ASSERT_TRUE(session_begun([&] { ASSERT_EQ(write(b, "s", 1), 1); },
                                  [&](int ms) {
                                      size_t before = a.data.size();
                                      a.pump_for(ms / 1e3);
                                      return static_cast<ssize_t>(a.data.size() - before);
                                  }));
        const Bytes sent(word, word + 5);
        a.send_data(sent);
        if (std::string(word) == "stale") {
            // It arrives, and the program leaves without reading it.
            pollfd p{b, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
            Bytes got;
            auto deadline = Clock::now() + std::chrono::seconds(5);
            while (got.size() < sent.size() && Clock::now() < deadline) {
                ssize_t n = read_within(b, buf, sizeof buf, 100);
                if (n > 0) got.insert(got.end(), buf, buf + n);
            }
            EXPECT_EQ(std::string(got.begin(), got.end()), word);
        }
        close(b);
        a.close();
        // The session is over once the cable has seen both leave.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A far end that takes nothing (here a client that has suspended its output) holds a close
// for 30 s, with the lines up as the program left them; then what is left is given up.
TEST(PtyEnd, AFarEndThatTakesNothingHoldsACloseThirtySecondsAtMost) {
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--a", "pty", "--timeout", "90"}, error)) << error;
    TelnetTestClient b;
    ASSERT_TRUE(b.connect(cable.port(1)));
    const int a = open_raw(cable.name(0));
    ASSERT_GE(a, 0);
    ASSERT_TRUE(session_begun([&] { ASSERT_EQ(write(a, "s", 1), 1); },
                              [&](int ms) {
                                  size_t before = b.data.size();
                                  b.pump_for(ms / 1e3);
                                  return static_cast<ssize_t>(b.data.size() - before);
                              }));
    ASSERT_TRUE(b.wait_modem_state(kDcd, kDcd, 5));
    const size_t probes = b.data.size();
    b.send_com_port(tn::kFlowControlSuspend, 0);
    b.pump_for(0.2);

    const Bytes sent = counting(1000);
    ASSERT_EQ(write(a, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    close(a);
    const auto closed = Clock::now();
    b.pump_for(5);
    EXPECT_EQ(*b.modem_state() & kDcd, kDcd) << "the close waits for the bytes to cross";
    ASSERT_TRUE(b.wait_modem_state(kDcd, 0, 40));
    const double held = since(closed);
    std::printf("the close was held %.2f s\n", held);
    EXPECT_GT(held, 29.0);
    EXPECT_LT(held, 33.0);
    EXPECT_EQ(b.data.size(), probes) << "nothing crossed while b took nothing";
}

}  // namespace
}  // namespace orva::test
