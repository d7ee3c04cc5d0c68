#pragma once
// A serial device through termios: a UART, a USB adapter or a pseudo-terminal.
#include <memory>
#include <string>

#include "platform/line_device.h"

namespace orva {

// Opens `path` for exclusive use in raw mode, keeping the line's rate and format (B0 becomes
// 2400). nullptr with a reason naming the device when it cannot be had.
std::unique_ptr<LineDevice> open_termios_device(const std::string& path, std::string& error);

// The terminal on `input` (and `output`, where writes go), which another program holds: raw mode
// over its rate and format as above, without a lock or exclusive use. Its settings, modem lines
// and blocking mode are given back when the device closes; the descriptors stay open.
std::unique_ptr<LineDevice> adopt_termios_line(int input, int output, const std::string& name,
                                               std::string& error);

// Decodes input read with PARMRK: \377\377 is a data byte 0xFF, \377\0\0 a break, \377\0 c the
// byte c received with a parity or framing error. Keeps its state across reads.
class MarkDecoder {
  public:
    struct Result {
        size_t bytes = 0;       // data bytes written
        bool broke = false;     // a break was marked
        bool bad_byte = false;  // a byte was marked with a parity or framing error
        size_t consumed = 0;    // raw bytes decoded
    };
    // Decodes n raw bytes from src into dst (which may be src itself: output never overtakes
    // input).
    Result decode(const uint8_t* src, size_t n, uint8_t* dst);
    // The same, up to and including the first break mark: the raw bytes after it (from
    // src + consumed, untouched even in place) are left for the next call.
    Result decode_to_break(const uint8_t* src, size_t n, uint8_t* dst);
    void reset() { state_ = 0; }

  private:
    int state_ = 0;  // 0 plain, 1 after \377, 2 after \377\0
};

// How many more bytes a driver that holds `queued` for sending may take on a line of `rate`
// bit/s, when what it holds is kept to a few milliseconds of line time. At 0, `retry_ms` says
// when to look again.
size_t driver_room(long queued, unsigned long rate, int& retry_ms);

// The rate and format as text, e.g. "115200N81", from termios flags.
std::string line_params_text(unsigned long rate, bool parity, bool odd, int data_bits,
                             int stop_bits);

}  // namespace orva
