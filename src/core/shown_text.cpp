#include "core/shown_text.h"

#include <cstdint>

namespace orva {

namespace {

bool is_control(uint8_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        if (!is_control(c)) {
            shown += ch;
            continue;
        }
        shown += "\\x";
        shown += kHex[c >> 4];
        shown += kHex[c & 0x0F];
    }
    return shown;
}

}  // namespace orva
