#include "line/input_pacer.h"

#include <algorithm>

namespace orva {

namespace {

// A mark kept on a timer (a tty's, past what VMIN holds) reads at most about a tenth of a
// second at 115200 bit/s at a time: the tty's own 4 KiB buffer stays far from full, where its
// flow control would hold the far end. A mark the device holds itself is bounded only by what
// the device can hold (VMIN's 255 bytes, a socket's buffer): what waits below it costs nothing.
constexpr size_t kBatchCap = 1024;
// How long news below the mark may wait, unless the device asks for longer, and how often a
// mark kept on a timer is read: a break, a hang-up or a tail is still seen inside one 55 ms
// tick, and a tty's own buffer (4 KiB past its flip buffers) is far from full at the rates
// where the timer is the shorter.
constexpr int kLowWaterPollMs = 50;
constexpr int kBatchLookMs = kLowWaterPollMs;
constexpr int kOutrunningLooks = 3;

}  // namespace

InputPacer::InputPacer(int device_look_ms)
    : mark_look_ms_(device_look_ms >= 0 ? device_look_ms : kLowWaterPollMs) {}

void InputPacer::plan(LineDevice& device, bool reading, bool gone, size_t program_mark,
                      EngineClock::time_point now) {
    // A line that outruns its rate has bytes at every look: a mark would only make a tty hand
    // them out 64 bytes a read.
    size_t wanted = reading && !line_outruns_rate_ ? program_mark : 1;
    const size_t batch_bytes = std::min(wanted, kBatchCap);
    const int batch_ms = reading ? device.input_batch_ms(batch_bytes) : -1;
    if (batch_ms < 0) {
        batching_ = false;
    } else {
        // The device then reads everything at once, and is not watched for input.
        if (!batching_) {
            const int look_ms = std::clamp(batch_ms, 1, kBatchLookMs);
            batch_start_ = now;
            batch_due_ = batch_start_ + std::chrono::milliseconds(look_ms);
            batch_bytes_per_ms_ = static_cast<double>(batch_bytes) / std::max(batch_ms, 1);
        }
        wanted = 1;
        batching_ = true;
    }
    if (gone) {
        low_water_ = 1;
        low_water_held_ = false;
    } else if (wanted != low_water_) {
        bool held = device.set_input_low_water(wanted);
        low_water_ = wanted;
        low_water_held_ = held && wanted > 1;
    }
}

int InputPacer::timeout_ms(EngineClock::time_point now) const {
    // Below the mark, only the timeout shows a short tail or a break that came alone.
    int timeout = low_water_held_ ? mark_look_ms_ : -1;
    if (batching_) timeout = sooner(timeout, std::max(0, ms_until(batch_due_, now)));
    return timeout;
}

InputPacer::Read InputPacer::after_wait(bool reading, const IoReady& ready,
                                        EngineClock::time_point now) {
    Read read;
    read.readable = reading && (ready.readable || (ready.timed_out && low_water_held_));
    if (batching_ && now >= batch_due_) {
        read.readable = reading;
        read.timed = true;
        batching_ = false;
    }
    return read;
}

void InputPacer::after_timed_read(uint64_t brought, EngineClock::time_point now) {
    // Against the time the bytes had, not the time planned: a thread that the system kept from
    // running finds more waiting, and that says nothing of the line.
    const double had_ms = std::chrono::duration<double, std::milli>(now - batch_start_).count();
    if (static_cast<double>(brought) <= 2 * batch_bytes_per_ms_ * had_ms + 64)
        outrunning_looks_ = 0;
    else if (++outrunning_looks_ >= kOutrunningLooks)
        line_outruns_rate_ = true;
}

}  // namespace orva
