// The keyboard of a Windows run: the console, or piped standard input.
#include "platform/keyboard.h"
#include "platform/win32/console_api.h"
#include "platform/win32/console_keyboard.h"

namespace orva {

std::unique_ptr<Keyboard> make_stdin_keyboard() {
    return std::make_unique<win32::ConsoleKeyboard>(win32::open_console_api());
}

// The line is never on standard input on Windows (the port refuses it), so the console stays.
std::unique_ptr<Keyboard> make_keyboard_beside_line() {
    return make_stdin_keyboard();
}

}  // namespace orva
