// The rings between the program and the port's I/O thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "line/port_engine.h"

namespace orva {
namespace {

std::string pop_all(ByteRing& ring) {
    std::string got(ring.count(), '\0');
    got.resize(ring.pop(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    return got;
}

void fill(std::span<uint8_t> span, const std::string& bytes) {
    ASSERT_GE(span.size(), bytes.size());
    std::memcpy(span.data(), bytes.data(), bytes.size());
}

TEST(ByteRing, KeepsOrderAcrossTheWrap) {
    ByteRing ring;
    ring.resize(8);
    EXPECT_EQ(ring.push(reinterpret_cast<const uint8_t*>("abcdef"), 6), 6u);
    uint8_t two[2];
    ASSERT_EQ(ring.pop(two, 2), 2u);
    EXPECT_EQ(ring.push(reinterpret_cast<const uint8_t*>("ghijkl"), 6), 4u) << "only 4 fit";
    EXPECT_EQ(pop_all(ring), "cdefghij");
}

// The thread fills the free span without the lock while the program takes the last bytes out.
TEST(ByteRing, AFillUnderWayLandsAfterTheBytesTakenMeanwhile) {
    ByteRing ring;
    ring.resize(8);
    ring.push(reinterpret_cast<const uint8_t*>("abcd"), 4);
    auto span = ring.free_span();
    ring.keep_start(true);
    EXPECT_EQ(pop_all(ring), "abcd");
    fill(span, "efgh");
    ring.commit(4);
    ring.keep_start(false);
    EXPECT_EQ(pop_all(ring), "efgh");
}

TEST(ByteRing, AnEmptiedRingOffersItsWholeSizeInOneSpan) {
    ByteRing ring;
    ring.resize(8);
    ring.push(reinterpret_cast<const uint8_t*>("abcde"), 5);
    EXPECT_EQ(pop_all(ring), "abcde");
    auto span = ring.free_span();
    EXPECT_EQ(span.size(), 8u);
    fill(span, "12345678");
    ring.commit(8);
    EXPECT_EQ(pop_all(ring), "12345678");
}

}  // namespace
}  // namespace orva
