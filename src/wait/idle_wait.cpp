#include "wait/idle_wait.h"

#include <algorithm>
#include <vector>

#include "core/error_codes.h"
#include "core/link.h"
#include "core/reporter.h"
#include "core/run_ending.h"
#include "line/port_engine.h"
#include "line/serial_port.h"
#include "platform/keyboard.h"
#include "platform/tick_clock.h"

namespace orva {

namespace {

// About two seconds of ticks.
constexpr uint32_t kHoldToldAfterTicks = 36;

// A transmitter held by CTS for long shows only its fixed marks; one line says why. Returns
// the ticks the wait may last before that line is due (the wait's own bound otherwise).
uint32_t explain_long_hold(const Link& link, uint32_t ticks) {
    TransmitHold& hold = link.hold;
    if (!link.port || !has(link.port->tx_state, TransmitState::held_by_cts)) {
        hold = TransmitHold{};
        return ticks;
    }
    const uint32_t now = link.clock.now();
    if (!hold.held) {
        hold.held = true;
        hold.since = now;
    } else if (!hold.told && now - hold.since >= kHoldToldAfterTicks) {
        hold.told = true;
        say(link.report, "\nCTS low: the peer is holding transmission\n");
    }
    if (hold.told) return ticks;
    return std::min(ticks, std::max<uint32_t>(1, kHoldToldAfterTicks - (now - hold.since)));
}

}  // namespace

void idle_wait(const Link& link, uint32_t ticks) {
    // A line that is gone brings nothing more: every wait ends at once, as a lost carrier,
    // also where the carrier is ignored (the option local) and in the waits of the ending.
    if (link.port && link.port->line_gone.load(std::memory_order_acquire))
        end_run(kCodeNoCarrier, link.port->gone_reason);
    ticks = explain_long_hold(link, ticks);
    PortEngine* engine = link.port && link.port->engine ? link.port->engine.get() : nullptr;
    // I/O that nothing else serves is served here; when that brought news the pass ends
    // without waiting.
    if (engine && engine->service()) return;
    show_console(link.report);
    std::vector<int> fds;
    fds.reserve(4);
    if (engine && engine->notify_fd() >= 0) fds.push_back(engine->notify_fd());
    if (link.keyboard) link.keyboard->add_wait_fds(fds);
    link.clock.wait_for_event_or_ticks(fds, ticks);
    if (engine) engine->clear_notification();
    if (link.keyboard) link.keyboard->absorb_input();
}

}  // namespace orva
