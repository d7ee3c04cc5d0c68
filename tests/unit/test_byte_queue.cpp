#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/byte_queue.h"

namespace orva {
namespace {

TEST(ByteQueue, KeepsOrderAcrossCompactionsAndPartialTakes) {
    // Writes and takes of random sizes, with the queue kept well inside its capacity, compared
    // with a plain byte-by-byte model.
    ByteQueue queue(64);
    std::vector<uint8_t> model;
    std::mt19937 rng(11);
    uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 2) {
            size_t want = 1 + rng() % 20;
            if (queue.size() + want > queue.capacity()) continue;
            auto room = queue.reserve(want);
            ASSERT_GE(room.size(), want) << "step " << step;
            for (size_t i = 0; i < want; ++i) model.push_back(room[i] = next++);
            queue.commit(want);
        } else {
            uint8_t out[32];
            size_t got = queue.take(out, rng() % sizeof out);
            ASSERT_LE(got, model.size());
            ASSERT_EQ(0, std::memcmp(out, model.data(), got)) << "step " << step;
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(got));
        }
        ASSERT_EQ(queue.size(), model.size());
    }
}

TEST(ByteQueue, ReserveOffersAllFreeRoomOnceCompactedAndTakeStopsAtTheData) {
    ByteQueue queue(10);
    queue.commit(queue.reserve(10).size());
    uint8_t out[16];
    ASSERT_EQ(queue.take(out, 7), 7u);
    // 3 bytes left at the back: asking for 5 moves them to the front.
    EXPECT_EQ(queue.reserve(5).size(), 7u);
    EXPECT_EQ(queue.take(out, sizeof out), 3u);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.take(out, sizeof out), 0u);
    EXPECT_EQ(queue.reserve(1).size(), 10u);
}

}  // namespace
}  // namespace orva
