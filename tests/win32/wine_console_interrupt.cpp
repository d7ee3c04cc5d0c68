// The real console calls under Wine (tests/wine/wine_console_interrupt.sh): standard input as
// the script gives it, and SIGINT to the Wine process arriving as CTRL_C_EVENT, which the
// keyboard turns into ESC. Prints what it saw, one line each, for the script to check.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/win32/console_api.h"
#include "platform/win32/console_keyboard.h"

int main() {
    using namespace orva;
    win32::ConsoleKeyboard keyboard(win32::open_console_api());
    std::printf("interactive=%d\n", keyboard.interactive() ? 1 : 0);
    std::printf("READY\n");
    std::fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string keys;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<int> ids;
        keyboard.add_wait_fds(ids);
        std::vector<HANDLE> handles;
        for (int id : ids) handles.push_back(reinterpret_cast<HANDLE>(static_cast<intptr_t>(id)));
        if (handles.empty())
            Sleep(50);
        else
            WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 1000);
        while (keyboard.key_waiting()) {
            int key = keyboard.take_key();
            if (key == kEscKey) {
                std::printf("keys=%s\nESC\n", keys.c_str());
                return 0;
            }
            keys += static_cast<char>(key);
        }
    }
    std::printf("keys=%s\nno ESC\n", keys.c_str());
    return 1;
}
