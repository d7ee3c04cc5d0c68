// When the I/O thread looks again at output the device still holds short of the line: soon
// while it drains, less and less often while it does not, and the moment it has emptied.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "line/output_stall_detector.h"

namespace orva {
namespace {

struct Look {
    size_t queued;
    bool busy;
    int look_again_ms;
    bool emptied;
};

void run_looks(OutputStallDetector& detector, const std::vector<Look>& looks) {
    int n = 0;
    for (const Look& look : looks) {
        SCOPED_TRACE(testing::Message() << "look " << n++ << " of " << look.queued);
        EXPECT_EQ(detector.look(look.queued), look.emptied);
        EXPECT_EQ(detector.busy(), look.busy);
        EXPECT_EQ(detector.look_again_ms(), look.look_again_ms);
        EXPECT_EQ(detector.queued(), look.queued);
    }
}

TEST(OutputStallDetector, LooksSoonWhileTheQueueDrainsAndBacksOffWhileItStalls) {
    OutputStallDetector detector;
    run_looks(detector, {
                            {0, false, 20, false},  // nothing held, nothing moved
                            {900, true, 10, false},
                            {600, true, 10, false},
                            {600, true, 20, false},
                            {600, true, 40, false},
                            {600, true, 80, false},
                            {600, true, 160, false},
                            {600, true, 160, false},  // never longer than 160 ms
                            {599, true, 10, false},   // one byte out is a move
                            {0, false, 10, true},
                            {0, false, 20, false},  // emptied once, not at every look after
                        });
}

TEST(OutputStallDetector, AQueueThatStallsFromItsFirstLookBacksOffToo) {
    OutputStallDetector detector(300);  // what the port showed from an engine before
    run_looks(detector, {{300, true, 20, false}, {300, true, 40, false}, {0, false, 10, true}});
}

TEST(OutputStallDetector, ACountPastWhatThePortShowsIsHeldAtItsLargest) {
    if (sizeof(size_t) <= sizeof(uint32_t)) GTEST_SKIP() << "no count that large here";
    OutputStallDetector detector;
    detector.look(size_t{1} << 33);
    EXPECT_EQ(detector.queued(), UINT32_MAX);
    EXPECT_TRUE(detector.busy());
}

}  // namespace
}  // namespace orva
