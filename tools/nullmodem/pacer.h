#pragma once
// Paces one direction of the line: a character may leave only when the previous one has had
// its full time on the wire (start, data, parity and stop bits at the line rate).
#include <cstddef>

#include "line_format.h"
#include "mono_clock.h"

namespace nullmodem {

class Pacer {
  public:
    Pacer(const LineFormat& format, bool unpaced);
    // A new rate or format from the next character on.
    void set_format(const LineFormat& format);

    // Characters that have finished crossing the line by `now`. `now` must not go back.
    size_t available(Nanos now);
    // Records that n of the available characters were delivered.
    void consume(size_t n);
    // The line has nothing to carry, or is held: the next character starts no earlier than now.
    void idle(Nanos now);
    // When the next character will have crossed.
    Nanos next_ready() const;
    bool unpaced() const { return unpaced_; }

  private:
    bool unpaced_;
    double char_nanos_;
    double line_time_ = 0;  // the moment up to which the line has been used
};

}  // namespace nullmodem
