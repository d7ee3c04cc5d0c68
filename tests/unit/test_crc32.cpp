#include <gtest/gtest.h>

#include <algorithm>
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

// The byte-wise form, one table step per byte: what every faster form must reproduce exactly.
uint32_t bytewise_crc(const uint8_t* buffer, size_t length, uint32_t crc) {
    for (size_t i = 0; i < length; ++i) crc = crc32_update_byte(buffer[i], crc);
    return crc;
}

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> data(count);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    return data;
}

// Lengths around the word and block steps of a sliced loop, and a full 15000-byte data block.
TEST(Crc32, BlockEqualsTheByteWiseFormOnRandomData) {
    const size_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 255, 4096, 4099, 15000, 65537};
    uint32_t seed = 1;
    for (size_t length : lengths) {
        const auto data = random_bytes(length, seed++);
        EXPECT_EQ(crc32_block(data.data(), length), bytewise_crc(data.data(), length, kCrcPreset))
            << "length " << length;
    }
}

// Random bytes, and a ramp in which every position has its own value, so that a slice table
// applied to the wrong byte position cannot pass by chance.
TEST(Crc32, EveryLengthUpTo64AtEveryAlignment) {
    const auto data = random_bytes(64 + 16, 99);
    std::vector<uint8_t> ramp(64 + 16);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(0x11 * i + 1);
    const std::vector<uint8_t>* sources[] = {&data, &ramp};
    for (const auto* source : sources)
        for (size_t alignment = 0; alignment < 16; ++alignment)
            for (size_t length = 0; length <= 64; ++length) {
                const uint8_t* start = source->data() + alignment;
                ASSERT_EQ(crc32_block(start, length), bytewise_crc(start, length, kCrcPreset))
                    << "alignment " << alignment << ", length " << length;
                // From a register that is not the preset, as a continued block starts.
                ASSERT_EQ(crc32_continue(start, length, 0x9E3779B9u),
                          bytewise_crc(start, length, 0x9E3779B9u))
                    << "continued, alignment " << alignment << ", length " << length;
            }
}

// Past 64 bytes the register is folded 64 bytes at a time where the processor can, and the
// last bytes short of 16 go the table's way: every length across several folds and their
// tails, at every alignment.
TEST(Crc32, EveryLengthFrom64To320AtEveryAlignment) {
    const auto data = random_bytes(320 + 16, 5);
    for (size_t alignment = 0; alignment < 16; ++alignment)
        for (size_t length = 64; length <= 320; ++length) {
            const uint8_t* start = data.data() + alignment;
            ASSERT_EQ(crc32_continue(start, length, 0x9E3779B9u),
                      bytewise_crc(start, length, 0x9E3779B9u))
                << "alignment " << alignment << ", length " << length;
        }
}

// A block cut into pieces of random sizes, some shorter and some longer than a slice step,
// gives the same register as one call, as byte steps, and as the byte-wise form.
TEST(Crc32, ContinueOverRandomPiecesEqualsUpdateByteByByte) {
    const auto data = random_bytes(20000, 5);
    uint32_t steps = kCrcPreset;
    for (uint8_t b : data) steps = crc32_update_byte(b, steps);
    ASSERT_EQ(crc32_block(data.data(), data.size()), steps);
    std::mt19937 random(11);
    for (int trial = 0; trial < 20; ++trial) {
        uint32_t pieces = kCrcPreset;
        size_t at = 0;
        while (at < data.size()) {
            const size_t piece = std::min<size_t>(random() % 70, data.size() - at);
            pieces = crc32_continue(data.data() + at, piece, pieces);
            at += piece;
        }
        ASSERT_EQ(pieces, steps) << "trial " << trial;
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
