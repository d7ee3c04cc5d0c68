// The network device's watch for a server that takes none of our bytes, on a clock the test
// moves and the socket's unsent count as the test gives it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/send_stall_watch.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Clock = SendStallWatch::Clock;
using Kind = SendStallWatch::Step::Kind;

const Clock::time_point kStart = Clock::time_point() + 1000s;
constexpr std::chrono::milliseconds kLimit = 60s;

enum class Op { kSent, kRefused, kCheck };

struct Event {
    Op op;
    std::chrono::milliseconds at;  // after kStart
    int unsent;                    // what the socket holds (not used by kSent)
    Kind kind;                     // what the device is told to do
    std::chrono::milliseconds after = 0ms;
    bool blocked;  // whether bytes wait for the server afterwards
};

struct StallCase {
    const char* label;
    std::vector<Event> events;
};
void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.label;
}

class SendStallWatchCases : public ::testing::TestWithParam<StallCase> {};

TEST_P(SendStallWatchCases, TellsTheDeviceWhatToDo) {
    SendStallWatch watch(kLimit);
    EXPECT_FALSE(watch.blocked());
    int n = 0;
    for (const Event& e : GetParam().events) {
        SCOPED_TRACE(testing::Message() << "event " << n++ << " at " << e.at.count() << " ms");
        SendStallWatch::Step step;
        switch (e.op) {
            case Op::kSent:
                step = watch.sent();
                break;
            case Op::kRefused:
                step = watch.refused(kStart + e.at, e.unsent);
                break;
            case Op::kCheck:
                step = watch.check(kStart + e.at, e.unsent);
                break;
        }
        EXPECT_EQ(step.kind, e.kind);
        if (e.kind == Kind::kArm) {
            EXPECT_EQ(step.after, Clock::duration(e.after));
        }
        EXPECT_EQ(watch.blocked(), e.blocked);
    }
}

constexpr Op S = Op::kSent, R = Op::kRefused, C = Op::kCheck;
constexpr Kind None = Kind::kNothing, Arm = Kind::kArm, Disarm = Kind::kDisarm, Lost = Kind::kLost;

INSTANTIATE_TEST_SUITE_P(
    Table, SendStallWatchCases,
    ::testing::Values(
        // Nothing waits: a send or a look changes nothing, and no timer runs.
        StallCase{"IdleSocketNeedsNoTimer",
                  {{S, 0ms, 0, None, 0ms, false}, {C, 120s, 5000, None, 0ms, false}}},
        // A socket that stays full for the whole limit: the timer is re-armed for what is
        // left at each early look, and the server is gone once the limit has passed.
        StallCase{"ServerThatTakesNothingIsLostAtTheLimit",
                  {{R, 0ms, 1000, Arm, kLimit, true},
                   {C, 10s, 1000, Arm, 50s, true},
                   {C, 59999ms, 1000, Arm, 1ms, true},
                   {C, 60s, 1000, Lost, 0ms, true}}},
        // A server that takes a little is slow, not gone: each fall of the unsent count
        // starts the limit again from that moment.
        StallCase{"ServerThatTakesALittleResetsTheStallTime",
                  {{R, 0ms, 1000, Arm, kLimit, true},
                   {C, 50s, 999, Arm, kLimit, true},
                   {C, 100s, 999, Arm, 10s, true},
                   {C, 105s, 400, Arm, kLimit, true},
                   {C, 164s, 400, Arm, 1s, true},
                   {C, 165s, 400, Lost, 0ms, true}}},
        // More in the socket than at the start is no sign of life.
        StallCase{"AGrowingCountIsNotProgress",
                  {{R, 0ms, 100, Arm, kLimit, true},
                   {C, 30s, 500, Arm, 30s, true},
                   {C, 40s, 400, Arm, 20s, true},
                   {C, 60s, 400, Lost, 0ms, true}}},
        // A second refusal while the wait runs keeps its start and its count.
        StallCase{"ARefusalDuringTheWaitKeepsItsStart",
                  {{R, 0ms, 1000, Arm, kLimit, true},
                   {R, 50s, 10, None, 0ms, true},
                   {C, 55s, 10, Arm, kLimit, true},
                   {R, 70s, 10, None, 0ms, true},
                   {C, 115s, 10, Lost, 0ms, true}}},
        // A send the socket takes ends the wait; the next refusal starts a new one.
        StallCase{"ASendEndsTheWait",
                  {{R, 0ms, 1000, Arm, kLimit, true},
                   {S, 59s, 0, Disarm, 0ms, false},
                   {C, 61s, 1000, None, 0ms, false},
                   {S, 62s, 0, None, 0ms, false},
                   {R, 100s, 2000, Arm, kLimit, true},
                   {C, 159s, 2000, Arm, 1s, true},
                   {C, 160s, 2000, Lost, 0ms, true}}}),
    [](const auto& info) { return std::string(info.param.label); });

// The limit is the one the device was given (the tests of the device use a short one).
TEST(SendStallWatch, GoesByItsOwnLimit) {
    SendStallWatch watch(250ms);
    EXPECT_EQ(watch.refused(kStart, 64).after, Clock::duration(250ms));
    SendStallWatch::Step early = watch.check(kStart + 100ms, 64);
    EXPECT_EQ(early.kind, Kind::kArm);
    EXPECT_EQ(early.after, Clock::duration(150ms));
    EXPECT_EQ(watch.check(kStart + 250ms, 64).kind, Kind::kLost);
}

}  // namespace
}  // namespace orva
