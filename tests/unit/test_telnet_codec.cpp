/*
 * Exercises the telnet layer in three parts: decoding a byte stream into data and events, escaping
 * data for the wire, and negotiating options. Decoder tests turn the output into a text trace, so
 * data and events can be compared in order however the input was cut. Escaping is compared with
 * simple bytewise models and also undone by the decoder. The negotiator tests pass messages
 * between two instances, or feed one by hand, and check both the answers and the resulting option
 * state.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/telnet_codec.h"
#include "platform/telnet_negotiator.h"

namespace orva::telnet {
namespace {

using Bytes = std::vector<uint8_t>;

// A readable trace of what the decoder produced: data as hex, events in brackets, in order.
std::string describe(const Event& e) {
    // Numbers inside brackets are decimal, while data bytes outside them are hex, so a 0xFF reads
    // as "255" in a payload and as "ff" in the data.
    std::string s;
    switch (e.kind) {
        case Event::Kind::kCommand:
            s = "[CMD " + std::to_string(e.code) + "]";
            break;
        case Event::Kind::kNegotiation:
            s = "[NEG " + std::to_string(e.code) + " " + std::to_string(e.option) + "]";
            break;
        case Event::Kind::kSubnegotiation:
            s = "[SB " + std::to_string(e.option);
            for (uint8_t b : e.payload) s += " " + std::to_string(b);
            if (e.truncated) s += " cut";
            s += "]";
            break;
    }
    return s;
}

std::string hex(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

// Feeds `input` in pieces of `chunk` bytes through an output buffer of `out_cap` bytes.
std::string decode_trace(const Bytes& input, size_t chunk, size_t out_cap) {
    Decoder decoder;
    std::string trace;
    Bytes out(out_cap);
    for (size_t start = 0; start < input.size(); start += chunk) {
        std::span<const uint8_t> piece(input.data() + start, std::min(chunk, input.size() - start));
        while (!piece.empty()) {
            DecodeStep step = decoder.decode(piece, out);
            // Data goes into the trace before the event of the same step, since those bytes came
            // first on the wire.
            for (size_t k = 0; k < step.produced; ++k) trace += hex(out[k]);
            if (step.has_event) trace += describe(decoder.event());
            EXPECT_TRUE(step.consumed > 0 || step.produced > 0 || step.has_event)
                << "no progress at " << start;
            // A step that does nothing would repeat for ever. The "!" ends the trace early and
            // makes it differ from every expected one.
            if (step.consumed == 0 && step.produced == 0 && !step.has_event) return trace + "!";
            piece = piece.subspan(step.consumed);
        }
    }
    return trace;
}

struct DecodeCase {
    const char* name;
    Bytes input;
    std::string expected;
};

// Expected traces show a subnegotiation as its option followed by the unescaped payload, whose
// first byte is the command. In the baud rate case IAC IAC becomes 255, and the next byte, 0xff -
// 1, is 254 and needs no escape. Where SE is lacking, the payload so far (6 16) is still reported
// before the negotiation that cut it off.
const std::vector<DecodeCase>& decode_cases() {
    static const std::vector<DecodeCase> cases = {
        {"plain data", {0x41, 0x00, 0x42}, "410042"},
        {"doubled IAC is one 0xFF", {0x41, kIac, kIac, 0x42, kIac, kIac}, "41ff42ff"},
        {"negotiation between data", {0x31, kIac, kWill, kOptBinary, 0x32}, "31[NEG 251 0]32"},
        {"command", {kIac, kNop, 0x33}, "[CMD 241]33"},
        {"baud rate reply with escaped 0xFF",
         {kIac, kSb, kOptComPort, kSetBaudrate + kServerReply, 0x00, 0x01, kIac, kIac, 0xff - 1,
          kIac, kSe, 0x34},
         "[SB 44 101 0 1 255 254]34"},
        {"SB payload full of 0xFF",
         {kIac, kSb, kOptComPort, kIac, kIac, kIac, kIac, kIac, kSe},
         "[SB 44 255 255]"},
        {"SB that lacks SE ends at the next command",
         {kIac, kSb, kOptComPort, 6, 0x10, kIac, kDo, kOptComPort, 0x35},
         "[SB 44 6 16][NEG 253 44]35"},
        {"data that follows a break command keeps its order",
         {0x36, kIac, kBreak, 0x00, 0x37},
         "36[CMD 243]0037"},
    };
    return cases;
}

TEST(TelnetDecoder, SplitsDataFromSequencesWhereverTheReadsEnd) {
    for (const DecodeCase& c : decode_cases()) {
        // Chunks from one byte up to the whole input put a read boundary at every place, also
        // between an IAC and the byte it belongs to. Output room of 1 makes the decoder stop and
        // resume after single data bytes. None of this may change the trace.
        for (size_t chunk = 1; chunk <= c.input.size(); ++chunk) {
            for (size_t out_cap : {size_t{1}, size_t{2}, size_t{64}}) {
                EXPECT_EQ(decode_trace(c.input, chunk, out_cap), c.expected)
                    << c.name << ", chunk " << chunk << ", output room " << out_cap;
            }
        }
    }
}

TEST(TelnetDecoder, CutsAnOverlongPayloadAndStaysInStep) {
    Bytes input = {kIac, kSb, kOptComPort};
    // Ten bytes more than fit: they are dropped, but the decoder must still read on to IAC SE.
    // Otherwise payload bytes would turn up as data in place of the 0x62 that follows.
    input.insert(input.end(), kMaxPayload + 10, 0x61);
    input.insert(input.end(), {kIac, kSe, 0x62});
    Decoder decoder;
    Bytes out(16);
    DecodeStep step = decoder.decode(input, out);
    ASSERT_TRUE(step.has_event);
    EXPECT_EQ(decoder.event().payload.size(), kMaxPayload);
    EXPECT_TRUE(decoder.event().truncated);
    step = decoder.decode(std::span<const uint8_t>(input).subspan(step.consumed), out);
    ASSERT_EQ(step.produced, 1u);
    EXPECT_EQ(out[0], 0x62);
}

TEST(TelnetDecoder, ReportsAHalfReadSequence) {
    Decoder decoder;
    Bytes out(4);
    // The read ends before even the option byte, so the decoder has to carry its state into the
    // next call.
    const Bytes half = {0x41, kIac, kSb};
    decoder.decode(half, out);
    EXPECT_TRUE(decoder.in_sequence());
    const Bytes rest = {kOptComPort, 1, kIac, kSe};
    DecodeStep step = decoder.decode(rest, out);
    EXPECT_TRUE(step.has_event);
    EXPECT_FALSE(decoder.in_sequence());
}

TEST(TelnetEscape, DoublesEveryIacAndNeverSplitsAPair) {
    const Bytes data = {0x01, kIac, 0x02, kIac, kIac};
    const Bytes whole = {0x01, kIac, kIac, 0x02, kIac, kIac, kIac, kIac};
    Bytes out(escaped_bound(data.size()));
    EscapeStep step = escape_data(data, out);
    EXPECT_EQ(step.consumed, data.size());
    out.resize(step.produced);
    EXPECT_EQ(out, whole);

    // Room for "01 FF" only: the 0xFF must wait, whole, for the next call.
    Bytes small(2);
    // 0x01 takes one of the two places and the escaped 0xFF needs two, 3 in all, so the call stops
    // after one byte and leaves a place unused.
    step = escape_data(data, small);
    EXPECT_EQ(step.consumed, 1u);
    EXPECT_EQ(step.produced, 1u);
}

TEST(TelnetEscape, RandomDataSurvivesEscapeAndDecode) {
    std::mt19937 rng(7);
    Bytes data(100000);
    // About a quarter of the bytes are forced to 0xFF, which gives many pairs and runs for the
    // 777-byte pieces to cut through. A 0xFF that was not doubled would show up below as an event
    // or as a wrong byte. The fixed seed keeps failures repeatable.
    for (auto& b : data) b = (rng() % 4 == 0) ? kIac : static_cast<uint8_t>(rng());
    Bytes wire;
    append_escaped(wire, data);
    Decoder decoder;
    Bytes back;
    Bytes out(1000);
    std::span<const uint8_t> rest(wire);
    while (!rest.empty()) {
        DecodeStep step = decoder.decode(rest.subspan(0, std::min<size_t>(rest.size(), 777)), out);
        ASSERT_FALSE(step.has_event);
        back.insert(back.end(), out.begin(), out.begin() + step.produced);
        rest = rest.subspan(step.consumed);
    }
    EXPECT_EQ(back, data);
}

// The byte-at-a-time forms of escaping and of mapping a partial send back to data, which the
// run-based ones must match exactly.
EscapeStep escape_bytewise(const Bytes& data, Bytes& out, size_t room) {
    EscapeStep step;
    out.clear();
    for (uint8_t b : data) {
        size_t cost = b == kIac ? 2 : 1;
        // Stops at the first byte that does not fit, even if a later one would, because the order
        // of the data must hold. With room 1, a leading 0xFF yields nothing consumed and nothing
        // produced.
        if (step.produced + cost > room) break;
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
        step.produced += cost;
        ++step.consumed;
    }
    return step;
}

EscapedCut cut_bytewise(const Bytes& data, size_t sent) {
    size_t covered = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        size_t cost = data[i] == kIac ? 2 : 1;
        if (covered + cost <= sent) {
            covered += cost;
            continue;
        }
        // Byte i is the first one not fully sent. Some of `sent` is left over only if i is a 0xFF
        // with one of its two bytes gone. For 01 FF 02, sent 2 gives {1, true} and sent 3 gives
        // {2, false}.
        return {i, covered < sent};
    }
    return {data.size(), false};
}

// Random bytes with runs of 0xFF of 1 to 5 bytes, about one run in every `spacing` bytes.
Bytes with_iac_runs(size_t n, unsigned seed, unsigned spacing) {
    std::mt19937 rng(seed);
    Bytes data;
    while (data.size() < n) {
        if (rng() % spacing == 0)
            data.insert(data.end(), 1 + rng() % 5, kIac);
        else
            data.push_back(static_cast<uint8_t>(rng() % 255));  // never 0xFF by chance
    }
    // The last run may overshoot by up to four bytes, so the excess is trimmed to give exactly
    // `n`.
    data.resize(n);
    return data;
}

struct EscapeCase {
    const char* name;
    Bytes data;
};
std::vector<EscapeCase> escape_cases() {
    return {
        {"empty", {}},
        {"no 0xFF", {0x00, 0x01, 0xFE, 0x7F}},
        {"only 0xFF", Bytes(7, kIac)},
        {"0xFF first and last", {kIac, 0x10, 0x20, kIac}},
        {"single 0xFF", {kIac}},
        {"sparse runs", with_iac_runs(300, 1, 40)},
        {"dense runs", with_iac_runs(300, 2, 3)},
        {"mixed", with_iac_runs(257, 3, 9)},
    };
}

TEST(TelnetEscapeRuns, EscapeMatchesTheBytewiseFormForEveryRoom) {
    for (const auto& c : escape_cases()) {
        const size_t whole = escaped_bound(c.data.size());
        for (size_t room = 0; room <= whole + 1; ++room) {
            Bytes want;
            EscapeStep expected = escape_bytewise(c.data, want, room);
            // The buffer's size is the room escape_data() may use, so it is made exactly `room`
            // long and shrunk to what was produced before the contents are compared.
            Bytes out(room);
            EscapeStep got = escape_data(c.data, out);
            out.resize(got.produced);
            ASSERT_EQ(got.consumed, expected.consumed) << c.name << ", room " << room;
            ASSERT_EQ(got.produced, expected.produced) << c.name << ", room " << room;
            ASSERT_EQ(out, want) << c.name << ", room " << room;
        }
    }
}

TEST(TelnetEscapeRuns, CutMatchesTheBytewiseFormAtEverySplitPoint) {
    for (const auto& c : escape_cases()) {
        Bytes wire;
        append_escaped(wire, c.data);
        // Every length the socket may take, and more than was offered.
        for (size_t sent = 0; sent <= wire.size() + 2; ++sent) {
            EscapedCut want = cut_bytewise(c.data, sent);
            EscapedCut got = escaped_cut(c.data, sent);
            ASSERT_EQ(got.whole, want.whole) << c.name << ", sent " << sent;
            ASSERT_EQ(got.half, want.half) << c.name << ", sent " << sent;
        }
    }
}

TEST(TelnetEscapeRuns, ACutSendResumedWithItsHalfRebuildsTheStream) {
    // What a device does with a partial send: the whole bytes are done, a half 0xFF has its
    // second IAC sent first next time, and the rest is escaped again from there.
    const Bytes data = with_iac_runs(5000, 4, 4);
    std::mt19937 rng(5);
    Bytes wire;
    size_t pos = 0;
    while (pos < data.size()) {
        const Bytes rest(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
        Bytes escaped;
        append_escaped(escaped, rest);
        // At least one byte is sent each round, so a round finishes or halves at least one data
        // byte and `pos` always advances.
        size_t sent = std::min<size_t>(escaped.size(), 1 + rng() % 97);
        wire.insert(wire.end(), escaped.begin(),
                    escaped.begin() + static_cast<std::ptrdiff_t>(sent));
        EscapedCut cut = escaped_cut(rest, sent);
        if (cut.half) wire.push_back(kIac);
        // A half-sent 0xFF is not in `whole`, but the IAC just added completes it, so it counts as
        // one more data byte done. Without that it would be escaped and sent a second time.
        pos += cut.whole + (cut.half ? 1 : 0);
    }
    Bytes expected;
    append_escaped(expected, data);
    EXPECT_EQ(wire, expected);
}

TEST(TelnetEncode, BuildsComPortMessagesWithEscapedValues) {
    Bytes out;
    append_com_port_u32(out, kSetBaudrate, 0x0001c2ff);
    append_com_port(out, kSetControl + kServerReply, kControlBreakOn);
    append_negotiation(out, kDo, kOptSuppressGoAhead);
    const Bytes expected = {kIac, kSb,  kOptComPort, kSetBaudrate, 0x00, 0x01, 0xc2,
                            kIac, kIac, kIac,        kSe,          kIac, kSb,  kOptComPort,
                            105,  5,    kIac,        kSe,          kIac, kDo,  kOptSuppressGoAhead};
    EXPECT_EQ(out, expected);

    Decoder decoder;
    Bytes data(4);
    DecodeStep step = decoder.decode(out, data);
    ASSERT_TRUE(step.has_event);
    // Decoding stops at the first message, whose payload is the command byte and four value bytes.
    // Skipping one byte leaves the full big-endian value with its 0xFF unescaped; skipping two
    // leaves only three bytes.
    EXPECT_EQ(read_u32(decoder.event().payload.subspan(1)), 0x0001c2ffu);
    EXPECT_EQ(read_u32(decoder.event().payload.subspan(2)), 0u) << "too short reads as 0";
}

// Runs two negotiators against each other until neither has anything to say.
int converse(Negotiator& a, Negotiator& b) {
    Bytes to_b, to_a;
    a.start(to_b);
    b.start(to_a);
    int rounds = 0;
    while ((!to_a.empty() || !to_b.empty()) && rounds < 50) {
        ++rounds;
        Bytes next_to_a, next_to_b;
        for (size_t i = 0; i + 3 <= to_b.size(); i += 3)
            b.on_negotiation(to_b[i + 1], to_b[i + 2], next_to_a);
        for (size_t i = 0; i + 3 <= to_a.size(); i += 3)
            a.on_negotiation(to_a[i + 1], to_a[i + 2], next_to_b);
        to_a = next_to_a;
        to_b = next_to_b;
    }
    return rounds;
}

TEST(TelnetNegotiator, TwoEagerSidesAgreeWithoutLooping) {
    Negotiator a({kOptBinary, kOptSuppressGoAhead, kOptComPort});
    Negotiator b({kOptBinary, kOptSuppressGoAhead, kOptComPort});
    EXPECT_LT(converse(a, b), 3);
    for (uint8_t option : {kOptBinary, kOptSuppressGoAhead, kOptComPort}) {
        EXPECT_TRUE(a.local_enabled(option) && a.remote_enabled(option)) << int(option);
        EXPECT_TRUE(b.local_enabled(option) && b.remote_enabled(option)) << int(option);
    }
}

TEST(TelnetNegotiator, RefusesOptionsItDoesNotWant) {
    Negotiator a({kOptBinary, kOptComPort});
    Negotiator b({kOptBinary, kOptSuppressGoAhead});
    EXPECT_LT(converse(a, b), 4);
    EXPECT_TRUE(a.local_enabled(kOptBinary) && b.remote_enabled(kOptBinary));
    // An option that only one side wants must end up off on both, here suppress-go-ahead from b
    // and com-port from a.
    EXPECT_FALSE(a.remote_enabled(kOptSuppressGoAhead));
    EXPECT_FALSE(b.local_enabled(kOptSuppressGoAhead));
    EXPECT_FALSE(a.local_enabled(kOptComPort));
    EXPECT_FALSE(b.remote_enabled(kOptComPort));
}

TEST(TelnetNegotiator, AnswersOnlyWhatItDidNotAskFor) {
    Negotiator n({kOptBinary});
    Bytes out;
    n.start(out);
    // The opening requests are thrown away so that `out` holds nothing but answers from here on.
    out.clear();
    n.on_negotiation(kDo, kOptBinary, out);  // the answer to our WILL
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(n.local_enabled(kOptBinary));
    n.on_negotiation(kDont, kOptBinary, out);  // the peer turns it off: we confirm once
    EXPECT_EQ(out, (Bytes{kIac, kWont, kOptBinary}));
    EXPECT_FALSE(n.local_enabled(kOptBinary));
    out.clear();
    n.on_negotiation(kDont, kOptBinary, out);  // already off: silence
    EXPECT_TRUE(out.empty());
    // Option 24 is not in the wanted list. An offer of it needs a refusal even though it is
    // already off, unlike the repeated DONT above, which asks for no change.
    n.on_negotiation(kWill, 24, out);
    EXPECT_EQ(out, (Bytes{kIac, kDont, 24}));
}

}  // namespace
}  // namespace orva::telnet
