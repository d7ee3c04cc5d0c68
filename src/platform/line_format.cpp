#include "platform/line_format.h"

namespace orva {

std::string line_format_text(const LineFormat& format) {
    static constexpr char kParityLetters[] = "NOEMS?";
    static constexpr const char* kStopTexts[] = {"1", "1.5", "2", "?"};
    std::string text = std::to_string(format.rate);
    text += kParityLetters[static_cast<int>(format.parity)];
    text += std::to_string(format.data_bits);
    text += kStopTexts[static_cast<int>(format.stop_bits)];
    return text;
}

}  // namespace orva
