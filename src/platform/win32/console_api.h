#pragma once
// The Win32 console and standard-input calls that the keyboard makes, behind a thin interface of
// plain types, so that tests can run the keyboard against a fake.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orva::win32 {

// What standard input turned out to be. A character device whose console calls fail (NUL, or
// /dev/null under Wine, which reports FILE_TYPE_CHAR) is no keyboard at all.
enum class InputKind : uint8_t { Console, Pipe, File, OtherDevice, None };

struct KeyPress {
    uint16_t virtual_key = 0;
    uint32_t character = 0;  // the UTF-16 unit typed, 0 for keys that type nothing
};

constexpr uint16_t kVirtualKeyEscape = 0x1B;

class ConsoleApi {
  public:
    virtual ~ConsoleApi() = default;

    virtual InputKind input_kind() = 0;
    // Console: the key presses waiting (key-down records only; the rest is consumed). False when
    // the console calls fail.
    virtual bool take_key_presses(std::vector<KeyPress>& out) = 0;
    // Pipe: bytes that can be read without blocking; false once the writer is gone.
    virtual bool bytes_waiting(size_t& n) = 0;
    // Pipe or file: reads at most n bytes; 0 at the end, -1 on an error.
    virtual long read_bytes(uint8_t* buffer, size_t n) = 0;
    // Ctrl-C, Ctrl-Break and closing the console window, counted since the start.
    virtual uint32_t interrupts() const = 0;
    // Signalled when console input or an interrupt arrives, for the waits (a HANDLE on Windows).
    virtual void wait_objects(std::vector<void*>& out) const = 0;
};

// The process's console and standard input; installs the console control handler for its
// lifetime.
std::unique_ptr<ConsoleApi> open_console_api();

}  // namespace orva::win32
