#include "platform/win32/reserved_names.h"

#include <array>

#include "platform/ascii_case.h"

namespace orva::win32 {
namespace {

bool equal_upper(std::string_view a, std::string_view upper) {
    if (a.size() != upper.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper_ascii(a[i]) != upper[i]) return false;
    return true;
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
    // The device name is what comes before the first dot; blanks before it do not help either
    // ("NUL .TXT" is still NUL).
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (auto device : kPlain)
        if (equal_upper(base, device)) return true;
    if (base.size() == 4 && base[3] >= '1' && base[3] <= '9')
        return equal_upper(base.substr(0, 3), "COM") || equal_upper(base.substr(0, 3), "LPT");
    return false;
}

bool is_unsafe_file_name(std::string_view name) {
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return true;
    return is_reserved_device_name(name);
}

}  // namespace orva::win32
