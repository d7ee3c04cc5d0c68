// The network device's send buffer from the server's measured pace, on a clock the test moves
// and the socket's unsent count as the test gives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/send_buffer_sizer.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Clock = SendBufferSizer::Clock;

const Clock::time_point kStart = Clock::time_point() + 1000s;
constexpr size_t kMin = SendBufferSizer::kMinSendBuffer;
constexpr size_t kMax = SendBufferSizer::kMaxSendBuffer;
constexpr size_t kChunk = SendBufferSizer::kMaxChunk;

// One stretch of writes, ended by end_window(). A 20 ms window whose socket took M bytes
// measures M / 20 ms, and the buffer for 5 ms of that is M / 4.
struct Window {
    uint64_t sent;                 // escaped bytes the socket took in it
    bool refused;                  // the socket was full at some point
    bool paced;                    // the pacer has a rate
    int unsent;                    // what the socket holds at its end
    std::chrono::milliseconds ms;  // its length
    std::optional<size_t> want;    // the buffer end_window() asks for
    bool looks;                    // whether it asked for the unsent count
    bool set_fails = false;        // the system refuses the size asked for
};

struct SizerCase {
    const char* label;
    std::vector<Window> windows;
    size_t buffer;  // at the end
    size_t chunk;
};
void PrintTo(const SizerCase& c, std::ostream* os) {
    *os << c.label;
}

class SendBufferSizerCases : public ::testing::TestWithParam<SizerCase> {};

TEST_P(SendBufferSizerCases, FollowsTheServersPace) {
    SendBufferSizer sizer(kStart);
    EXPECT_EQ(sizer.send_buffer(), kMin);
    EXPECT_EQ(sizer.chunk(), kMin);
    auto now = kStart;
    int n = 0;
    for (const Window& w : GetParam().windows) {
        SCOPED_TRACE(testing::Message() << "window " << n++);
        if (w.sent > 0) sizer.sent(w.sent);
        if (w.refused) sizer.refused();
        now += w.ms;
        int looks = 0;
        std::optional<size_t> target = sizer.end_window(now, w.paced, [&] {
            ++looks;
            return w.unsent;
        });
        EXPECT_EQ(target, w.want);
        EXPECT_EQ(looks, w.looks ? 1 : 0);
        if (target && !w.set_fails) sizer.applied(*target);
    }
    EXPECT_EQ(sizer.send_buffer(), GetParam().buffer);
    EXPECT_EQ(sizer.chunk(), GetParam().chunk);
}

constexpr bool kFull = true, kFree = false, kPaced = true, kUnpaced = false;
constexpr auto kNone = std::nullopt;
// Far more than the largest buffer asks for: 10 MB in 20 ms.
constexpr uint64_t kFlood = 10'000'000;

INSTANTIATE_TEST_SUITE_P(
    Table, SendBufferSizerCases,
    ::testing::Values(
        // A fast server: up one step a window, to the largest buffer and no further; the bytes
        // per send stop at the chunk's bound.
        SizerCase{"FastServerGrowsOneStepAWindowToTheBound",
                  {{kFlood, kFull, kUnpaced, 0, 20ms, 4096, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 8192, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 16384, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 32768, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 65536, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 131072, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, kMax, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, kNone, true}},
                  kMax,
                  kChunk},
        // A server that swallowed a burst and then takes little: down to its pace at once.
        SizerCase{"SlowWindowGoesDownAtOnce",
                  {{kFlood, kFull, kUnpaced, 0, 20ms, 4096, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 8192, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 16384, true},
                   {4000, kFull, kUnpaced, 0, 20ms, kMin, true}},
                  kMin,
                  kMin},
        // Between the two: 40 KB in 20 ms asks for 10 KB, the next step up of 16 KB.
        SizerCase{"SettlesOnTheStepAboveThePace",
                  {{40000, kFull, kUnpaced, 0, 20ms, 4096, true},
                   {40000, kFull, kUnpaced, 0, 20ms, 8192, true},
                   {40000, kFull, kUnpaced, 0, 20ms, 16384, true},
                   {40000, kFull, kUnpaced, 0, 20ms, kNone, true}},
                  16384,
                  16384},
        // What the socket still holds has not left: handed over is not taken.
        SizerCase{"UnsentBytesDoNotCountAsTaken",
                  {{kFlood, kFull, kUnpaced, 0, 20ms, 4096, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 8192, true},
                   {kFlood, kFull, kUnpaced, 9'995'000, 20ms, kMin, true}},
                  kMin,
                  kMin},
        // The pace is over the window's real length: 40 KB in 100 ms asks for 2 KB.
        SizerCase{"PaceIsOverTheWholeWindow",
                  {{kFlood, kFull, kUnpaced, 0, 20ms, 4096, true},
                   {40000, kFull, kUnpaced, 0, 100ms, kMin, true}},
                  kMin,
                  kMin},
        // A window shorter than 20 ms ends nothing and asks nothing; the refusal in it counts
        // when it has run.
        SizerCase{"ShortWindowWaits",
                  {{kFlood, kFull, kUnpaced, 0, 19ms, kNone, false},
                   {0, kFree, kUnpaced, 0, 1ms, 4096, true}},
                  4096,
                  4096},
        // Unpaced, a window whose socket never filled measures, and learns nothing: we were
        // the slower side. The next window counts from there.
        SizerCase{"WindowWithoutAFullSocketLearnsNothing",
                  {{kFlood, kFree, kUnpaced, 0, 20ms, kNone, true},
                   {4000, kFull, kUnpaced, 0, 20ms, kNone, true}},
                  kMin,
                  kMin},
        // A paced window learns nothing and does not look at the socket; the next counts from
        // what was handed over in it.
        SizerCase{"PacedWindowLearnsNothing",
                  {{kFlood, kFree, kPaced, 0, 20ms, kNone, false},
                   {4000, kFull, kPaced, 0, 20ms, kNone, true}},
                  kMin,
                  kMin},
        // A paced line whose socket filled all the same tells the server's pace.
        SizerCase{"PacedWindowWithAFullSocketLearns",
                  {{kFlood, kFull, kPaced, 0, 20ms, 4096, true}},
                  4096,
                  4096},
        // After a paced window, what was handed over may not have left: less than nothing
        // moved is nothing, and the buffer goes down.
        SizerCase{"WindowAfterAPacedOneCountsNoLessThanNothing",
                  {{kFlood, kFull, kUnpaced, 0, 20ms, 4096, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 8192, true},
                   {500'000, kFree, kPaced, 0, 20ms, kNone, false},
                   {0, kFull, kPaced, 400'000, 20ms, kMin, true}},
                  kMin,
                  kMin},
        // The system refused a size: the buffer stays, and the next step is from it.
        SizerCase{"RefusedSizeIsNotTaken",
                  {{kFlood, kFull, kUnpaced, 0, 20ms, 4096, true, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 4096, true},
                   {kFlood, kFull, kUnpaced, 0, 20ms, 8192, true}},
                  8192,
                  8192}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orva
