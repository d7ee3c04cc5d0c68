// The pacer of the network ports, on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>

#include "platform/line_pacer.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Clock = LinePacer::Clock;

const Clock::time_point kStart = Clock::time_point() + 1000s;

// What the line still has to send of ours, for the sender's "on the line": it falls at the
// line's rate, is 0 once the line has caught up or the far end purged, and 0 when unpaced.
TEST(LinePacer, WhatIsAheadFallsAtTheLinesRate) {
    LinePacer pacer;
    pacer.set_rate(11520);
    pacer.handed(1152, kStart);  // 100 ms of line time
    EXPECT_EQ(pacer.ahead(kStart), 1152u);
    EXPECT_NEAR(static_cast<double>(pacer.ahead(kStart + 50ms)), 576, 1);
    EXPECT_EQ(pacer.ahead(kStart + 100ms), 0u);
    EXPECT_EQ(pacer.ahead(kStart + 1s), 0u);
    pacer.handed(1152, kStart + 1s);
    pacer.discard(kStart + 1s);
    EXPECT_EQ(pacer.ahead(kStart + 1s), 0u);

    LinePacer unpaced;
    unpaced.handed(1 << 20, kStart);
    EXPECT_EQ(unpaced.ahead(kStart), 0u);
}

TEST(LinePacer, UnpacedLetsEverythingThroughAtOnce) {
    LinePacer pacer;
    pacer.set_rate(0);
    EXPECT_FALSE(pacer.paced());
    pacer.handed(1 << 20, kStart);
    EXPECT_EQ(pacer.allowance(kStart), SIZE_MAX);
    EXPECT_EQ(pacer.retry_ms(kStart), 0);
}

double seconds(std::chrono::milliseconds ms) {
    return std::chrono::duration<double>(ms).count();
}
// What an idle line takes at once, and what may stay ahead of it when the writer comes back.
size_t lead_bytes(double cps) {
    return static_cast<size_t>(
        std::max(cps * seconds(LinePacer::kLead), double(LinePacer::kMinLeadBytes)));
}
double low_bytes(double cps) {
    return std::max(cps * seconds(LinePacer::kLead), double(LinePacer::kMinLeadBytes)) *
           seconds(LinePacer::kLow) / seconds(LinePacer::kLead);
}

struct RateCase {
    const char* label;
    double cps;
};
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.label;
}

class LinePacerRates : public ::testing::TestWithParam<RateCase> {};

