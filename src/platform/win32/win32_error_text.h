#pragma once
// The system's text for a Win32 or Winsock error number, without its final full stop.
#include <cstdint>
#include <string>

namespace orva::win32 {

std::string system_error_text(uint32_t code);

}  // namespace orva::win32
