#pragma once
// Telnet framing with the COM-PORT option: constants, a streaming decoder that separates data
// from commands, and encoders. Shared by the RFC 2217 client back-end and the null-modem's server.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::telnet {

// Commands.
constexpr uint8_t kSe = 240;
constexpr uint8_t kNop = 241;
constexpr uint8_t kBreak = 243;
constexpr uint8_t kSb = 250;
constexpr uint8_t kWill = 251;
constexpr uint8_t kWont = 252;
constexpr uint8_t kDo = 253;
constexpr uint8_t kDont = 254;
constexpr uint8_t kIac = 255;

// Options.
constexpr uint8_t kOptBinary = 0;
constexpr uint8_t kOptSuppressGoAhead = 3;
constexpr uint8_t kOptComPort = 44;

// COM-PORT subcommands as the client sends them; the server answers with the same code + 100.
constexpr uint8_t kSetBaudrate = 1;
constexpr uint8_t kSetDatasize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopsize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyLinestate = 6;
constexpr uint8_t kNotifyModemstate = 7;
constexpr uint8_t kFlowControlSuspend = 8;
constexpr uint8_t kFlowControlResume = 9;
constexpr uint8_t kSetLinestateMask = 10;
constexpr uint8_t kSetModemstateMask = 11;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerReply = 100;

// SET-PARITY values.
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kParityOdd = 2;
constexpr uint8_t kParityEven = 3;
constexpr uint8_t kParityMark = 4;
constexpr uint8_t kParitySpace = 5;

// SET-STOPSIZE values.
constexpr uint8_t kStopOne = 1;
constexpr uint8_t kStopTwo = 2;
constexpr uint8_t kStopOneAndHalf = 3;

// SET-CONTROL values.
constexpr uint8_t kControlFlowQuery = 0;
constexpr uint8_t kControlBreakQuery = 4;
constexpr uint8_t kControlBreakOn = 5;
constexpr uint8_t kControlBreakOff = 6;
constexpr uint8_t kControlDtrQuery = 7;
constexpr uint8_t kControlDtrOn = 8;
constexpr uint8_t kControlDtrOff = 9;
constexpr uint8_t kControlRtsQuery = 10;
constexpr uint8_t kControlRtsOn = 11;
constexpr uint8_t kControlRtsOff = 12;

// NOTIFY-LINESTATE bits.
constexpr uint8_t kLinestateOverrun = 0x02;
constexpr uint8_t kLinestateParity = 0x04;
constexpr uint8_t kLinestateFraming = 0x08;
constexpr uint8_t kLinestateBreak = 0x10;

// NOTIFY-MODEMSTATE bits (the UART's modem status register layout).
constexpr uint8_t kModemstateDeltaCts = 0x01;
constexpr uint8_t kModemstateDeltaDsr = 0x02;
constexpr uint8_t kModemstateDeltaDcd = 0x08;
constexpr uint8_t kModemstateCts = 0x10;
constexpr uint8_t kModemstateDsr = 0x20;
constexpr uint8_t kModemstateRi = 0x40;
constexpr uint8_t kModemstateDcd = 0x80;

// PURGE-DATA values.
constexpr uint8_t kPurgeReceive = 1;
constexpr uint8_t kPurgeTransmit = 2;
constexpr uint8_t kPurgeBoth = 3;

// Longer subnegotiation payloads are cut (COM-PORT ones are at most 5 bytes; the rest is text).
constexpr size_t kMaxPayload = 256;

struct Event {
    enum class Kind : uint8_t {
        kCommand,         // IAC <code>, e.g. NOP or BREAK
        kNegotiation,     // IAC <code = WILL/WONT/DO/DONT> <option>
        kSubnegotiation,  // IAC SB <option> <payload> IAC SE
    };
    Kind kind = Kind::kCommand;
    uint8_t code = 0;
    uint8_t option = 0;
    std::span<const uint8_t> payload;  // unescaped; valid until the next decode()
    bool truncated = false;            // the payload was longer than kMaxPayload
};

struct DecodeStep {
    size_t consumed = 0;     // input bytes used
    size_t produced = 0;     // data bytes written to the output
    bool has_event = false;  // an event ended the step: see Decoder::event()
};

// Streaming decoder. It keeps its state between calls, so a sequence may be split anywhere
// across reads. Each call stops right after an event so that the caller can act on it in order
// with the data, or when the output is full. Call again with the rest of the input.
class Decoder {
  public:
    DecodeStep decode(std::span<const uint8_t> in, std::span<uint8_t> out);
    const Event& event() const { return event_; }
    // True while a sequence is half read.
    bool in_sequence() const { return state_ != State::kData; }

  private:
    enum class State : uint8_t { kData, kIac, kOption, kSbOption, kSbData, kSbIac };
    void append_payload(const uint8_t* src, size_t n);
    void finish_subnegotiation();

    State state_ = State::kData;
    uint8_t verb_ = 0;
    uint8_t sb_option_ = 0;
    size_t payload_size_ = 0;
    bool truncated_ = false;
    std::array<uint8_t, kMaxPayload> payload_{};
    Event event_;
};

struct EscapeStep {
    size_t consumed = 0;
    size_t produced = 0;
};

// Copies data into `out`, doubling every 0xFF. Stops when `out` is full; never splits a pair.
EscapeStep escape_data(std::span<const uint8_t> in, std::span<uint8_t> out);
// Worst case output size for n data bytes.
constexpr size_t escaped_bound(size_t n) {
    return 2 * n;
}
void append_escaped(std::vector<uint8_t>& out, std::span<const uint8_t> in);

// How much of `data` the first `sent` bytes of its escaped form carry: `whole` data bytes, and
// `half` when the cut falls between the two bytes of a doubled 0xFF (data[whole] is that 0xFF).
struct EscapedCut {
    size_t whole = 0;
    bool half = false;
};
EscapedCut escaped_cut(std::span<const uint8_t> data, size_t sent);

void append_command(std::vector<uint8_t>& out, uint8_t code);
void append_negotiation(std::vector<uint8_t>& out, uint8_t verb, uint8_t option);
// IAC SB option <payload escaped> IAC SE.
void append_subnegotiation(std::vector<uint8_t>& out, uint8_t option,
                           std::span<const uint8_t> payload);
// A COM-PORT subnegotiation with a one-byte value.
void append_com_port(std::vector<uint8_t>& out, uint8_t command, uint8_t value);
// A COM-PORT subnegotiation with a 4-byte value in network order (SET-BAUDRATE).
void append_com_port_u32(std::vector<uint8_t>& out, uint8_t command, uint32_t value);
// The 4-byte network-order value of a payload, 0 when it is shorter.
uint32_t read_u32(std::span<const uint8_t> bytes);

}  // namespace orva::telnet
