#pragma once
// The modern answers to --help and --version, beside the DOS usage text of a short command line.
#include <optional>
#include <string>
#include <vector>

namespace orva {
// The summary that --help (or -h) prints.
std::string help_text();
// When the whole command line is --help, -h or --version: writes the answer to standard output
// and gives the exit status. Nothing for every other command line, which runs as it always has.
std::optional<int> answer_help_or_version(const std::vector<std::string>& args);
}  // namespace orva
