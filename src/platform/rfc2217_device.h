#pragma once
// The RFC 2217 back-end: a serial port on a terminal server (or the null-modem, or ser2net),
// reached over Telnet with the COM-PORT option.
//
// The rate and format are read from the server, never changed, and data is handed to the socket
// at that rate with a short lead (LinePacer), unless `paced` is false. DTR and RTS are raised at
// open and follow set_dtr/set_rts; a break goes out as SET-CONTROL. CTS and DCD come from the
// server's modem-state notifications; until the first one arrives they read as present, as
// lines that a device cannot report do.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/line_device.h"

namespace orva {

struct Rfc2217Limits {
    // Telnet answers (refusals, replies) held for a server that does not read them. At this
    // much the socket is not read further until the server takes some, so a server flooding
    // requests cannot grow it.
    size_t held_output = 16384;
    // A server that takes none of our bytes for this long, while we have some for it, counts
    // as gone ("the server takes none of our bytes").
    std::chrono::milliseconds stall{60000};
};

std::unique_ptr<LineDevice> open_rfc2217_device(const std::string& host, const std::string& port,
                                                std::string& error, Rfc2217Limits limits = {},
                                                bool paced = true);

}  // namespace orva
