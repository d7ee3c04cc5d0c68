#pragma once
// DOS path names: split into drive, directory, name and extension, and merged again.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>
namespace orva {
struct RunContext;
struct NameParts;
struct NameFlags;
// Splits a path into parts and flags (no upper-casing). drive_number changes only with a drive.
void split_path(const std::string& path, NameParts& parts, NameFlags& flags);
// Upper-cases current_name in place and splits it into the context's NameParts and NameFlags.
void split_file_name(RunContext& ctx);
// Joins drive, directory, name and extension into a path.
std::string merge_file_name(const NameParts& parts);
// The path a received file is created under: the parts joined, with the name and extension
// that came from the header turned from the DOS code page into UTF-8. The receiver's own parts
// are local names already.
std::string merge_received_name(const NameParts& parts, bool name_from_header,
                                bool ext_from_header);

// The name a header carries for a path: its name and extension only, upper case, the name cut
// to eight characters and the extension to the dot and three.
std::string header_name(const std::string& path);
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
