#pragma once
// UTF-8 <-> UTF-16 for the wide Win32 calls. Each wchar_t holds one UTF-16 unit. Bytes that are
// not UTF-8 (names from a DOS code page) become U+FFFD on the way in, and lone surrogates on the
// way out become U+FFFD, so that no name is cut short.
#include <string>
#include <string_view>

namespace orva::win32 {

std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

}  // namespace orva::win32
