#pragma once
// The line's rate and character format as the program shows it, e.g. "115200N81", "2400E71" or
// "9600N81.5": rate, parity letter, data bits, stop bits. Every device spells it here.
#include <cstdint>
#include <string>

namespace orva {

// `unknown`: a device reported a code that no UART has; it shows as '?'.
enum class Parity : uint8_t { none, odd, even, mark, space, unknown };
enum class StopBits : uint8_t { one, one_and_half, two, unknown };

struct LineFormat {
    unsigned long rate = 0;
    Parity parity = Parity::none;
    int data_bits = 8;
    StopBits stop_bits = StopBits::one;
};

// A line with no format of its own (a socket, a pipe) shows its rate with the defaults: "N81".
std::string line_format_text(const LineFormat& format);

}  // namespace orva
