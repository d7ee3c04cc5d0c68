#pragma once
namespace orva {
// Which loop the receiver takes file data with.
enum class ReceiveMode {
    slow,   // RTS low while each chunk is taken and written (no FIFO and the S switch)
    fifo,   // a FIFO was found: the plain loop, with each chunk's CRC shown
    plain,  // no FIFO and no S switch: the plain loop
};
}  // namespace orva
