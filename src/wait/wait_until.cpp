#include "wait/wait_until.h"

#include <algorithm>

#include "core/error_codes.h"
#include "core/link.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/tick_clock.h"
#include "wait/idle_wait.h"
#include "wait/stall_guard.h"

namespace orva {

WaitResult wait_until(const Link& link, const std::function<bool()>& done,
                      const WaitWatches& watches) {
    SerialPort& port = *link.port;
    StallGuard guard(link.clock, watches.stall_limit);
    if (watches.quiet_since) guard.quiet_since(*watches.quiet_since);
    for (;;) {
        if (done()) return WaitResult::done;
        if (watches.each_pass) watches.each_pass();
        if (watches.carrier && !has(port.modem_status, ModemLines::dcd))
            return WaitResult::no_carrier;
        if (watches.peer_break && line_shows_break(port)) return WaitResult::peer_break;
        if (watches.esc && esc_pressed(link)) return WaitResult::esc;
        uint32_t ticks = watches.ticks_per_pass;
        if (watches.progress) {
            // The count first, then its date: a count seen changed has its move dated already.
            const uint64_t counter = watches.progress();
            guard.watch(counter, watches.moved_at ? watches.moved_at() : std::nullopt);
            if (guard.stalled()) return WaitResult::stalled;
            ticks = std::min(ticks, guard.ticks_left());
        }
        idle_wait(link, ticks);
    }
}

WaitWatches& WaitWatches::stalls_without_input(const SerialPort& port) {
    progress = [&port] { return rx_waiting(port); };
    moved_at = [&port] { return port_input_moved_tick(port); };
    return *this;
}

WaitWatches& WaitWatches::stalls_without_output(const SerialPort& port) {
    progress = [&port] { return port.tx_free.load(); };
    moved_at = [&port] { return port_output_moved_tick(port); };
    return *this;
}

std::optional<uint32_t> last_move_tick(const Link& link) {
    if (!link.port) return std::nullopt;
    const auto in = port_input_moved_tick(*link.port);
    const auto out = port_output_moved_tick(*link.port);
    if (!in || !out) return in ? in : out;
    // The later of the two, by their distance from now (the counter may have wrapped).
    const uint32_t now = link.clock.now();
    return now - *in <= now - *out ? in : out;
}

int end_code_for(WaitResult result) {
    switch (result) {
        case WaitResult::no_carrier:
            return kCodeNoCarrier;
        case WaitResult::peer_break:
            return kCodeBreakReceived;
        case WaitResult::esc:
            return kCodeEsc;
        case WaitResult::stalled:
            return kCodeTimedOut;
        case WaitResult::done:
            break;
    }
    return kCodeNormalEnd;
}

void end_unless_done(WaitResult result) {
    if (result != WaitResult::done) end_run(end_code_for(result));
}

}  // namespace orva
