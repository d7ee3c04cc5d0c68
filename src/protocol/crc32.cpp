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

}  // namespace

uint32_t crc32_update_byte(uint8_t byte, uint32_t crc) {
    return (crc >> 8) ^ kTable[(crc ^ byte) & 0xFFu];
}

uint32_t crc32_continue(const uint8_t* buffer, size_t length, uint32_t crc) {
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kTable[(crc ^ buffer[i]) & 0xFFu];
    return crc;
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
