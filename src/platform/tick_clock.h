#pragma once
// The 18.2 Hz tick counter and the calendar clock, derived from the monotonic clock.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace orva {

// 1193182 / 65536 ticks per second, the PC timer's rate.
constexpr double kTicksPerSecond = 1193182.0 / 65536.0;

class TickClock {
  public:
    virtual ~TickClock() = default;
    // Restarts the counter at 0 (tick_hook on).
    virtual void reset() = 0;
    // Ticks since the last reset. The port's I/O thread calls it too, to date the bytes it
    // moves: reset() comes before the port opens (tick_hook at the start of the run).
    virtual uint32_t now() = 0;
    // Calendar time in whole seconds.
    virtual int64_t calendar_seconds() = 0;
    // Seconds on a steady clock, to the clock's own precision, from an origin of its own that
    // reset() leaves alone: what a transfer took is the difference of two readings. Real
    // seconds whatever the tick scale, since the line's rate is real. A clock that knows no
    // better gives the calendar's whole seconds.
    virtual double precise_seconds() { return static_cast<double>(calendar_seconds()); }
    // Blocks until one of fds is readable or the tick counter has advanced. Never spins.
    virtual void wait_for_event_or_tick(std::span<const int> fds) = 0;
    // The same for up to `ticks` ticks, for a wait that every news wakes anyway. A clock that
    // only knows single ticks waits for one.
    virtual void wait_for_event_or_ticks(std::span<const int> fds, uint32_t /*ticks*/) {
        wait_for_event_or_tick(fds);
    }

    // Whether tick_hook has installed the counter (the kit's own bookkeeping).
    bool hooked = false;
};

// The real clock. `scale` > 1 makes ticks come that many times faster (ORVA_TICK_SCALE), so that
// tests of long protocol time-outs run quickly; both sides of a link must use the same scale.
std::unique_ptr<TickClock> make_monotonic_clock(double scale = 1.0);

// ORVA_TICK_SCALE's value as a scale: a finite number above 0, nothing before or after it.
// nullopt for anything else ("fast", "0", "-2", "20x", "inf").
std::optional<double> parse_tick_scale(std::string_view text);

}  // namespace orva
