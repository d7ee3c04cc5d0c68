#pragma once
// The header checksum: the reflected CRC-32 table (0xEDB88320), preset all ones, no final
// inversion.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orva {

constexpr uint32_t kCrcPreset = 0xFFFFFFFFu;

uint32_t crc32_update_byte(uint8_t byte, uint32_t crc);
uint32_t crc32_block(const uint8_t* buffer, size_t length);
uint32_t crc32_continue(const uint8_t* buffer, size_t length, uint32_t crc);
// Eight upper-case hexadecimal digits, as "%08lX" prints the register.
std::string crc_text(uint32_t crc);

}  // namespace orva
