#include "line_format.h"

#include <cctype>

namespace nullmodem {

std::string LineFormat::text() const {
    return std::string(1, parity) + std::to_string(data_bits) + std::to_string(stop_bits);
}

bool parse_format(const std::string& text, LineFormat& format) {
    if (text.size() != 3) return false;
    char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (std::string("NOEMS").find(parity) == std::string::npos) return false;
    if (text[1] < '5' || text[1] > '8') return false;
    if (text[2] != '1' && text[2] != '2') return false;
    format.parity = parity;
    format.data_bits = text[1] - '0';
    format.stop_bits = text[2] - '0';
    return true;
}

}  // namespace nullmodem
