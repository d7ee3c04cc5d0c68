#pragma once
// The rate a tty runs at as the kernel holds it: any rate, not only the standard B-codes.

namespace orva {

// The rate of the tty on `fd` in bit/s, or 0 when the kernel cannot tell it.
unsigned long read_line_rate(int fd);

// The rate from the kernel's speed code in `cflag` (its CBAUD bits) and its output speed; a line
// set to a rate of its own (BOTHER) runs at `ospeed`. 0 for B0 or a code not known.
unsigned long decode_line_rate(unsigned int cflag, unsigned int ospeed);

}  // namespace orva
