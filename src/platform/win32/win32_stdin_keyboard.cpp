// The keyboard of a Windows run: the console, or piped standard input.
#include "platform/keyboard.h"
#include "platform/win32/console_api.h"
#include "platform/win32/console_keyboard.h"

namespace orva {

std::unique_ptr<Keyboard> make_stdin_keyboard() {
    return std::make_unique<win32::ConsoleKeyboard>(win32::open_console_api());
}

}  // namespace orva
