#pragma once
// A back-end of the serial kit: one open serial line (termios device, RFC 2217 server, raw TCP,
// or a scripted fake in tests). The kit's port engine moves bytes between it and the rings.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/flag_set.h"

namespace orva {

// The modem input lines a device reports: those that are up.
enum class ModemLines : uint8_t {
    none = 0,
    cts = 1 << 0,
    dsr = 1 << 1,
    ring = 1 << 2,  // the ring indicator
    dcd = 1 << 3,
};
template <>
inline constexpr bool kFlagSet<ModemLines> = true;

// Line conditions: those a device reports with its input, and the kit's own ring_full.
enum class LineConditions : uint8_t {
    none = 0,
    overrun = 1 << 0,
    parity = 1 << 1,
    framing = 1 << 2,
    line_break = 1 << 3,
    ring_full = 1 << 4,  // a byte arrived while the receive ring was full; it is lost
};
template <>
inline constexpr bool kFlagSet<LineConditions> = true;

// What a device may report; ring_full is the kit's.
constexpr LineConditions kDeviceConditions = LineConditions::overrun | LineConditions::parity |
                                             LineConditions::framing | LineConditions::line_break;

struct LineInput {
    size_t bytes = 0;  // data bytes stored in the destination
    // The kDeviceConditions seen. A break comes with the read that hands over the last byte
    // before it, and no byte after it comes in that read: the kit then knows which bytes came
    // before the break.
    LineConditions line_bits = LineConditions::none;
    bool modem_changed = false;  // modem_status() may have changed
    bool closed = false;         // the device is gone (hang-up, connection lost)
};

class LineDevice {
  public:
    virtual ~LineDevice() = default;

    // Readable when input or a status change may be waiting. -1: the device is serviced inline
    // from the program's own waits (deterministic test fakes), and the engine starts no thread.
    virtual int read_fd() const = 0;
    // Writable when write() can take more.
    virtual int write_fd() const { return read_fd(); }

    // Non-blocking. Decodes what is available into at most `cap` data bytes.
    virtual LineInput read(uint8_t* dst, size_t cap) = 0;
    // Non-blocking. First pushes bytes held from earlier calls, then takes up to n new bytes.
    // Returns how many of the n were taken, or -1 when the device is gone.
    virtual ssize_t write(const uint8_t* src, size_t n) = 0;
    // True while the device still holds bytes of its own that write() must push.
    virtual bool output_pending() const { return false; }
    // Bytes that write() handed on and the system still holds short of the line (a tty's output
    // queue, a socket's unacknowledged bytes), not counting output_pending()'s. 0 when none, or
    // when the system cannot tell. Asked on the I/O thread, often: it must not wait.
    virtual size_t output_queued() { return 0; }
    // -1: when write() takes fewer bytes than offered, write_fd() shows writable once it takes
    // more. Otherwise the device cut the last write short by a bound of its own on what the
    // driver holds (write_fd() would show writable at once): try again in this many ms.
    virtual int output_retry_ms() const { return -1; }
    // True when the far end waits for us (ptys, sockets): while the receive ring is full the
    // engine leaves input in the device and nothing is lost. False (a real UART line): bytes
    // that find the ring full are read and dropped, with ring_full in line_status, as a UART would.
    virtual bool flow_controlled() const { return false; }
    // -1: modem changes show up through read_fd() (LineInput::modem_changed). Otherwise the
    // engine re-reads modem_status() this often, for drivers that cannot signal changes.
    virtual int modem_poll_ms() const { return -1; }
    // Asks read_fd() to show readable only once about `bytes` have arrived (1: at every byte),
    // so that a slow line trickling into a long wait costs one wake-up per batch, not per
    // packet. True if the device honours it; the engine then polls with a short timeout too,
    // since small news (a break, a modem change) may sit below the mark.
    virtual bool set_input_low_water(size_t /*bytes*/) { return false; }
    // How long that short poll may be: how long news below a mark may wait to be seen. -1:
    // the engine's own, inside one 55 ms tick.
    virtual int mark_look_ms() const { return -1; }
    // For a mark larger than the device can hold back itself (a tty's VMIN is one byte wide):
    // how many ms `bytes` take to arrive at the line's rate, so that the engine reads on a
    // timer instead of at every piece; -1 where the device's own mark does, or the rate is
    // unknown.
    virtual int input_batch_ms(size_t /*bytes*/) const { return -1; }

    // The lines that are up. Lines the device cannot report read as present.
    virtual ModemLines modem_status() = 0;
    virtual void set_rts(bool on) = 0;
    virtual void set_dtr(bool on) = 0;
    // Starts or ends a line break. Devices that cannot carry one ignore it.
    virtual void set_break(bool on) = 0;
    virtual bool can_break() const { return true; }
    // Discards what the device has received but not yet delivered / queued but not yet sent.
    virtual void flush_input() = 0;
    virtual void flush_output() = 0;
    // Waits until everything written has left, before the device is closed: at most limit_ms,
    // which is what is left of the close's own bound, and less where the device knows better.
    virtual void drain(int limit_ms) = 0;

    // What a read or write that reported the device gone means, for the user.
    virtual std::string gone_reason() const { return "device hung up"; }

    // The line's rate and format, e.g. "115200N81" or "2400E71".
    virtual std::string line_params() = 0;
    // The device is a UART with a receive FIFO that its driver runs.
    virtual bool has_fifo() { return false; }
};

// Opens a port name into a device (open_line_device is the program's own).
using DeviceOpener =
    std::function<std::unique_ptr<LineDevice>(const std::string& name, std::string& error)>;

}  // namespace orva
