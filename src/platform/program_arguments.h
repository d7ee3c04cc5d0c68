#pragma once
// The program's arguments after its own name, as the run reads them: names in UTF-8, like every
// name the file services are given.
#include <string>
#include <vector>

namespace orva {

// On Linux the bytes of argv; on Windows the wide command line in UTF-8, since argv there is in
// the ANSI code page, which has no room for most names.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace orva
