#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/program_arguments.h"
#include "platform/win32/wide_text.h"

namespace orva {

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        // The ANSI arguments are still better than none.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return args;
    }
    for (int i = 1; i < count; ++i) args.push_back(win32::utf8_from_wide(wide[i]));
    LocalFree(wide);
    return args;
}

}  // namespace orva
