#pragma once
// Sets a tty to a rate of its own (not one of the B-codes), as a USB adapter's tool would.

namespace orva::test {

// True when the tty on `fd` now holds `rate` as its input and output speed.
bool set_custom_rate(int fd, unsigned int rate);

}  // namespace orva::test
