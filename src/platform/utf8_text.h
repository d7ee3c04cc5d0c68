#pragma once
// UTF-8 taken apart and put together one code point at a time, for names that meet another
// character set (the DOS code page on the line, a terminal).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orva {

// The code point that starts at text[i], and i moved past it; nullopt, with i unchanged, when
// the bytes there are no well-formed UTF-8 (a stray or cut sequence, an overlong form, a
// surrogate, beyond U+10FFFF).
std::optional<char32_t> next_utf8(std::string_view text, size_t& i);
void append_utf8(std::string& out, char32_t code_point);

}  // namespace orva
