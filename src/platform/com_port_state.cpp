#include "platform/com_port_state.h"

#include "platform/line_format.h"
#include "platform/telnet_codec.h"

namespace orva {
namespace {

// The NOTIFY-LINESTATE and NOTIFY-MODEMSTATE values carry the UART's register layouts.
LineConditions line_conditions_from_wire(uint8_t linestate) {
    using namespace telnet;
    LineConditions conditions = LineConditions::none;
    if (linestate & kLinestateOverrun) conditions |= LineConditions::overrun;
    if (linestate & kLinestateParity) conditions |= LineConditions::parity;
    if (linestate & kLinestateFraming) conditions |= LineConditions::framing;
    if (linestate & kLinestateBreak) conditions |= LineConditions::line_break;
    return conditions;
}

ModemLines modem_lines_from_wire(uint8_t modemstate) {
    using namespace telnet;
    ModemLines lines = ModemLines::none;
    if (modemstate & kModemstateCts) lines |= ModemLines::cts;
    if (modemstate & kModemstateDsr) lines |= ModemLines::dsr;
    if (modemstate & kModemstateRi) lines |= ModemLines::ring;
    if (modemstate & kModemstateDcd) lines |= ModemLines::dcd;
    return lines;
}

}  // namespace

void ComPortState::apply(std::span<const uint8_t> payload) {
    using namespace telnet;
    // Only the server's messages (code + 100) carry news; anything else is ignored.
    if (payload.empty() || payload[0] < kServerReply) return;
    const std::span<const uint8_t> value = payload.subspan(1);
    const bool has_byte = !value.empty();
    switch (payload[0] - kServerReply) {
        case kSetBaudrate:
            if (value.size() >= 4) rate = read_u32(value);
            break;
        case kSetDatasize:
            if (has_byte) datasize = value[0];
            break;
        case kSetParity:
            if (has_byte) parity = value[0];
            break;
        case kSetStopsize:
            if (has_byte) stopsize = value[0];
            break;
        case kSetControl:
            ++control_replies;
            break;
        case kNotifyLinestate:
            if (has_byte) line_bits |= line_conditions_from_wire(value[0]);
            break;
        case kNotifyModemstate:
            if (has_byte) {
                modem = modem_lines_from_wire(value[0]);
                modem_known = true;
                modem_changed = true;
            }
            break;
        default:
            break;
    }
}

std::string ComPortState::line_params() const {
    using namespace telnet;
    // The server's codes count from 1 (none) in the letters' order; 0 is "no value".
    const uint8_t p = parity.value_or(0);
    const Parity letter = p >= kParityNone && p <= kParitySpace
                              ? static_cast<Parity>(p - kParityNone)
                              : Parity::unknown;
    StopBits stop = StopBits::unknown;
    switch (stopsize.value_or(0)) {
        case kStopOne:
            stop = StopBits::one;
            break;
        case kStopTwo:
            stop = StopBits::two;
            break;
        case kStopOneAndHalf:
            stop = StopBits::one_and_half;
            break;
        default:
            break;
    }
    return line_format_text({rate.value_or(0), letter, datasize.value_or(0), stop});
}

double ComPortState::chars_per_second() const {
    using namespace telnet;
    if (!format_known() || *rate == 0 || *datasize < 5 || *datasize > 8) return 0;
    if (*parity < kParityNone || *parity > kParitySpace) return 0;
    double stop_bits;
    switch (*stopsize) {
        case kStopOne:
            stop_bits = 1;
            break;
        case kStopTwo:
            stop_bits = 2;
            break;
        case kStopOneAndHalf:
            stop_bits = 1.5;
            break;
        default:
            return 0;
    }
    const double bits = 1 + *datasize + (*parity == kParityNone ? 0 : 1) + stop_bits;
    return *rate / bits;
}

}  // namespace orva
