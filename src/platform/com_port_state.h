#pragma once
// What an RFC 2217 client knows of the far serial port, from the server's COM-PORT messages.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/line_device.h"

namespace orva {

struct ComPortState {
    // Answers to the queries (value 0) of SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE.
    std::optional<uint32_t> rate;
    std::optional<uint8_t> datasize;
    std::optional<uint8_t> parity;
    std::optional<uint8_t> stopsize;

    // The lines the last NOTIFY-MODEMSTATE showed up.
    bool modem_known = false;
    ModemLines modem = ModemLines::none;

    // Not yet handed to the kit: line conditions and a modem change.
    LineConditions line_bits = LineConditions::none;
    bool modem_changed = false;

    // SET-CONTROL answers seen so far; a waiter compares counts.
    uint32_t control_replies = 0;

    // Takes one COM-PORT subnegotiation payload (command code first) sent by the server.
    void apply(std::span<const uint8_t> payload);
    bool format_known() const { return rate && datasize && parity && stopsize; }
    // e.g. "115200N81", "2400E71", "9600N81.5"; only meaningful once format_known().
    std::string line_params() const;
    // Characters per second the line carries (start, data, parity and stop bits at the rate);
    // 0 while the format is unknown or is none a UART has.
    double chars_per_second() const;
};

}  // namespace orva
