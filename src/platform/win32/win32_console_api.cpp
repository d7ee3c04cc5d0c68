// Standard input and the console through the Win32 calls.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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

// Piped standard input, read by a thread of its own: a pipe cannot be waited on, and under Wine
// PeekNamedPipe fails on a Unix pipe (error 50), so nothing else tells without blocking whether
// bytes are there. The thread may stay blocked in ReadFile after the keyboard is gone (Wine
// cannot cancel a synchronous read); it then holds only this shared state, until the process
// ends.
struct PipeReader {
    std::mutex mutex;
    std::deque<uint8_t> bytes;
    bool ended = false;
    HANDLE event = nullptr;  // signalled when bytes arrive or the pipe ends

    static void start(const std::shared_ptr<PipeReader>& self, HANDLE input) {
        std::thread([self, input] {
            uint8_t buffer[256];
            for (;;) {
                DWORD got = 0;
                BOOL ok = ReadFile(input, buffer, sizeof buffer, &got, nullptr);
                std::lock_guard<std::mutex> lock(self->mutex);
                if (!ok || got == 0) {
                    self->ended = true;
                    SetEvent(self->event);
                    return;
                }
                self->bytes.insert(self->bytes.end(), buffer, buffer + got);
                SetEvent(self->event);
            }
        }).detach();
    }
    ~PipeReader() {
        if (event) CloseHandle(event);
    }
};

class Win32ConsoleApi : public ConsoleApi {
  public:
    Win32ConsoleApi() : input_(GetStdHandle(STD_INPUT_HANDLE)) {
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_interrupt_event = event_;
        SetConsoleCtrlHandler(on_console_control, TRUE);
        kind_ = find_kind();
        if (kind_ == InputKind::Pipe) {
            pipe_ = std::make_shared<PipeReader>();
            pipe_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            PipeReader::start(pipe_, input_);
        }
    }

    ~Win32ConsoleApi() override {
        SetConsoleCtrlHandler(on_console_control, FALSE);
        g_interrupt_event = nullptr;
        if (event_) CloseHandle(event_);
    }

    InputKind input_kind() override { return kind_; }

    InputKind find_kind() {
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
        if (!pipe_) return false;
        std::lock_guard<std::mutex> lock(pipe_->mutex);
        n = pipe_->bytes.size();
        return !(pipe_->ended && pipe_->bytes.empty());
    }

    long read_bytes(uint8_t* buffer, size_t n) override {
        if (pipe_) {
            std::lock_guard<std::mutex> lock(pipe_->mutex);
            size_t k = std::min(n, pipe_->bytes.size());
            for (size_t i = 0; i < k; ++i, pipe_->bytes.pop_front())
                buffer[i] = pipe_->bytes.front();
            return static_cast<long>(k);
        }
        DWORD got = 0;
        if (!ReadFile(input_, buffer, static_cast<DWORD>(n), &got, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        return static_cast<long>(got);
    }

    uint32_t interrupts() const override { return g_interrupts.load(); }

    void wait_objects(std::vector<void*>& out) const override {
        if (event_) out.push_back(event_);
        if (kind_ == InputKind::Console) out.push_back(input_);
        if (pipe_ && pipe_->event) out.push_back(pipe_->event);
    }

  private:
    HANDLE input_;
    HANDLE event_ = nullptr;
    InputKind kind_ = InputKind::None;
    std::shared_ptr<PipeReader> pipe_;
};

}  // namespace

std::unique_ptr<ConsoleApi> open_console_api() {
    return std::make_unique<Win32ConsoleApi>();
}

}  // namespace orva::win32