// A writer that hands over whatever it may, whenever it is told to try again, for ten seconds
// of line time: the line is never left without bytes, never has more than the lead of ours
// ahead of it, and the writer wakes once per (lead - low), not at every millisecond.
TEST_P(LinePacerRates, KeepsTheLineBusyWithinTheLeadAtFewWakeUps) {
    const double cps = GetParam().cps;
    const size_t lead = lead_bytes(cps);
    LinePacer pacer;
    pacer.set_rate(cps);
    ASSERT_TRUE(pacer.paced());
    EXPECT_EQ(pacer.allowance(kStart), lead);

    double handed = 0;
    int writes = 0;
    Clock::time_point now = kStart;
    const Clock::time_point end = kStart + 10s;
    while (now < end) {
        const double carried = std::chrono::duration<double>(now - kStart).count() * cps;
        // The writer is back before the line has sent everything it had.
        EXPECT_GE(handed, carried) << writes;
        const size_t may = pacer.allowance(now);
        if (may > 0) {
            pacer.handed(may, now);
            handed += static_cast<double>(may);
            ++writes;
        }
        EXPECT_LE(handed, carried + static_cast<double>(lead) + 1) << writes;
        const int retry = pacer.retry_ms(now);
        ASSERT_GE(retry, 1);
        now += std::chrono::milliseconds(retry);
    }
    // A write per (lead - low) of line time; the lead has a floor in bytes, so a slow line
    // gets fewer, larger writes.
    const double per_write_s = (static_cast<double>(lead) - low_bytes(cps)) / cps;
    EXPECT_LE(writes, 1.1 * 10 / per_write_s + 2);
    EXPECT_GE(writes, 0.9 * 10 / per_write_s - 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, LinePacerRates,
                         ::testing::Values(RateCase{"Rate300", 30}, RateCase{"Rate9600", 960},
                                           RateCase{"Rate115200", 11520},
                                           RateCase{"Rate3000000", 300000}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LinePacer, AWriterThatComesBackEarlyGetsNothingUntilTheLowMark) {
    const double cps = 11520;
    const size_t lead = lead_bytes(cps);
    LinePacer pacer;
    pacer.set_rate(cps);
    pacer.handed(pacer.allowance(kStart), kStart);
    EXPECT_EQ(pacer.allowance(kStart), 0u);
    const int retry = pacer.retry_ms(kStart);
    EXPECT_EQ(retry, std::ceil((lead - low_bytes(cps)) / cps * 1000));
    EXPECT_EQ(pacer.allowance(kStart + std::chrono::milliseconds(retry - 2)), 0u);
    const size_t later = pacer.allowance(kStart + std::chrono::milliseconds(retry));
    EXPECT_NEAR(static_cast<double>(later), lead - low_bytes(cps), cps / 1000 + 1);
}

// Time the line spent idle is not saved up: after it, one lead and no more.
TEST(LinePacer, AnIdleLineEarnsNoBurst) {
    LinePacer pacer;
    pacer.set_rate(11520);
    pacer.handed(100, kStart);
    EXPECT_EQ(pacer.allowance(kStart + 60s), lead_bytes(11520));
}

TEST(LinePacer, ADiscardAtTheFarEndEmptiesTheLead) {
    LinePacer pacer;
    pacer.set_rate(11520);
    pacer.handed(lead_bytes(11520), kStart);
    ASSERT_EQ(pacer.allowance(kStart + 1ms), 0u);
    pacer.discard(kStart + 1ms);
    EXPECT_EQ(pacer.allowance(kStart + 1ms), lead_bytes(11520));
    EXPECT_EQ(pacer.retry_ms(kStart + 1ms), 0);
}

// The rate can change under way (a server that reports a new one): the bytes already handed
// over keep the time they were given, the lead follows the new rate.
TEST(LinePacer, ANewRateAppliesFromNowOn) {
    LinePacer pacer;
    pacer.set_rate(11520);
    pacer.handed(lead_bytes(11520), kStart);
    pacer.set_rate(300000);
    EXPECT_EQ(pacer.allowance(kStart), 0u);  // a lead of the old rate still ahead
    EXPECT_EQ(pacer.allowance(kStart + LinePacer::kLead), lead_bytes(300000));
    const double ahead = lead_bytes(11520) / 11520.0 * 300000;
    EXPECT_EQ(pacer.retry_ms(kStart), std::ceil((ahead - low_bytes(300000)) / 300000 * 1000));
}

// When a device's engine writes again: once the pacer's time has come when the pacer held bytes
// back, but only on the output's own signal when the output was what stopped the write.
TEST(LinePacer, AWriteHeldBackByThePacerIsTriedAgainOnItsTimeAFullOutputIsNot) {
    struct Case {
        const char* what;
        size_t asked;
        size_t taken;  // of those allowed; SIZE_MAX: all of them
        bool full;     // the output reported itself full
        int retry_later;
    };
    for (const Case& c : {Case{"all allowed, all taken", 10, SIZE_MAX, false, -1},
                          Case{"held back by the pacer", 100000, SIZE_MAX, false, 0},
                          Case{"held back, then the output took fewer", 100000, 5, false, -1},
                          Case{"held back, then the output was full", 100000, 0, true, -1}}) {
        LinePacer pacer;
        pacer.set_rate(1000);  // a lead of 90 bytes
        const size_t allowed = pacer.allow(c.asked, kStart);
        EXPECT_EQ(allowed, std::min<size_t>(c.asked, 90)) << c.what;
        if (c.full) pacer.output_full();
        pacer.took(std::min(c.taken, allowed), allowed, kStart);
        // 90 bytes at 1000 cps: above the low mark for 70 ms, then the line wants more.
        if (std::min(c.taken, allowed) == 90) {
            EXPECT_GT(pacer.write_retry_ms(kStart), 0) << c.what;
        }
        EXPECT_EQ(pacer.write_retry_ms(kStart + 200ms), c.retry_later) << c.what;
    }
    LinePacer unpaced;
    EXPECT_EQ(unpaced.allow(1 << 20, kStart), size_t{1} << 20);
    unpaced.took(1 << 20, 1 << 20, kStart);
    EXPECT_EQ(unpaced.write_retry_ms(kStart), -1);
}

}  // namespace
}  // namespace orva
