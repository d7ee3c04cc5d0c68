#pragma once
// The cable's line rate and character format, e.g. 115200 and "N81".
#include <cstdint>
#include <string>

namespace nullmodem {

struct LineFormat {
    uint32_t rate = 115200;
    char parity = 'N';  // N, O, E, M or S
    int data_bits = 8;  // 5..8
    int stop_bits = 1;  // 1 or 2

    // One character on the wire: start bit, data bits, parity bit if any, stop bits.
    int bits_per_char() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits; }
    std::string text() const;  // "N81"
    bool operator==(const LineFormat&) const = default;
};

// Reads "N81", "E71", "O82"... (case-insensitive parity letter). False when malformed.
bool parse_format(const std::string& text, LineFormat& format);

}  // namespace nullmodem
