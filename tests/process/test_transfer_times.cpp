// The times and rates both sides show and log for a file, against the line's own rate, over
// the real orva-nullmodem at 115200 bit/s (11520 chars/s at most) with pty and RFC 2217 ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/transfer_link.h"

namespace orva {
namespace {

using test::log_lines;
using test::TransferLink;

constexpr unsigned long kCharsPerSecond = 11520;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

struct Shown {
    unsigned long bytes = 0;
    double seconds = 0;
    unsigned long cps = 0;
};

// Every "Completed bytes <verb> N time M cps C" on a console, in order.
std::vector<Shown> completions(const std::string& console, const std::string& verb) {
    std::vector<Shown> found;
    const std::string key = "Completed bytes " + verb + " ";
    for (size_t at = console.find(key); at != std::string::npos; at = console.find(key, at + 1)) {
        Shown s;
        double minutes = 0;
        const std::string format = key + "%lu time %lf cps %lu";
        if (std::sscanf(console.c_str() + at, format.c_str(), &s.bytes, &minutes, &s.cps) == 3) {
            s.seconds = minutes * 60;
            found.push_back(s);
        }
    }
    return found;
}

// Every log record: its size, cps and Act= minutes.
std::vector<Shown> records(const std::string& log) {
    std::vector<Shown> found;
    for (const std::string& line : log_lines(log)) {
        const size_t bps = line.find(" bps ");
        const size_t act = line.find(" Act=");
        if (line.size() < 8 || line[0] != 'O' || bps == std::string::npos ||
            act == std::string::npos)
            continue;
        Shown s;
        s.bytes = std::stoul(line.substr(1, 7));
        s.cps = std::stoul(line.substr(bps + 5));
        s.seconds = std::stod(line.substr(act + 5)) * 60;
        found.push_back(s);
    }
    return found;
}

struct Ends {
    const char* what;
    std::vector<std::string> cable;  // beyond the rate
    friend void PrintTo(const Ends& p, std::ostream* os) { *os << p.what; }
};

class TransferTimes : public ::testing::TestWithParam<Ends> {};

// A file the ends take in at once, one that takes about 5.2 s of line time, and a tiny one.
TEST_P(TransferTimes, NoFigureOutrunsTheLine) {
    TransferLink link;
    std::vector<std::string> cable = {"--rate", "115200", "--timeout", "120"};
    cable.insert(cable.end(), GetParam().cable.begin(), GetParam().cable.end());
    std::string error;
    ASSERT_TRUE(link.start_cable(cable, error)) << error;
    const std::string in = link.dir.make_dir("in");
    const std::vector<size_t> sizes = {40000, 60000, 10};
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizes.size(); ++i)
        paths.push_back(link.dir.write("out/f" + std::to_string(i) + ".bin",
                                       random_bytes(sizes[i], static_cast<unsigned>(i))));
    ASSERT_TRUE(link.start_receiver("", {in + "/"}, error)) << error;
    ASSERT_TRUE(link.start_sender("", paths, error)) << error;
    ASSERT_TRUE(link.wait_both(100)) << link.sender.output() << link.receiver.output();
    ASSERT_EQ(link.sender_status, 0) << link.sender.output();
    ASSERT_EQ(link.receiver_status, 0) << link.receiver.output();

    const struct {
        const char* side;
        std::vector<Shown> shown;
        double resolution;  // seconds: %6.3f minutes on the console, %6.2f in the log
    } figures[] = {
        {"sender console", completions(link.sender.output(), "sent"), 0.03},
        {"sender log", records(link.sender_log()), 0.3},
        {"receiver console", completions(link.receiver.output(), "read"), 0.03},
        {"receiver log", records(link.receiver_log()), 0.3},
    };
    for (const auto& f : figures) {
        SCOPED_TRACE(f.side);
        ASSERT_EQ(f.shown.size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            const Shown& s = f.shown[i];
            const double line_seconds = static_cast<double>(sizes[i]) / kCharsPerSecond;
            std::printf("%-16s %6zu bytes: %7.3f s %6lu cps (line time %.3f s)\n", f.side, sizes[i],
                        s.seconds, s.cps, line_seconds);
            EXPECT_EQ(s.bytes, sizes[i]);
            EXPECT_LE(s.cps, kCharsPerSecond);
            EXPECT_GE(s.seconds + f.resolution, line_seconds);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cable, TransferTimes,
                         ::testing::Values(Ends{"rfc2217_ends", {}},
                                           Ends{"pty_ends", {"--a", "pty", "--b", "pty"}}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace orva
