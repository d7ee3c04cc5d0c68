#pragma once
// What one file's data phase is given by the batch: the link, the line's figures, the file.
#include <cstdint>
#include <span>
#include <string>

#include "core/link.h"
#include "core/open_file.h"
#include "core/receive_mode.h"

namespace orva {

class Disk;

struct DataPhase {
    const Link& link;
    std::span<uint8_t> buffer;  // room for a block
    uint16_t block_size = 0;
    uint32_t rate_div10 = 0;  // the line's characters per second
    int port_number = 0;      // 1 to 4, as the log record names the port
};

// The file in hand.
struct FileInHand {
    OpenFile& file;
    uint32_t size = 0;       // what the header announced
    std::string path;        // its local name: what a cause line gives
    std::string shown_name;  // what the console and the log call it
    float estimate = 0.0f;   // minutes, for the log record
};

// How many blocks of `block_size` a file of `size` bytes takes; a part block counts as one.
inline uint32_t blocks_in(uint32_t size, uint16_t block_size) {
    return size / block_size + (size % block_size > 0 ? 1 : 0);
}

// Where a received file is kept until it is whole, and how its data is taken.
struct ReceivedFileStore {
    Disk& disk;
    // The temporary file the data goes to; cleared once the file has its own name, so that a
    // later failure leaves it alone.
    std::string& partial_path;
    ReceiveMode mode = ReceiveMode::slow;
    double start_time = 0;  // when the header was accepted (TickClock::precise_seconds)
};

}  // namespace orva
