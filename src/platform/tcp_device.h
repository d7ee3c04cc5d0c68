#pragma once
// The raw-TCP back-end: a COM port that an emulator exposes as a TCP socket.
//
// Bytes pass unchanged and there are no modem lines or breaks. CTS and DCD read as present while
// the connection lasts; a lost connection reads as a lost carrier. Because no break can be sent,
// the abort exchange skips its break step (can_break() is false) and still waits for the reason
// request, so a peer that notices the abort some other way can still ask for it.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/line_device.h"

namespace orva {

// The rate that line_params reports when the port name gives none.
constexpr uint32_t kDefaultTcpRate = 115200;

// `rate` is what line_params reports and the estimates time by; with `paced`, data is also
// handed to the socket at that rate with a short lead (LinePacer), as a terminal server's line
// would take it.
std::unique_ptr<LineDevice> open_tcp_device(const std::string& host, const std::string& port,
                                            uint32_t rate, std::string& error, bool paced = false);

}  // namespace orva
