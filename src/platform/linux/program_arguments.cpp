/*
 * Copies the arguments after argv[0] into strings; argc 1 gives an empty list.
 */
#include "platform/program_arguments.h"

namespace orva {

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace orva
