#pragma once
// DOS wildcard matching, the same on every file system: * any run of characters, ? any one
// character, letters in any case; a pattern ending in ".*" also matches names without an
// extension ("*.*" is all).
#include <string>

namespace orva {

bool dos_pattern_matches(const std::string& pattern, const std::string& name);

}  // namespace orva
