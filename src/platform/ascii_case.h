#pragma once
// DOS names are upper-cased in ASCII only: bytes beyond it are characters of the code page,
// which keep their case.
#include <string>

namespace orva {

inline char upper_ascii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string upper_ascii(std::string text) {
    for (char& c : text) c = upper_ascii(c);
    return text;
}

}  // namespace orva
