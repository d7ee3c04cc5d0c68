// The tick counter's kit operations: hook, deadlines and delays.
#include "line/serial_port.h"

namespace orva {

int tick_hook(TickClock& clock, int on) {
    if (on) {
        if (clock.hooked) return -1;
        clock.reset();
        clock.hooked = true;
        return 0;
    }
    if (!clock.hooked) return -1;
    clock.hooked = false;
    return 0;
}

void timer_start(TickClock& clock, uint32_t& deadline, uint32_t n) {
    deadline = clock.now() + n;
}

int timer_expired(TickClock& clock, const uint32_t& deadline) {
    // Compared as a signed distance, so that a deadline across the counter's wrap still works.
    return static_cast<int32_t>(clock.now() - deadline) >= 0 ? 1 : 0;
}

void delay_ticks(TickClock& clock, uint32_t n) {
    uint32_t start = clock.now();
    while (clock.now() - start < n) clock.wait_for_event_or_tick({});
}

}  // namespace orva
