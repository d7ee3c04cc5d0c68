#pragma once
// How the I/O thread paces its reads while the program waits for a whole block.
//
// The program's wait asks for a mark (the bytes that complete it). Where the device can hold
// input below a mark itself (a socket's SO_RCVLOWAT, a tty's VMIN), the pacer sets it there and
// the thread polls with a short time-out, so that a slow line costs one wake-up per batch and
// a short tail or a break below the mark is still seen. A mark larger than the device can hold
// is kept on a timer instead: the line is not watched for input and is read once the bytes
// should be there at the line's rate. A line that keeps bringing far more than its rate at
// those reads (an unpaced pty) is then watched like any other.
//
// Only the I/O thread uses a pacer; it holds the engine's lock for plan().
#include <cstddef>
#include <cstdint>

#include "line/poll_timeout.h"
#include "platform/io_wait.h"
#include "platform/line_device.h"

namespace orva {

class InputPacer {
  public:
    // `device_look_ms`: how long news below a mark may wait, as the device asks (-1: 50 ms).
    explicit InputPacer(int device_look_ms);

    // Before a wait. `reading`: the thread will read the device after it. `program_mark`: the
    // bytes the program's wait still lacks (1 when it waits for any byte). Sets the device's
    // input mark when it changes.
    void plan(LineDevice& device, bool reading, bool gone, size_t program_mark,
              EngineClock::time_point now);
    // The wait watches the device for input (unless a timed read is planned).
    bool watches_input() const { return !batching_; }
    // The wait's bound for the input's sake; -1 for none.
    int timeout_ms(EngineClock::time_point now) const;
    // Input below a mark is hidden from the wait: a lower mark needs the thread woken.
    bool holds_mark() const { return low_water_held_ || batching_; }

    struct Read {
        bool readable = false;  // read the device now
        bool timed = false;     // the planned timed read: report what it brought
    };
    // After the wait, from what it reported.
    Read after_wait(bool reading, const IoReady& ready, EngineClock::time_point now);
    // After a timed read: the bytes it brought.
    void after_timed_read(uint64_t brought, EngineClock::time_point now);

    bool line_outruns_rate() const { return line_outruns_rate_; }
    size_t device_mark() const { return low_water_; }

  private:
    int mark_look_ms_;
    size_t low_water_ = 1;
    bool low_water_held_ = false;  // the device honours a mark above 1 right now
    // Set while a mark larger than the device can hold is kept on a timer: when to read.
    bool batching_ = false;
    EngineClock::time_point batch_start_{}, batch_due_{};
    double batch_bytes_per_ms_ = 0;  // what the line's rate brings
    // A timed read found far more than the rate brings (an unpaced pty, an emulator's port):
    // the line's rate says nothing about its pace, and it is watched as any other from then on.
    bool line_outruns_rate_ = false;
    // Timed reads in a row that found far more than the rate brings: a cable or a driver that
    // was kept from running catches up in one burst, a line that outruns its rate does so at
    // every look.
    int outrunning_looks_ = 0;
};

}  // namespace orva
