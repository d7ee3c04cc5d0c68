#include "rfc2217_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"

namespace nullmodem {

namespace tn = orva::telnet;

namespace {
// Paced: a small receive buffer, so that a fast sender is held back by TCP instead of by
// megabytes sitting in the kernel. Unpaced: big reads for throughput.
constexpr int kPacedReceiveBuffer = 4096;
constexpr size_t kPacedChunk = 1024;
constexpr size_t kUnpacedChunk = 1 << 16;
// Unpaced: the output may pile up this much before the cable stops feeding this end.
constexpr size_t kUnpacedOutputLimit = 1 << 18;

const char kSignature[] = "orva-nullmodem";

// The largest and smallest rates a client may set: the same bounds as --rate.
constexpr uint32_t kMinRate = 50;
constexpr uint32_t kMaxRate = 100'000'000;
constexpr char kParities[] = "NOEMS";  // in the order of the telnet codes 1 to 5

uint8_t parity_code(char parity) {
    switch (parity) {
        case 'O':
            return tn::kParityOdd;
        case 'E':
            return tn::kParityEven;
        case 'M':
            return tn::kParityMark;
        case 'S':
            return tn::kParitySpace;
        default:
            return tn::kParityNone;
    }
}
}  // namespace

Rfc2217End::Rfc2217End(char label, uint16_t port, const LineFormat& format, bool unpaced)
    : label_(label),
      port_(port),
      start_format_(format),
      format_(format),
      unpaced_(unpaced),
      in_(unpaced ? kUnpacedChunk : kPacedChunk),
      decoded_(unpaced ? kUnpacedChunk : kPacedChunk) {}

Rfc2217End::~Rfc2217End() {
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
}

bool Rfc2217End::setup(std::string& error) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit the buffer size, and it must be set before listen() to count.
    if (!unpaced_) {
        int size = kPacedReceiveBuffer;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

std::string Rfc2217End::name() const {
    return "rfc2217://127.0.0.1:" + std::to_string(port_);
}

void Rfc2217End::accept_client() {
    // A client that has just closed is not yet gone: the newcomer waits in the backlog until
    // its close is handled, and then starts the next session.
    if (client_ >= 0 && client_hung_up()) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) {
        // One program per end, as on a real port: a second is told so in plain text.
        static const char busy[] = "\r\nPort already in use\r\n";
        ssize_t ignored = ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
        (void)ignored;
        note("%c: a second client turned away", label_);
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    ++connections_;
    // Each program finds the port as the cable was started, whatever the one before set.
    format_ = start_format_;
    decoder_ = std::make_unique<tn::Decoder>();
    negotiator_ = std::make_unique<tn::Negotiator>(
        std::initializer_list<uint8_t>{tn::kOptBinary, tn::kOptSuppressGoAhead, tn::kOptComPort});
    com_port_ready_ = false;
    // A port that a program opens comes up with RTS and DTR on.
    rts_ = dtr_ = true;
    break_on_ = suspended_ = false;
    linestate_mask_ = 0;
    modemstate_mask_ = 255;
    lines_sent_ = -1;
    in_pos_ = in_len_ = 0;
    out_.clear();
    out_sent_ = 0;
    negotiator_->start(out_);
    note("%c: client connected", label_);
    flush_output();
}

bool Rfc2217End::client_hung_up() const {
    pollfd p{client_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void Rfc2217End::drop_client(const char* why) {
    note("%c: client gone (%s)", label_, why);
    close(client_);
    client_ = -1;
    rts_ = dtr_ = false;
    format_ = start_format_;
    out_.clear();
    out_sent_ = 0;
    in_pos_ = in_len_ = 0;
}

void Rfc2217End::set_modem_state(uint8_t lines) {
    lines_ = lines;
    if (client_ < 0 || !com_port_ready_) return;
    if (lines_sent_ >= 0 && lines_sent_ == lines) return;
    uint8_t changed = lines_sent_ < 0 ? 0 : static_cast<uint8_t>(lines ^ lines_sent_);
    uint8_t deltas = 0;
    if (changed & kSeesCts) deltas |= tn::kModemstateDeltaCts;
    if (changed & kSeesDsr) deltas |= tn::kModemstateDeltaDsr;
    if (changed & kSeesDcd) deltas |= tn::kModemstateDeltaDcd;
    if (lines_sent_ >= 0 && ((changed | deltas) & modemstate_mask_) == 0) {
        lines_sent_ = lines;
        return;
    }
    lines_sent_ = lines;
    tn::append_com_port(out_, tn::kNotifyModemstate + tn::kServerReply,
                        static_cast<uint8_t>((lines | deltas) & modemstate_mask_));
    flush_output();
}

void Rfc2217End::send_modem_state() {
    if (client_ < 0 || !com_port_ready_ || modemstate_mask_ == 0) return;
    lines_sent_ = lines_;
    tn::append_com_port(out_, tn::kNotifyModemstate + tn::kServerReply, lines_ & modemstate_mask_);
}

bool Rfc2217End::can_receive() const {
    if (client_ < 0) return true;
    if (suspended_) return false;
    return unpaced_ ? output_pending() < kUnpacedOutputLimit : output_pending() == 0;
}

size_t Rfc2217End::receive(const uint8_t* bytes, size_t n, uint8_t first_bits) {
    if (client_ < 0) return n;
    if (n == 0) return 0;
    if (first_bits & linestate_mask_)
        tn::append_com_port(out_, tn::kNotifyLinestate + tn::kServerReply,
                            first_bits & linestate_mask_);
    tn::append_escaped(out_, {bytes, n});
    flush_output();
    return n;
}

void Rfc2217End::flush_output() {
    while (client_ >= 0 && output_pending() > 0) {
        ssize_t n = send(client_, out_.data() + out_sent_, output_pending(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) drop_client(std::strerror(errno));
            break;
        }
        out_sent_ += static_cast<size_t>(n);
    }
    if (output_pending() == 0) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ > out_.size() / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(out_sent_));
        out_sent_ = 0;
    }
}

void Rfc2217End::add_poll_fds(std::vector<pollfd>& fds, bool want_input) {
    listener_slot_ = client_slot_ = -1;
    // Watched while a client is served too, so that a second one is turned away with a word
    // rather than left waiting in the backlog; but not while the client has hung up and its
    // close is still to be handled, since the newcomer is then the next session's.
    if (listener_ >= 0 && !(client_ >= 0 && client_hung_up())) {
        listener_slot_ = static_cast<int>(fds.size());
        fds.push_back({listener_, POLLIN, 0});
    }
    if (client_ < 0) return;
    short events = POLLRDHUP;
    if (want_input && in_pos_ == in_len_) events |= POLLIN;
    if (output_pending() > 0) events |= POLLOUT;
    client_slot_ = static_cast<int>(fds.size());
    fds.push_back({client_, events, 0});
}

void Rfc2217End::read_input() {
    ssize_t n = read(client_, in_.data(), in_.size());
    if (n > 0) {
        in_pos_ = 0;
        in_len_ = static_cast<size_t>(n);
    } else if (n == 0) {
        drop_client("closed");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop_client(std::strerror(errno));
    }
}

void Rfc2217End::service(const std::vector<pollfd>& fds, EndSink& sink) {
    if (listener_slot_ >= 0 && (fds[listener_slot_].revents & POLLIN)) {
        const bool serving = client_ >= 0;
        accept_client();
        if (!serving) return;
    }
    if (client_slot_ >= 0 && client_ >= 0) {
        short revents = fds[client_slot_].revents;
        if (revents & POLLOUT) flush_output();
        if (client_ >= 0 && input_lost_ && (revents & POLLRDHUP)) {
            drop_client("closed");
        } else if (client_ >= 0 && (revents & POLLIN)) {
            read_input();
        } else if (client_ >= 0 && (revents & (POLLERR | POLLHUP | POLLNVAL))) {
            drop_client("connection lost");
        }
    }
    if (client_ >= 0) decode_input(sink);
}

void Rfc2217End::decode_input(EndSink& sink) {
    while (client_ >= 0 && in_pos_ < in_len_) {
        size_t room = sink.room();
        if (room == 0) break;
        std::span<uint8_t> out(decoded_.data(), std::min(room, decoded_.size()));
        tn::DecodeStep step = decoder_->decode({in_.data() + in_pos_, in_len_ - in_pos_}, out);
        in_pos_ += step.consumed;
        if (step.produced) sink.data(decoded_.data(), step.produced);
        if (step.has_event) on_event(decoder_->event(), sink);
    }
    flush_output();
}

void Rfc2217End::on_event(const tn::Event& event, EndSink& sink) {
    switch (event.kind) {
        case tn::Event::Kind::kNegotiation:
            negotiator_->on_negotiation(event.code, event.option, out_);
            if (!com_port_ready_ && negotiator_->remote_enabled(tn::kOptComPort)) {
                com_port_ready_ = true;
                send_modem_state();
            }
            break;
        case tn::Event::Kind::kCommand:
            if (event.code == tn::kBreak) {
                note("%c: telnet BREAK", label_);
                sink.line_break();
            }
            break;
        case tn::Event::Kind::kSubnegotiation:
            if (event.option != tn::kOptComPort || event.payload.empty()) break;
            // A client whose WILL crossed our DO may take the option as agreed and never say
            // WILL itself; its first COM-PORT request shows that it speaks the option.
            if (!com_port_ready_) {
                com_port_ready_ = true;
                send_modem_state();
            }
            on_com_port(event.payload[0], event.payload.subspan(1), sink);
            break;
    }
}

void Rfc2217End::reply(uint8_t command, uint8_t value) {
    tn::append_com_port(out_, command + tn::kServerReply, value);
}

void Rfc2217End::on_com_port(uint8_t command, std::span<const uint8_t> value, EndSink& sink) {
    uint8_t v = value.empty() ? 0 : value[0];
    switch (command) {
        case 0: {  // SIGNATURE: answer a query with our name
            if (!value.empty()) break;
            std::vector<uint8_t> payload = {tn::kServerReply};
            payload.insert(payload.end(), kSignature, kSignature + sizeof kSignature - 1);
            tn::append_subnegotiation(out_, tn::kOptComPort, payload);
            break;
        }
        case tn::kSetBaudrate:
        case tn::kSetDatasize:
        case tn::kSetParity:
        case tn::kSetStopsize:
            on_set_format(command, value);
            break;
        case tn::kSetControl:
            on_set_control(v, sink);
            break;
        case tn::kNotifyLinestate:  // a poll
            reply(command, 0);
            break;
        case tn::kNotifyModemstate:  // a poll
            send_modem_state();
            break;
        case tn::kFlowControlSuspend:
            suspended_ = true;
            break;
        case tn::kFlowControlResume:
            suspended_ = false;
            break;
        case tn::kSetLinestateMask:
            linestate_mask_ = v;
            reply(command, v);
            break;
        case tn::kSetModemstateMask:
            modemstate_mask_ = v;
            reply(command, v);
            send_modem_state();
            break;
        case tn::kPurgeData:
            note("%c: purge %u", label_, v);
            sink.purge(v);
            reply(command, v);
            break;
        default:
            break;
    }
}

// A value of 0 asks; a value the port cannot take is refused by answering with what it has.
void Rfc2217End::on_set_format(uint8_t command, std::span<const uint8_t> value) {
    const LineFormat before = format_;
    uint8_t v = value.empty() ? 0 : value[0];
    switch (command) {
        case tn::kSetBaudrate: {
            uint32_t asked = tn::read_u32(value);
            if (asked >= kMinRate && asked <= kMaxRate) format_.rate = asked;
            tn::append_com_port_u32(out_, command + tn::kServerReply, format_.rate);
            break;
        }
        case tn::kSetDatasize:
            if (v >= 5 && v <= 8) format_.data_bits = v;
            reply(command, static_cast<uint8_t>(format_.data_bits));
            break;
        case tn::kSetParity:
            if (v >= 1 && v <= 5) format_.parity = kParities[v - 1];
            reply(command, parity_code(format_.parity));
            break;
        case tn::kSetStopsize:  // 1.5 stop bits (3) is not offered
            if (v == tn::kStopOne || v == tn::kStopTwo)
                format_.stop_bits = v == tn::kStopTwo ? 2 : 1;
            reply(command, format_.stop_bits == 2 ? tn::kStopTwo : tn::kStopOne);
            break;
    }
    if (!(format_ == before))
        note("%c: port set to %u %s", label_, format_.rate, format_.text().c_str());
}

void Rfc2217End::on_set_control(uint8_t value, EndSink& sink) {
    switch (value) {
        case tn::kControlFlowQuery:
            reply(tn::kSetControl, 1);  // no flow control
            return;
        case tn::kControlBreakQuery:
            reply(tn::kSetControl, break_on_ ? tn::kControlBreakOn : tn::kControlBreakOff);
            return;
        case tn::kControlBreakOn:
            if (!break_on_) {
                note("%c: break", label_);
                sink.line_break();
            }
            break_on_ = true;
            break;
        case tn::kControlBreakOff:
            break_on_ = false;
            break;
        case tn::kControlDtrQuery:
            reply(tn::kSetControl, dtr_ ? tn::kControlDtrOn : tn::kControlDtrOff);
            return;
        case tn::kControlDtrOn:
        case tn::kControlDtrOff:
            dtr_ = value == tn::kControlDtrOn;
            note("%c: DTR %s", label_, dtr_ ? "on" : "off");
            break;
        case tn::kControlRtsQuery:
            reply(tn::kSetControl, rts_ ? tn::kControlRtsOn : tn::kControlRtsOff);
            return;
        case tn::kControlRtsOn:
        case tn::kControlRtsOff:
            rts_ = value == tn::kControlRtsOn;
            note("%c: RTS %s", label_, rts_ ? "on" : "off");
            break;
        case 13:  // inbound flow control query
            reply(tn::kSetControl, 14);
            return;
        default:  // flow control settings: there is none on this cable, but agree
            break;
    }
    reply(tn::kSetControl, value);
}

}  // namespace nullmodem
