#include "line/modem_poller.h"

#include <algorithm>

#include "line/port_record.h"

namespace orva {

ModemPoller::ModemPoller(int poll_ms, EngineClock::time_point now)
    : poll_ms_(poll_ms), next_(now + std::chrono::milliseconds(std::max(poll_ms, 0))) {}

bool ModemPoller::due(EngineClock::time_point now) {
    if (now < next_) return false;
    next_ = now + std::chrono::milliseconds(poll_ms_);
    return true;
}

bool publish_modem_lines(SerialPort& port, ModemLines lines, ModemLines handshake_mask) {
    const ModemLines old = port.modem_status.exchange(lines);
    note_cts_hold(port, handshake_mask);
    return lines != old;
}

void note_cts_hold(SerialPort& port, ModemLines handshake_mask) {
    // Set from the lines and the handshake alone, wherever a device tells of a change and
    // whether or not bytes were waiting then: a hold that began before anything was queued is a
    // hold all the same.
    if (has(handshake_mask, ModemLines::cts) && !has(port.modem_status.load(), ModemLines::cts))
        port.tx_state.set(TransmitState::held_by_cts);
    else
        port.tx_state.clear(TransmitState::held_by_cts);
}

}  // namespace orva
