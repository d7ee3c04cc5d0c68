#pragma once
// The serial kit's record for one open port. The port engine keeps its counters and status
// current; the kit operations (serial_port.h) read and drive it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/flag_set.h"
#include "platform/line_device.h"
#include "platform/open_line_device.h"
#include "platform/tick_clock.h"

namespace orva {

class PortEngine;

// The transmitter's state as the engine keeps it.
enum class TransmitState : uint8_t {
    none = 0,
    ring_empty = 1 << 0,   // nothing is left in the ring, nor (as far as it tells) in the device
    held_by_cts = 1 << 1,  // CTS is low while the handshake holds on it
};
template <>
inline constexpr bool kFlagSet<TransmitState> = true;

// Kit error numbers from port_open, shown as "Async Open Failed Error no N" and used as the
// exit status.
constexpr int kOpenNoBuffers = 1;
constexpr int kOpenDeviceFailed = 3;  // the device cannot be opened; open_error says why
constexpr int kOpenAlreadyOpen = 0x80;
// port_close on a port that is not open.
constexpr int kCloseNotOpen = 0x80;

struct SerialPort {
    std::string line_params;  // e.g. "115200N81"
    uint16_t rx_size = 0;
    uint16_t tx_size = 0;
    std::atomic<uint16_t> tx_free{0};
    std::atomic<uint16_t> rx_free{0};
    AtomicFlags<LineConditions> line_status;
    // While line_status shows a break: how many bytes in the receive ring came before it.
    std::atomic<uint16_t> rx_before_break{0};
    AtomicFlags<TransmitState> tx_state{TransmitState::ring_empty};
    // What the device said it still holds short of the line once the ring had emptied (0: none,
    // or it cannot tell); ring_empty stays clear until it is 0.
    std::atomic<uint32_t> tx_device_queued{0};
    // The modem lines as the device last reported them: dcd is the carrier.
    AtomicFlags<ModemLines> modem_status;
    bool fifo_found = false;  // a UART whose driver runs its receive FIFO
    bool can_break = true;    // false: the device cannot carry a line break (raw TCP)
    // The line is gone for good (a closed connection, a hung-up or unplugged device), whatever
    // the carrier reads; gone_reason says which, once line_gone is seen true.
    std::atomic<bool> line_gone{false};
    std::string gone_reason;
    // The clock the engine dates its moves by (set before port_open; the I/O thread reads it),
    // and the tick at which a byte last came into the receive ring and last left the transmit
    // ring (the port's opening until one has; -1 without a clock). A wait that those bytes did
    // not wake still knows when they moved.
    TickClock* clock = nullptr;
    std::atomic<int64_t> input_moved_at{-1};
    std::atomic<int64_t> output_moved_at{-1};

    // Kit internals.
    std::string device_name;  // what port_open opens: ORVA_COMn or /dev/ttySn
    std::string open_error;   // the system's reason when port_open failed
    DeviceOpener open_device = open_line_device;
    std::unique_ptr<PortEngine> engine;

    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
};

// Bytes waiting in the receive ring (rx_size - rx_free).
inline uint16_t rx_waiting(const SerialPort& port) {
    return port.rx_size - port.rx_free.load();
}
// Whether line_status shows a break from the peer (until the program clears the line errors).
inline bool line_shows_break(const SerialPort& port) {
    return has(port.line_status.load(), LineConditions::line_break);
}
// The bytes in the receive ring that came before the break line_status shows; all of them when
// it shows none. The count is read before the status: bytes that follow a break reach the ring
// only after the break is shown, so none of them is counted.
inline uint16_t rx_waiting_before_break(const SerialPort& port) {
    const uint16_t waiting = rx_waiting(port);
    if (!line_shows_break(port)) return waiting;
    const uint16_t before = port.rx_before_break.load();
    return before < waiting ? before : waiting;
}
// Clears every line condition (the errors and the break) in one atomic step.
inline void clear_line_errors(SerialPort& port) {
    port.line_status.store(LineConditions::none);
}

}  // namespace orva
