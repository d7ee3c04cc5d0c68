#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace nullmodem {
namespace {

bool parse_u64(const std::string& text, uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

bool parse_seconds(const std::string& text, double& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < 0) return false;
    value = v;
    return true;
}

bool parse_end_kind(const std::string& text, EndSpec& spec) {
    if (text == "pty") {
        spec.kind = EndKind::kPty;
        return true;
    }
    if (text == "rfc2217") {
        spec = EndSpec{};
        return true;
    }
    if (text.rfind("rfc2217:", 0) != 0) return false;
    uint64_t port = 0;
    if (!parse_u64(text.substr(8), port) || port > 65535) return false;
    spec.kind = EndKind::kRfc2217;
    spec.port = static_cast<uint16_t>(port);
    return true;
}

// "a:REST" or "b:REST" (or '@' as the separator): the end's index and REST.
bool split_end(const std::string& text, char separator, int& end, std::string& rest) {
    if (text.size() < 3 || text[1] != separator) return false;
    if (text[0] != 'a' && text[0] != 'b') return false;
    end = text[0] == 'a' ? 0 : 1;
    rest = text.substr(2);
    return true;
}

// "N" or "N<sep>M": splits at the first `sep`.
void split_two(const std::string& text, char sep, std::string& first, std::string& second,
               bool& has_second) {
    size_t at = text.find(sep);
    has_second = at != std::string::npos;
    first = has_second ? text.substr(0, at) : text;
    second = has_second ? text.substr(at + 1) : "";
}

bool parse_byte_number(const std::string& text, uint64_t& n) {
    return parse_u64(text, n) && n >= 1;
}

bool parse_period(const std::string& text, Period& period) {
    std::string start, length;
    bool has_length = false;
    split_two(text, '+', start, length, has_length);
    return has_length && parse_seconds(start, period.start) &&
           parse_seconds(length, period.duration);
}

bool parse_fault(const std::string& name, const std::string& value, Config& config) {
    int end = 0;
    std::string rest;
    if (name == "--drop-carrier") {
        if (!split_end(value, '@', end, rest)) return false;
        std::string kind, amount;
        bool has_amount = false;
        split_two(rest, ':', kind, amount, has_amount);
        if (!has_amount) return false;
        EndFaults& faults = config.end[end];
        uint64_t n = 0;
        double seconds = 0;
        if (kind == "byte" && parse_byte_number(amount, n)) {
            faults.carrier_drop_sent = n;
        } else if (kind == "rx" && parse_byte_number(amount, n)) {
            faults.carrier_drop_received = n;
        } else if (kind == "time" && parse_seconds(amount, seconds)) {
            faults.carrier_drop_time = seconds;
        } else {
            return false;
        }
        return true;
    }
    if (!split_end(value, ':', end, rest)) return false;
    DirectionFaults& dir = config.direction[end];
    if (name == "--corrupt") {
        std::string number, replacement;
        bool has_value = false;
        split_two(rest, '=', number, replacement, has_value);
        ByteChange change;
        if (!parse_byte_number(number, change.byte)) return false;
        if (has_value) {
            uint64_t v = 0;
            if (!parse_u64(replacement, v) || v > 255) return false;
            change.value = static_cast<uint8_t>(v);
        }
        dir.corrupt.push_back(change);
        return true;
    }
    if (name == "--parity-error" || name == "--framing-error") {
        uint64_t n = 0;
        if (!parse_byte_number(rest, n)) return false;
        (name == "--parity-error" ? dir.parity_errors : dir.framing_errors).push_back(n);
        return true;
    }
    if (name == "--drop") {
        std::string first, count;
        bool has_count = false;
        split_two(rest, '+', first, count, has_count);
        ByteRange range;
        if (!parse_byte_number(first, range.first)) return false;
        if (has_count && (!parse_u64(count, range.count) || range.count == 0)) return false;
        dir.drops.push_back(range);
        return true;
    }
    Period period;
    if (!parse_period(rest, period)) return false;
    if (name == "--hold-cts") {
        config.end[end].cts_holds.push_back(period);
        return true;
    }
    if (name == "--stall") {
        dir.stalls.push_back(period);
        return true;
    }
    return false;
}

bool takes_value(const std::string& name) {
    static const char* const names[] = {"--a",
                                        "--b",
                                        "--rate",
                                        "--format",
                                        "--timeout",
                                        "--corrupt",
                                        "--parity-error",
                                        "--framing-error",
                                        "--drop",
                                        "--drop-carrier",
                                        "--hold-cts",
                                        "--stall"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

}  // namespace

bool parse_options(const std::vector<std::string>& args, Config& config, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool has_value = false;
        if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            config.help = true;
            continue;
        }
        if (name == "--version") {
            config.version = true;
            continue;
        }
        if (bool* flag = name == "--unpaced"   ? &config.unpaced
                         : name == "--verbose" ? &config.verbose
                         : name == "--once"    ? &config.once
                                               : nullptr) {
            if (has_value) {
                error = name + " takes no value";
                return false;
            }
            *flag = true;
            continue;
        }
        if (!takes_value(name)) {
            error = "unknown option: " + args[i];
            return false;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        bool ok = false;
        if (name == "--a" || name == "--b") {
            ok = parse_end_kind(value, config.ends[name == "--a" ? 0 : 1]);
        } else if (name == "--rate") {
            uint64_t rate = 0;
            ok = parse_u64(value, rate) && rate >= 50 && rate <= 100'000'000;
            config.format.rate = static_cast<uint32_t>(rate);
        } else if (name == "--format") {
            ok = parse_format(value, config.format);
        } else if (name == "--timeout") {
            ok = parse_seconds(value, config.timeout) && config.timeout > 0;
        } else {
            ok = parse_fault(name, value, config);
        }
        if (!ok) {
            error = "bad value for " + name + ": '" + value + "' (see --help)";
            return false;
        }
    }
    return true;
}

}  // namespace nullmodem
