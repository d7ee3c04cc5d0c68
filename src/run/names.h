#pragma once
// DOS path names: split into drive, directory, name and extension, and merged again.
#include <string>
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
}  // namespace orva
