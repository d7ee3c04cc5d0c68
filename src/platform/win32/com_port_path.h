#pragma once
// COM device names on Windows. Only COM1 to COM9 open by their bare names; "\\.\COMn" opens any,
// so a bare COMn (any case) is given that prefix. Other paths are used as written.
#include <string>

namespace orva::win32 {

std::string com_device_path(const std::string& name);

}  // namespace orva::win32
