#include "line/modem_poller.h"

#include <algorithm>

#include "line/serial_port.h"

namespace orva {

ModemPoller::ModemPoller(int poll_ms, EngineClock::time_point now)
    : poll_ms_(poll_ms), next_(now + std::chrono::milliseconds(std::max(poll_ms, 0))) {}

bool ModemPoller::due(EngineClock::time_point now) {
    if (now < next_) return false;
    next_ = now + std::chrono::milliseconds(poll_ms_);
    return true;
}

bool publish_modem_lines(SerialPort& port, uint8_t status, uint8_t handshake_mask) {
    uint8_t old = port.modem_status.exchange(status);
    if (status & kModemDcd)
        port.line_status.fetch_and(static_cast<uint8_t>(~kLineNoCarrier));
    else
        port.line_status.fetch_or(kLineNoCarrier);
    note_cts_hold(port, handshake_mask);
    return status != old;
}

void note_cts_hold(SerialPort& port, uint8_t handshake_mask) {
    // Set from the lines and the handshake alone, wherever a device tells of a change and
    // whether or not bytes were waiting then: a hold that began before anything was queued is a
    // hold all the same.
    if ((handshake_mask & kModemCts) && !(port.modem_status.load() & kModemCts))
        port.tx_state.fetch_or(kTxHeldByCts);
    else
        port.tx_state.fetch_and(static_cast<uint8_t>(~kTxHeldByCts));
}

}  // namespace orva
