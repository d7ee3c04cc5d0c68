#include "wait/wait_until.h"

#include <algorithm>

#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "wait/idle_wait.h"
#include "wait/stall_guard.h"

namespace orva {

WaitResult wait_until(RunContext& ctx, const std::function<bool()>& done,
                      const WaitWatches& watches) {
    SerialPort& port = *ctx.port;
    StallGuard guard(*ctx.clock);
    for (;;) {
        if (done()) return WaitResult::done;
        if (watches.each_pass) watches.each_pass();
        if (watches.carrier && !(port.modem_status.load() & kModemDcd))
            return WaitResult::no_carrier;
        if (watches.peer_break && (port.line_status.load() & kLineBreak))
            return WaitResult::peer_break;
        if (watches.esc && esc_pressed(ctx)) return WaitResult::esc;
        uint32_t ticks = watches.ticks_per_pass;
        if (watches.progress) {
            guard.watch(watches.progress());
            if (guard.stalled()) return WaitResult::stalled;
            ticks = std::min(ticks, guard.ticks_left());
        }
        idle_wait(ctx, ticks);
    }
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

void end_unless_done(RunContext& ctx, WaitResult result) {
    if (result != WaitResult::done) exit_with_code(ctx, end_code_for(result));
}

}  // namespace orva
