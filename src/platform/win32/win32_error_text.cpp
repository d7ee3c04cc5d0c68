#include "platform/win32/win32_error_text.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

namespace orva::win32 {

std::string system_error_text(uint32_t code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.' ||
                             wide.back() == L' '))
        wide.pop_back();
    std::string out = utf8_from_wide(wide);
    return out.empty() ? "error " + std::to_string(code) : out;
}

}  // namespace orva::win32
