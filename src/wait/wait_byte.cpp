#include "wait/wait_byte.h"

#include "core/link.h"
#include "line/serial_port.h"
#include "platform/keyboard.h"
#include "platform/tick_clock.h"
#include "wait/idle_wait.h"

namespace orva {

int16_t wait_byte(const Link& link, int16_t tenths) {
    SerialPort& port = *link.port;
    if (auto got = port_get_byte(port)) return *got;
    // Tenths to ticks as 9/5, the product kept in 16 bits.
    int16_t product = static_cast<int16_t>(tenths * 9);
    int16_t ticks = static_cast<int16_t>(product / 5);
    uint32_t deadline;
    timer_start(link.clock, deadline, static_cast<uint32_t>(static_cast<int32_t>(ticks)));
    for (;;) {
        if (auto got = port_get_byte(port)) return *got;
        if (link.keyboard->key_waiting() && link.keyboard->take_key() == kEscKey) return kWaitEsc;
        if (timer_expired(link.clock, deadline)) return kWaitTimeout;
        idle_wait(link);
    }
}

}  // namespace orva
