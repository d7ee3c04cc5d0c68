// The Telnet layer of the RFC 2217 back-end: the streaming decoder against a plain reader, the
// escaping and encoders read back, the option negotiation between two ends, and ComPortState.
#include "fuzz_input.h"
#include "platform/com_port_state.h"
#include "platform/line_device.h"
#include "platform/telnet_codec.h"
#include "platform/telnet_negotiator.h"
#include "telnet_reference.h"

using orva::fuzz::FuzzInput;
using orva::fuzz::TelnetItem;
using orva::fuzz::TelnetReading;
namespace telnet = orva::telnet;

namespace {

TelnetItem item_of(const telnet::Event& e) {
    using Kind = telnet::Event::Kind;
    TelnetItem::Kind kind = e.kind == Kind::kCommand       ? TelnetItem::kCommand
                            : e.kind == Kind::kNegotiation ? TelnetItem::kNegotiation
                                                           : TelnetItem::kSubnegotiation;
    return {kind, e.code, e.option, {e.payload.begin(), e.payload.end()}, e.truncated};
}

// Decodes `stream` cut into pieces, into output windows, both of sizes the fuzzer picks.
TelnetReading decode_in_pieces(std::span<const uint8_t> stream, FuzzInput& cuts) {
    telnet::Decoder decoder;
    TelnetReading got;
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t piece = 1 + cuts.below(64);
        auto in = stream.subspan(pos, std::min(piece, stream.size() - pos));
        pos += in.size();
        while (!in.empty()) {
            uint8_t out[64];
            size_t window = 1 + cuts.below(sizeof out);
            telnet::DecodeStep step = decoder.decode(in, std::span<uint8_t>(out, window));
            FUZZ_CHECK(step.consumed <= in.size() && step.produced <= window);
            // Each call makes progress: it takes input, fills the window, or reports an event.
            FUZZ_CHECK(step.consumed > 0 || step.produced == window || step.has_event);
            got.data.insert(got.data.end(), out, out + step.produced);
            if (step.has_event) {
                got.items.push_back(item_of(decoder.event()));
                got.item_at.push_back(got.data.size());
            }
            in = in.subspan(step.consumed);
        }
    }
    return got;
}

void fuzz_decoder(FuzzInput& in) {
    const size_t length = in.below(4096);
    auto stream = in.bytes(length);
    TelnetReading want = orva::fuzz::read_telnet(stream);
    TelnetReading got = decode_in_pieces(stream, in);
    FUZZ_CHECK(got.data == want.data);
    FUZZ_CHECK(got.items == want.items);
    FUZZ_CHECK(got.item_at == want.item_at);
}

// Data escaped by either encoder reads back as the same data and nothing else.
void fuzz_escaping(FuzzInput& in) {
    auto data = in.bytes(in.below(2048));
    std::vector<uint8_t> whole;
    telnet::append_escaped(whole, data);
    FUZZ_CHECK(whole.size() <= telnet::escaped_bound(data.size()));

    std::vector<uint8_t> pieces;
    size_t pos = 0;
    while (pos < data.size()) {
        uint8_t out[16];
        size_t window = 1 + in.below(sizeof out);
        telnet::EscapeStep step =
            telnet::escape_data(data.subspan(pos), std::span<uint8_t>(out, window));
        FUZZ_CHECK(step.produced <= window);
        // A window of one cannot hold an escaped 0xFF; anything bigger must make progress.
        if (window >= 2) FUZZ_CHECK(step.consumed > 0);
        if (step.consumed == 0) {
            FUZZ_CHECK(data[pos] == telnet::kIac && window == 1 && step.produced == 0);
            step = telnet::escape_data(data.subspan(pos), out);  // the whole window this time
        }
        pieces.insert(pieces.end(), out, out + step.produced);
        pos += step.consumed;
    }
    FUZZ_CHECK(pieces == whole);

    TelnetReading back = orva::fuzz::read_telnet(whole);
    FUZZ_CHECK(back.items.empty());
    FUZZ_CHECK(std::equal(back.data.begin(), back.data.end(), data.begin(), data.end()));
}

