#pragma once
// When the I/O thread reads the modem lines of a device that cannot signal a change (a termios
// line with modem control, the test fakes), and what a reading of them publishes.
//
// The lines are read every poll_ms, even while data flows, so that a busy line cannot hide a
// modem change; no thread waits in the driver for one, so none can outlive the device.
#include <cstdint>

#include "line/poll_timeout.h"
#include "platform/line_device.h"

namespace orva {

struct SerialPort;

class ModemPoller {
  public:
    // `poll_ms`: the device's modem_poll_ms(); -1 when it tells of changes itself.
    ModemPoller(int poll_ms, EngineClock::time_point now);

    // The lines are polled at all: the device asks for it and is still there.
    bool active(bool device_gone) const { return poll_ms_ >= 0 && !device_gone; }
    // The wait's bound until the next reading.
    int timeout_ms(EngineClock::time_point now) const { return ms_until(next_, now); }
    // True once the reading is due, which then starts the next period.
    bool due(EngineClock::time_point now);

  private:
    int poll_ms_;
    EngineClock::time_point next_;
};

// Publishes a reading of the modem lines, however it was had (a poll, a server's notice, a comm
// event): modem_status and the CTS hold. True when the lines changed.
bool publish_modem_lines(SerialPort& port, ModemLines lines, ModemLines handshake_mask);

// tx_state's held_by_cts: CTS is low while the handshake holds on it.
void note_cts_hold(SerialPort& port, ModemLines handshake_mask);

}  // namespace orva
