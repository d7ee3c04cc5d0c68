#include "platform/port_name.h"

#include <cerrno>
#include <cstdlib>

namespace orva {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool parse_rate(const std::string& text, uint32_t& rate) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno || value == 0 || value > 0xFFFFFFFFull) return false;
    rate = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool parse_port_name(const std::string& name, PortName& out, std::string& error) {
    out = PortName{};
    size_t question = name.find('?');
    std::string base = name.substr(0, question);
    if (starts_with(base, "rfc2217://")) {
        out.kind = PortKind::Rfc2217;
        out.target = base.substr(10);
    } else if (starts_with(base, "tcp://")) {
        out.kind = PortKind::Tcp;
        out.target = base.substr(6);
    } else {
        if (base == "-") out.kind = PortKind::Standard;
        out.target = base;
    }
    if (out.target.empty()) {
        error = "port name \"" + name + "\" names no device";
        return false;
    }
    if (question == std::string::npos) return true;
    std::string options = name.substr(question + 1);
    size_t start = 0;
    while (start <= options.size()) {
        size_t end = options.find('&', start);
        if (end == std::string::npos) end = options.size();
        std::string option = options.substr(start, end - start);
        if (option == "local") {
            out.options.local = true;
        } else if (option == "unpaced") {
            if (out.kind == PortKind::DevicePath || out.kind == PortKind::Standard) {
                error = name + ": option \"unpaced\" applies to rfc2217:// and tcp:// ports only";
                return false;
            }
            out.options.unpaced = true;
        } else if (starts_with(option, "rate=")) {
            uint32_t rate;
            if (out.kind != PortKind::Tcp && out.kind != PortKind::Standard) {
                error = name + ": option \"" + option + "\" applies to tcp:// and - only";
                return false;
            }
            if (!parse_rate(option.substr(5), rate)) {
                error =
                    name + ": option \"" + option + "\" needs a rate in bit/s, such as rate=115200";
                return false;
            }
            out.options.rate = rate;
        } else {
            error = name + ": unknown option \"" + option +
                    "\" (known: local, unpaced, rate=N for tcp:// and -)";
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace orva
