#pragma once
// DOS names on the line are in code page 437: ASCII below 0x80, its own characters from 0x80 to
// 0xFF. Names on disk are UTF-8 (UTF-16 on Windows, through the same UTF-8 in between).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orva {

// A DOS name's bytes as UTF-8; every byte has a character, so nothing is refused.
std::string utf8_from_cp437(std::string_view dos);

// Why a UTF-8 name has no CP437 form: the first character that code page lacks (its UTF-8 text
// and code point), or, when `not_utf8`, the first byte that is no well-formed UTF-8.
struct Cp437Refusal {
    bool not_utf8 = false;
    std::string character;
    char32_t code_point = 0;
    uint8_t byte = 0;
};

// A UTF-8 name as CP437 bytes: ASCII unchanged, other characters by the code page; nullopt, with
// `why` filled when given, where the code page cannot carry the name.
std::optional<std::string> cp437_from_utf8(std::string_view utf8, Cp437Refusal* why = nullptr);

}  // namespace orva
