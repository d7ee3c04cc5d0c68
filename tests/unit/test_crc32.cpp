#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/crc32.h"

namespace orva {
namespace {

const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

struct CheckValue {
    const char* input;
    uint32_t crc;
    const char* text;
};

const CheckValue kCheckValues[] = {
    {"", 0xFFFFFFFFu, "FFFFFFFF"},
    {"abc", 0xCADBBE3Du, "CADBBE3D"},
    {"123456789", 0x340BC6D9u, "340BC6D9"},  // not the common, inverted value
    // One byte, so that a table entry wrong in a single place shows.
    {"a", 0x174841BCu, "174841BC"},
};

TEST(Crc32, BlockGivesTheCheckValues) {
    for (const auto& c : kCheckValues) {
        const std::string input = c.input;
        const uint32_t crc = crc32_block(bytes_of(input), input.size());
        EXPECT_EQ(crc, c.crc) << '"' << c.input << '"';
        EXPECT_EQ(crc_text(crc), c.text) << '"' << c.input << '"';
    }
}

TEST(Crc32, LengthZeroLeavesTheRegisterAlone) {
    EXPECT_EQ(crc32_block(nullptr, 0), kCrcPreset);
    EXPECT_EQ(crc32_continue(nullptr, 0, 0x12345678u), 0x12345678u);
}

// Random data and every split point, including the ends.
TEST(Crc32, ContinueOverPiecesEqualsBlockOverTheWhole) {
    std::mt19937 random(7);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    const uint32_t whole = crc32_block(data.data(), data.size());
    for (size_t split = 0; split <= data.size(); ++split) {
        const uint32_t first = crc32_block(data.data(), split);
        ASSERT_EQ(crc32_continue(data.data() + split, data.size() - split, first), whole)
            << "split at " << split;
    }
}

TEST(Crc32, ByteStepsEqualBlock) {
    std::vector<uint8_t> data(256 * 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    uint32_t crc = kCrcPreset;
    for (uint8_t b : data) crc = crc32_update_byte(b, crc);
    EXPECT_EQ(crc, crc32_block(data.data(), data.size()));
}

TEST(Crc32, ByteStepFromZeroRegisterIsTheTableEntry) {
    // From a zero register one step leaves exactly table[byte]: entries 1 and 255 of the standard
    // table.
    EXPECT_EQ(crc32_update_byte(1, 0), 0x77073096u);
    EXPECT_EQ(crc32_update_byte(255, 0), 0x2D02EF8Du);
    EXPECT_EQ(crc32_update_byte(0, 0), 0u);
}

struct TextCase {
    uint32_t crc;
    const char* text;
};

TEST(CrcText, AlwaysEightUpperCaseDigits) {
    const TextCase cases[] = {
        {0x0000ABCDu, "0000ABCD"}, {0u, "00000000"},          {0xFFFFFFFFu, "FFFFFFFF"},
        {0xABCDEF01u, "ABCDEF01"}, {0x00000001u, "00000001"}, {0x10000000u, "10000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(crc_text(c.crc), c.text);
}

}  // namespace
}  // namespace orva
