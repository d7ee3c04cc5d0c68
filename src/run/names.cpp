#include "run/names.h"

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "core/run_context.h"
#include "platform/ascii_case.h"
#include "platform/cp437.h"

namespace orva {

namespace {

constexpr size_t kNameLimit = 8;
constexpr size_t kExtLimit = 4;  // the dot and three characters

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Where the last component starts as split_path finds it: after leading blanks, the drive and
// the last separator.
size_t last_component_start(const std::string& path) {
    size_t start = path.find_first_not_of(' ');
    if (start == std::string::npos) return path.size();
    if (path.size() >= start + 2 && path[start + 1] == ':') start += 2;
    for (size_t i = path.size(); i > start; --i)
        if (is_separator(path[i - 1])) return i;
    return start;
}

}  // namespace

SplitName split_path(std::string_view path) {
    const size_t start = path.find_first_not_of(' ');
    const std::string_view rest =
        start == std::string_view::npos ? std::string_view() : path.substr(start);
    SplitName split;
    NameParts& parts = split.parts;
    NameFlags& flags = split.flags;

    // A colon in the second position is a drive; anywhere else it is an ordinary character.
    size_t body = 0;
    if (rest.size() >= 2 && rest[1] == ':') {
        parts.drive_part = rest.substr(0, 2);
        flags.has_drive = true;
        body = 2;
    }

    // The last component starts after the last separator (or the drive, or the start).
    size_t last = body;
    for (size_t i = rest.size(); i > body; --i) {
        if (is_separator(rest[i - 1])) {
            last = i;
            break;
        }
    }
    std::string_view component = rest.substr(last);

    // "." and ".." name directories, not a file with an empty name and an extension.
    if (component == "." || component == "..") {
        last = rest.size();
        component = {};
    }
    // Local paths are kept whole: a cut directory would point somewhere else.
    parts.dir_part = rest.substr(body, last - body);

    const size_t dot = component.rfind('.');
    const std::string_view name =
        dot == std::string_view::npos ? component : component.substr(0, dot);
    if (dot != std::string_view::npos) {
        parts.ext_part = component.substr(dot, kExtLimit);
        flags.has_extension = true;
    }
    // Only the name and extension travel in the header, so only they are cut to DOS lengths.
    parts.name_part = name.substr(0, kNameLimit);
    flags.has_name = !name.empty();
    flags.has_directory = !parts.dir_part.empty();
    flags.name_length = static_cast<uint8_t>(parts.name_part.size());
    flags.ext_length = static_cast<uint8_t>(parts.ext_part.size());
    return split;
}

SplitName split_file_name(std::string_view name) {
    return split_path(upper_ascii(std::string(name)));
}

std::optional<HeaderNameParts> header_name_parts(const std::string& path, Cp437Refusal* why) {
    std::string upper = path;
    for (char& c : upper) c = upper_ascii(c);
    // Only the last component travels, so only it has to fit the code page; the split sees the
    // rest as it is, so that it finds the same parts.
    const size_t start = last_component_start(upper);
    const std::optional<std::string> dos =
        cp437_from_utf8(std::string_view(upper).substr(start), why);
    if (!dos) return std::nullopt;
    const NameParts parts = split_path(upper.substr(0, start) + *dos).parts;
    return HeaderNameParts{parts.name_part, parts.ext_part};
}

std::string refusal_text(const Cp437Refusal& why) {
    char text[64];
    if (why.not_utf8)
        std::snprintf(text, sizeof text, "is not UTF-8 (byte 0x%02X)", why.byte);
    else
        std::snprintf(text, sizeof text, "holds U+%04X, which DOS names cannot carry",
                      static_cast<unsigned>(why.code_point));
    return text;
}

std::string header_name(const std::string& path) {
    const std::optional<HeaderNameParts> parts = header_name_parts(path);
    return parts ? utf8_from_cp437(parts->name + parts->ext) : std::string();
}

std::optional<std::string> changed_in_header(const std::string& path) {
    std::string upper = path;
    for (char& c : upper) c = upper_ascii(c);
    if (upper.find_first_not_of(' ') == std::string::npos) return std::nullopt;
    std::string travels = header_name(path);
    if (travels.empty() || travels == upper.substr(last_component_start(upper)))
        return std::nullopt;
    return travels;
}

std::optional<NameClash> find_name_clash(const std::vector<std::string>& names) {
    std::vector<std::string> travelling;
    travelling.reserve(names.size());
    for (const auto& name : names) travelling.push_back(header_name(name));
    for (size_t second = 1; second < travelling.size(); ++second) {
        if (travelling[second].empty()) continue;
        for (size_t first = 0; first < second; ++first)
            if (travelling[first] == travelling[second])
                return NameClash{first, second, travelling[second]};
    }
    return std::nullopt;
}

std::string merge_file_name(const NameParts& parts) {
    std::string path;
    if (!parts.drive_part.empty()) {
        path += parts.drive_part[0];
        path += ':';
    }
    if (!parts.dir_part.empty()) {
        path += parts.dir_part;
        if (!is_separator(parts.dir_part.back())) path += '\\';
    }
    path += parts.name_part;
    path += parts.ext_part;
    return path;
}

std::string merge_received_name(const NameParts& parts, bool name_from_header,
                                bool ext_from_header) {
    NameParts local = parts;
    if (name_from_header) local.name_part = utf8_from_cp437(parts.name_part);
    if (ext_from_header) local.ext_part = utf8_from_cp437(parts.ext_part);
    return merge_file_name(local);
}

}  // namespace orva
