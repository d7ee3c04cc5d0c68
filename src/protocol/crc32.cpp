#include "protocol/crc32.h"

#include <array>
#include <cstdio>

namespace orva {
namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t entry = n;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry & 1u) ? (entry >> 1) ^ kReflectedPolynomial : entry >> 1;
        table[n] = entry;
    }
    return table;
}

// Built by the compiler: the table is constant data, never computed at start-up.
constexpr std::array<uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x77073096u);
static_assert(kTable[255] == 0x2D02EF8Du);

// Slicing by 16: kSlices[k][n] is the register after byte n followed by k zero bytes, so that
// sixteen independent look-ups replace sixteen dependent steps. Slice 0 is the table above.
constexpr size_t kSliceCount = 16;
using SliceTables = std::array<std::array<uint32_t, 256>, kSliceCount>;

constexpr SliceTables make_slices() {
    SliceTables slices{};
    slices[0] = kTable;
    for (size_t k = 1; k < kSliceCount; ++k)
        for (size_t n = 0; n < 256; ++n) {
            const uint32_t previous = slices[k - 1][n];
            slices[k][n] = (previous >> 8) ^ kTable[previous & 0xFFu];
        }
    return slices;
}

constexpr SliceTables kSlices = make_slices();
static_assert(kSlices[0][255] == kTable[255]);
// One zero byte after 0x80 is the same as the byte-wise step.
static_assert(kSlices[1][0x80] == ((kTable[0x80] >> 8) ^ kTable[kTable[0x80] & 0xFFu]));

// Little-endian assembly from single bytes: no alignment or host byte order assumed, and the
// compiler turns it into one load where the host allows.
inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t bytewise(const uint8_t* buffer, size_t length, uint32_t crc) {
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kTable[(crc ^ buffer[i]) & 0xFFu];
    return crc;
}

}  // namespace

uint32_t crc32_update_byte(uint8_t byte, uint32_t crc) {
    return (crc >> 8) ^ kTable[(crc ^ byte) & 0xFFu];
}

uint32_t crc32_continue(const uint8_t* buffer, size_t length, uint32_t crc) {
    const auto& t = kSlices;
    while (length >= kSliceCount) {
        const uint32_t w0 = load_le32(buffer) ^ crc;
        const uint32_t w1 = load_le32(buffer + 4);
        const uint32_t w2 = load_le32(buffer + 8);
        const uint32_t w3 = load_le32(buffer + 12);
        // The first byte has the most bytes after it, so it takes the highest slice.
        crc = t[15][w0 & 0xFFu] ^ t[14][(w0 >> 8) & 0xFFu] ^ t[13][(w0 >> 16) & 0xFFu] ^
              t[12][w0 >> 24] ^ t[11][w1 & 0xFFu] ^ t[10][(w1 >> 8) & 0xFFu] ^
              t[9][(w1 >> 16) & 0xFFu] ^ t[8][w1 >> 24] ^ t[7][w2 & 0xFFu] ^
              t[6][(w2 >> 8) & 0xFFu] ^ t[5][(w2 >> 16) & 0xFFu] ^ t[4][w2 >> 24] ^
              t[3][w3 & 0xFFu] ^ t[2][(w3 >> 8) & 0xFFu] ^ t[1][(w3 >> 16) & 0xFFu] ^
              t[0][w3 >> 24];
        buffer += kSliceCount;
        length -= kSliceCount;
    }
    return bytewise(buffer, length, crc);
}

uint32_t crc32_block(const uint8_t* buffer, size_t length) {
    return crc32_continue(buffer, length, kCrcPreset);
}

std::string crc_text(uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(crc));
    return text;
}

}  // namespace orva
