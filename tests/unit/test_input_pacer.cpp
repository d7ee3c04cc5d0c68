// How the I/O thread paces its reads while the program waits for a whole block: a mark the
// device holds, a mark kept on a timer, and a line that outruns its rate. Time is given to the
// pacer, so these run on made-up instants.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "line/input_pacer.h"

namespace orva {
namespace {

using std::chrono::milliseconds;
using Time = EngineClock::time_point;

const Time t0 = Time{} + std::chrono::hours(1);

Time at(int ms) {
    return t0 + milliseconds(ms);
}

// A device that answers the pacer's two questions as a test says, and keeps what it was asked.
class MarkDevice : public LineDevice {
  public:
    bool honours_mark = true;
    // input_batch_ms(bytes); -1 where the device holds its marks itself.
    std::function<int(size_t)> batch_ms = [](size_t) { return -1; };
    std::vector<size_t> marks_set;
    mutable std::vector<size_t> batches_asked;

    bool set_input_low_water(size_t bytes) override {
        marks_set.push_back(bytes);
        return honours_mark;
    }
    int input_batch_ms(size_t bytes) const override {
        batches_asked.push_back(bytes);
        return batch_ms(bytes);
    }

    int read_fd() const override { return -1; }
    LineInput read(uint8_t*, size_t) override { return {}; }
    ssize_t write(const uint8_t*, size_t n) override { return static_cast<ssize_t>(n); }
    ModemLines modem_status() override {
        return ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
    }
    void set_rts(bool) override {}
    void set_dtr(bool) override {}
    void set_break(bool) override {}
    void flush_input() override {}
    void flush_output() override {}
    void drain(int) override {}
    std::string line_params() override { return "115200N81"; }
};

IoReady timed_out() {
    IoReady ready;
    ready.timed_out = true;
    return ready;
}

IoReady readable() {
    IoReady ready;
    ready.readable = true;
    return ready;
}

TEST(InputPacer, AMarkTheDeviceHoldsIsSetOnceAndLookedBelowOnTheDevicesTimer) {
    MarkDevice device;
    InputPacer pacer(200);  // the RFC 2217 device's look
    pacer.plan(device, true, false, 300, t0);
    EXPECT_EQ(device.marks_set, (std::vector<size_t>{300}));
    EXPECT_TRUE(pacer.holds_mark());
    EXPECT_TRUE(pacer.watches_input());
    EXPECT_EQ(pacer.timeout_ms(t0), 200);
    // A time-out below the mark is a look at what may wait there (a tail, a break).
    EXPECT_TRUE(pacer.after_wait(true, timed_out(), at(200)).readable);

    pacer.plan(device, true, false, 300, at(200));
    EXPECT_EQ(device.marks_set.size(), 1u) << "an unchanged mark is not set again";
    pacer.plan(device, true, false, 1, at(210));
    EXPECT_EQ(device.marks_set, (std::vector<size_t>{300, 1}));
    EXPECT_FALSE(pacer.holds_mark());
    EXPECT_EQ(pacer.timeout_ms(at(210)), -1) << "every byte shows: nothing to look for";
    EXPECT_FALSE(pacer.after_wait(true, timed_out(), at(260)).readable);
}

TEST(InputPacer, LooksBelowAMarkWithinOneTickUnlessTheDeviceAsks) {
    MarkDevice device;
    InputPacer pacer(-1);
    pacer.plan(device, true, false, 64, t0);
    EXPECT_EQ(pacer.timeout_ms(t0), 50);
}

TEST(InputPacer, AMarkTheDeviceRefusesHidesNothing) {
    MarkDevice device;
    device.honours_mark = false;
    InputPacer pacer(-1);
    pacer.plan(device, true, false, 300, t0);
    EXPECT_EQ(device.marks_set, (std::vector<size_t>{300}));
    EXPECT_FALSE(pacer.holds_mark());
    EXPECT_EQ(pacer.timeout_ms(t0), -1);
    EXPECT_FALSE(pacer.after_wait(true, timed_out(), at(50)).readable);
    EXPECT_TRUE(pacer.after_wait(true, readable(), at(50)).readable);
}

// Held input (RTS low) or a device that is gone takes the mark back to every byte; a gone
// device is not asked.
TEST(InputPacer, NoReadOrAGoneDeviceDropsTheMark) {
    struct Case {
        const char* name;
        bool reading;
        bool gone;
        std::vector<size_t> marks_after;
    };
    const Case cases[] = {
        {"not reading", false, false, {300, 1}},
        {"gone", true, true, {300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkDevice device;
        InputPacer pacer(-1);
        pacer.plan(device, true, false, 300, t0);
        pacer.plan(device, c.reading, c.gone, 300, at(10));
        EXPECT_EQ(device.marks_set, c.marks_after);
        EXPECT_EQ(pacer.device_mark(), 1u);
        EXPECT_FALSE(pacer.holds_mark());
    }
}

// What the wait reported, and whether the thread reads the device after it.
TEST(InputPacer, ReadsWhenTheDeviceShowsInputOrALookBelowTheMarkIsDue) {
    struct Case {
        const char* name;
        bool reading;
        bool mark_held;
        IoReady ready;
        bool reads;
    };
    const Case cases[] = {
        {"input shown", true, false, readable(), true},
        {"input shown, not reading", false, false, readable(), false},
        {"time-out, no mark", true, false, timed_out(), false},
        {"time-out below a mark", true, true, timed_out(), true},
        {"time-out below a mark, not reading", false, true, timed_out(), false},
        {"woken below a mark", true, true, IoReady{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkDevice device;
        InputPacer pacer(-1);
        pacer.plan(device, true, false, c.mark_held ? 300 : 1, t0);
        ASSERT_EQ(pacer.holds_mark(), c.mark_held);
        EXPECT_EQ(pacer.after_wait(c.reading, c.ready, at(50)).readable, c.reads);
    }
}

TEST(InputPacer, ATimedReadIsPlannedOnceAndDueAtTheLinesPace) {
    MarkDevice device;
    device.batch_ms = [](size_t bytes) { return bytes > 255 ? 30 : -1; };
    InputPacer pacer(-1);
    pacer.plan(device, true, false, 4000, t0);
    EXPECT_EQ(device.batches_asked, (std::vector<size_t>{1024})) << "a batch is capped";
    EXPECT_TRUE(device.marks_set.empty()) << "the device's own mark stays at every byte";
    EXPECT_FALSE(pacer.watches_input());
    EXPECT_TRUE(pacer.holds_mark());
    EXPECT_EQ(pacer.timeout_ms(t0), 30);

    // A pass before it is due (a command, output) neither reads nor moves the plan.
    EXPECT_FALSE(pacer.after_wait(true, IoReady{}, at(20)).readable);
    pacer.plan(device, true, false, 4000, at(20));
    EXPECT_EQ(pacer.timeout_ms(at(20)), 10);

    const InputPacer::Read due = pacer.after_wait(true, IoReady{}, at(30));
    EXPECT_TRUE(due.readable);
    EXPECT_TRUE(due.timed);
    EXPECT_TRUE(pacer.watches_input());
    EXPECT_FALSE(pacer.holds_mark());
    EXPECT_EQ(pacer.timeout_ms(at(30)), -1);
}

// However long the batch would take, its first look comes within one tick, and never at once.
TEST(InputPacer, ATimedReadLooksWithinOneTick) {
    const struct {
        int batch_ms;
        int first_look_ms;
    } cases[] = {{0, 1}, {1, 1}, {30, 30}, {50, 50}, {51, 50}, {900, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batch_ms);
        MarkDevice device;
        device.batch_ms = [&](size_t) { return c.batch_ms; };
        InputPacer pacer(-1);
        pacer.plan(device, true, false, 2000, t0);
        EXPECT_EQ(pacer.timeout_ms(t0), c.first_look_ms);
        EXPECT_FALSE(pacer.after_wait(true, IoReady{}, at(c.first_look_ms - 1)).timed);
        EXPECT_TRUE(pacer.after_wait(true, IoReady{}, at(c.first_look_ms)).timed);
    }
}

// Timed reads that bring far more than the rate says: a catch-up burst or two is forgiven, three
// in a row make the line one that is watched as any other, for good.
TEST(InputPacer, ALineThatOutrunsItsRateAtEveryLookIsWatchedForEveryByte) {
    struct Case {
        const char* name;
        std::vector<uint64_t> brought;  // at each timed read, 30 ms after it was planned
        bool outruns;
    };
    // 1024 bytes in 100 ms is about 10 a millisecond: 30 ms of it, doubled, and 64, is 678.
    const Case cases[] = {
        {"at the rate", {300, 300, 300, 300}, false},
        {"just inside the bound", {678, 678, 678}, false},
        {"two bursts", {5000, 5000, 300, 5000, 5000}, false},
        {"three bursts", {5000, 5000, 5000}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkDevice device;
        device.batch_ms = [](size_t bytes) { return bytes >= 1024 ? 100 : -1; };
        InputPacer pacer(-1);
        int now = 0;
        for (uint64_t brought : c.brought) {
            pacer.plan(device, true, false, 2000, at(now));
            ASSERT_TRUE(pacer.after_wait(true, IoReady{}, at(now + 50)).timed);
            pacer.after_timed_read(brought, at(now + 30));
            now += 50;
        }
        EXPECT_EQ(pacer.line_outruns_rate(), c.outruns);
        device.batches_asked.clear();
        pacer.plan(device, true, false, 2000, at(now));
        EXPECT_EQ(pacer.watches_input(), c.outruns);
        EXPECT_EQ(device.batches_asked, (std::vector<size_t>{c.outruns ? 1u : 1024u}));
    }
}

// A thread the system kept from running finds more waiting: that is measured against the time
// the bytes had, and says nothing of the line.
TEST(InputPacer, ALateTimedReadIsJudgedByTheTimeTheBytesHad) {
    MarkDevice device;
    device.batch_ms = [](size_t) { return 100; };
    InputPacer pacer(-1);
    for (int look = 0; look < 3; ++look) {
        const int start = look * 600;
        pacer.plan(device, true, false, 2000, at(start));
        ASSERT_TRUE(pacer.after_wait(true, IoReady{}, at(start + 500)).timed);
        pacer.after_timed_read(5000, at(start + 500));
    }
    EXPECT_FALSE(pacer.line_outruns_rate());
}

}  // namespace
}  // namespace orva
