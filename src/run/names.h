#pragma once
// DOS path names: split into drive, directory, name and extension, and merged again.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_context.h"

namespace orva {
struct Cp437Refusal;

// A path's parts, and which of them it has.
struct SplitName {
    NameParts parts;
    NameFlags flags;
};
// The parts of a path as it is (no upper-casing).
SplitName split_path(std::string_view path);
// The parts of a DOS name: the path with its ASCII letters upper-cased, split.
SplitName split_file_name(std::string_view name);
// Joins drive, directory, name and extension into a path.
std::string merge_file_name(const NameParts& parts);
// The path a received file is created under: the parts joined, with the name and extension
// that came from the header turned from the DOS code page into UTF-8. The receiver's own parts
// are local names already.
std::string merge_received_name(const NameParts& parts, bool name_from_header,
                                bool ext_from_header);

// The name and extension a header carries for a path, as the line has them: the last
// component's ASCII letters upper-cased, its characters in the DOS code page (437), the name cut
// to eight of them and the extension to the dot and three. None, with `why` filled when given,
// when the code page cannot carry the last component.
struct HeaderNameParts {
    std::string name;
    std::string ext;
};
std::optional<HeaderNameParts> header_name_parts(const std::string& path,
                                                 Cp437Refusal* why = nullptr);
// The name a header carries for a path (its name and extension only, as above) in UTF-8, as
// the receiver stores it; empty when the code page cannot carry it.
std::string header_name(const std::string& path);
// Why a name cannot travel, as a cause line says it: the character (as U+XXXX) or the byte.
std::string refusal_text(const Cp437Refusal& why);
// That name, when it is more than the path's last component in upper case; none otherwise.
std::optional<std::string> changed_in_header(const std::string& path);

// Two names of a batch that would reach the receiver under one header name.
struct NameClash {
    size_t first;
    size_t second;
    std::string header_name;
};
// The first such pair, in list order; names that carry no name at all are left to the batch.
std::optional<NameClash> find_name_clash(const std::vector<std::string>& names);
}  // namespace orva
