#pragma once
// Runs a program to its end for a test: extra environment, text on stdin, output captured.
#include <string>
#include <vector>

namespace orva::test {

struct ProgramResult {
    int status = -1;     // exit status; -1 when it was killed at the time limit
    std::string output;  // stdout and stderr together
};

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env, const std::string& stdin_text,
                          double limit_seconds);

}  // namespace orva::test