void fuzz_encoders(FuzzInput& in) {
    std::vector<uint8_t> stream;
    std::vector<TelnetItem> want;
    while (!in.empty()) {
        switch (in.below(5)) {
            case 0: {
                uint8_t code = in.byte();
                // These start longer sequences or escape data; everything else is a command.
                if (code == telnet::kIac || code == telnet::kSb ||
                    (code >= telnet::kWill && code <= telnet::kDont))
                    code = telnet::kNop;
                telnet::append_command(stream, code);
                want.push_back({TelnetItem::kCommand, code, 0, {}, false});
                break;
            }
            case 1: {
                uint8_t verb = static_cast<uint8_t>(telnet::kWill + in.below(4));
                uint8_t option = in.byte();
                telnet::append_negotiation(stream, verb, option);
                want.push_back({TelnetItem::kNegotiation, verb, option, {}, false});
                break;
            }
            case 2: {
                uint8_t option = in.byte();
                auto payload = in.bytes(in.below(300));
                telnet::append_subnegotiation(stream, option, payload);
                size_t kept = std::min(payload.size(), telnet::kMaxPayload);
                want.push_back({TelnetItem::kSubnegotiation,
                                telnet::kSb,
                                option,
                                {payload.begin(), payload.begin() + kept},
                                payload.size() > kept});
                break;
            }
            case 3: {
                uint8_t command = in.byte();
                uint8_t value = in.byte();
                telnet::append_com_port(stream, command, value);
                want.push_back({TelnetItem::kSubnegotiation,
                                telnet::kSb,
                                telnet::kOptComPort,
                                {command, value},
                                false});
                break;
            }
            default: {
                uint8_t command = in.byte();
                uint32_t value = 0;
                for (int i = 0; i < 4; ++i) value = (value << 8) | in.byte();
                telnet::append_com_port_u32(stream, command, value);
                std::vector<uint8_t> payload{
                    command, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
                FUZZ_CHECK(telnet::read_u32(std::span<const uint8_t>(payload).subspan(1)) == value);
                want.push_back({TelnetItem::kSubnegotiation, telnet::kSb, telnet::kOptComPort,
                                std::move(payload), false});
                break;
            }
        }
    }
    FuzzInput cuts(stream.data(), stream.size());
    TelnetReading got = decode_in_pieces(stream, cuts);
    FUZZ_CHECK(got.data.empty());
    FUZZ_CHECK(got.items == want);
}

// Feeds negotiation bytes to a negotiator and returns the (verb, option) pairs it answered with.
std::vector<std::pair<uint8_t, uint8_t>> answers(std::vector<uint8_t>& bytes) {
    TelnetReading r = orva::fuzz::read_telnet(bytes);
    FUZZ_CHECK(r.data.empty());
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (auto& item : r.items) {
        FUZZ_CHECK(item.kind == TelnetItem::kNegotiation);
        out.emplace_back(item.code, item.option);
    }
    bytes.clear();
    return out;
}

// Two ends that want different options, with hostile extra messages from the far end: the
// exchange settles, and an option is on only where both ends want it.
void fuzz_negotiation(FuzzInput& in) {
    const std::initializer_list<uint8_t> ours = {telnet::kOptBinary, telnet::kOptSuppressGoAhead,
                                                 telnet::kOptComPort};
    telnet::Negotiator near(ours);
    bool far_wants[256] = {};
    const uint8_t picks[] = {telnet::kOptBinary, telnet::kOptSuppressGoAhead, telnet::kOptComPort,
                             1, 24};
    const uint8_t far_mask = in.byte();
    for (size_t i = 0; i < sizeof picks; ++i) far_wants[picks[i]] = far_mask & (1u << i);
    std::vector<uint8_t> to_far, to_near;
    near.start(to_far);
    size_t rounds = 0;
    size_t sent_to_near = 0;
    while (true) {
        std::vector<std::pair<uint8_t, uint8_t>> msgs = answers(to_far);
        bool any = !msgs.empty();
        for (auto [verb, option] : msgs) {
            // The honest far end, written out: it answers every WILL and DO, agreeing to what it
            // wants and refusing the rest; WONT and DONT need no answer. Since it answers
            // everything, the exchange settles only if `near` never answers an answer.
            bool want = far_wants[option];
            if (verb == telnet::kWill || verb == telnet::kDo) {
                uint8_t yes = verb == telnet::kWill ? telnet::kDo : telnet::kWill;
                uint8_t no = verb == telnet::kWill ? telnet::kDont : telnet::kWont;
                telnet::append_negotiation(to_near, want ? yes : no, option);
            }
        }
        // Hostile messages that the fuzzer adds on the way to `near`.
        while (in.below(4) == 0 && sent_to_near < 64) {
            uint8_t verb = static_cast<uint8_t>(telnet::kWill + in.below(4));
            telnet::append_negotiation(to_near, verb, picks[in.below(sizeof picks)]);
            ++sent_to_near;
        }
        for (auto [verb, option] : answers(to_near)) {
            any = true;
            size_t before = to_far.size();
            near.on_negotiation(verb, option, to_far);
            FUZZ_CHECK(to_far.size() - before <= 3);  // one answer at most
        }
        if (!any) break;
        // Each message gets at most one answer, so this ends well within the bound.
        FUZZ_CHECK(++rounds < 200);
    }
    for (int option = 0; option < 256; ++option) {
        bool wanted = option == telnet::kOptBinary || option == telnet::kOptSuppressGoAhead ||
                      option == telnet::kOptComPort;
        if (!wanted) {
            FUZZ_CHECK(!near.local_enabled(static_cast<uint8_t>(option)));
            FUZZ_CHECK(!near.remote_enabled(static_cast<uint8_t>(option)));
        }
    }
    // With no hostile messages, the outcome is exactly the options both ends want.
    if (sent_to_near == 0) {
        for (uint8_t option : ours) {
            FUZZ_CHECK(near.local_enabled(option) == far_wants[option]);
            FUZZ_CHECK(near.remote_enabled(option) == far_wants[option]);
        }
    }
}

void fuzz_com_port_state(FuzzInput& in) {
    orva::ComPortState state;
    uint32_t replies = 0;
    std::optional<uint32_t> rate;
    std::optional<uint8_t> parity;
    while (!in.empty()) {
        auto payload = in.bytes(in.below(8));
        const orva::LineConditions line_before = state.line_bits;
        state.apply(payload);
        if (!payload.empty() && payload[0] == 105) ++replies;
        if (payload.size() >= 5 && payload[0] == 101)
            rate = uint32_t{payload[1]} << 24 | uint32_t{payload[2]} << 16 |
                   uint32_t{payload[3]} << 8 | payload[4];
        if (payload.size() >= 2 && payload[0] == 103) parity = payload[1];
        // Only the four device conditions are ever handed on, and they collect until taken.
        FUZZ_CHECK(!any(state.line_bits & ~orva::kDeviceConditions));
        FUZZ_CHECK((state.line_bits & line_before) == line_before);
        if (in.below(4) == 0) state.line_bits = orva::LineConditions::none;
    }
    FUZZ_CHECK(state.control_replies == replies);
    FUZZ_CHECK(state.rate == rate);
    FUZZ_CHECK(state.parity == parity);
    if (state.format_known()) {
        std::string text = state.line_params();
        FUZZ_CHECK(text.rfind(std::to_string(*state.rate), 0) == 0);
        FUZZ_CHECK(text.find_first_of("NOEMS?", std::to_string(*state.rate).size()) ==
                   std::to_string(*state.rate).size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    switch (in.below(5)) {
        case 0:
            fuzz_decoder(in);
            break;
        case 1:
            fuzz_escaping(in);
            break;
        case 2:
            fuzz_encoders(in);
            break;
        case 3:
            fuzz_negotiation(in);
            break;
        default:
            fuzz_com_port_state(in);
            break;
    }
    return 0;
}
