// Standard input and the console through the Win32 calls.
#include <windows.h>

#include <atomic>

#include "platform/win32/console_api.h"
#include "platform/win32/console_keyboard.h"

namespace orva::win32 {
namespace {

// The control handler runs on a thread of the system's; it may only count and signal.
std::atomic<uint32_t> g_interrupts{0};
std::atomic<HANDLE> g_interrupt_event{nullptr};

BOOL WINAPI on_console_control(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            ++g_interrupts;
            if (HANDLE event = g_interrupt_event.load()) SetEvent(event);
            return TRUE;  // handled: the run ends through its own ending
        default:
            return FALSE;
    }
}

class Win32ConsoleApi : public ConsoleApi {
  public:
    Win32ConsoleApi() : input_(GetStdHandle(STD_INPUT_HANDLE)) {
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_interrupt_event = event_;
        SetConsoleCtrlHandler(on_console_control, TRUE);
    }

    ~Win32ConsoleApi() override {
        SetConsoleCtrlHandler(on_console_control, FALSE);
        g_interrupt_event = nullptr;
        if (event_) CloseHandle(event_);
    }

    InputKind input_kind() override {
        if (input_ == nullptr || input_ == INVALID_HANDLE_VALUE) return InputKind::None;
        switch (GetFileType(input_)) {
            case FILE_TYPE_CHAR: {
                // Not the type alone: Wine reports /dev/null as a character device too.
                DWORD mode = 0, events = 0;
                if (GetConsoleMode(input_, &mode) && GetNumberOfConsoleInputEvents(input_, &events))
                    return InputKind::Console;
                return InputKind::OtherDevice;
            }
            case FILE_TYPE_PIPE:
                return InputKind::Pipe;
            case FILE_TYPE_DISK:
                return InputKind::File;
            default:
                return InputKind::None;
        }
    }

    bool take_key_presses(std::vector<KeyPress>& out) override {
        for (;;) {
            DWORD waiting = 0;
            if (!GetNumberOfConsoleInputEvents(input_, &waiting)) return false;
            if (waiting == 0) return true;
            INPUT_RECORD records[16];
            DWORD got = 0;
            if (!ReadConsoleInputW(input_, records, 16, &got)) return false;
            for (DWORD i = 0; i < got; ++i) {
                if (records[i].EventType != KEY_EVENT) continue;
                const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
                if (!key.bKeyDown) continue;
                for (WORD r = 0; r < (key.wRepeatCount ? key.wRepeatCount : 1); ++r)
                    out.push_back({key.wVirtualKeyCode, key.uChar.UnicodeChar});
            }
        }
    }

    bool bytes_waiting(size_t& n) override {
        DWORD available = 0;
        if (!PeekNamedPipe(input_, nullptr, 0, nullptr, &available, nullptr)) return false;
        n = available;
        return true;
    }

    long read_bytes(uint8_t* buffer, size_t n) override {
        DWORD got = 0;
        if (!ReadFile(input_, buffer, static_cast<DWORD>(n), &got, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        return static_cast<long>(got);
    }

    uint32_t interrupts() const override { return g_interrupts.load(); }

    void wait_objects(std::vector<void*>& out) const override {
        if (event_) out.push_back(event_);
        DWORD mode = 0;
        if (GetConsoleMode(input_, &mode)) out.push_back(input_);
    }

  private:
    HANDLE input_;
    HANDLE event_ = nullptr;
};

}  // namespace

std::unique_ptr<ConsoleApi> open_console_api() {
    return std::make_unique<Win32ConsoleApi>();
}

}  // namespace orva::win32
