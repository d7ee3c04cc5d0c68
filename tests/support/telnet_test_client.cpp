#include "support/telnet_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace orva::test {
namespace {
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

TelnetTestClient::~TelnetTestClient() {
    close();
}

bool TelnetTestClient::connect(uint16_t port, bool negotiate) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_at_ = monotonic_seconds();
    if (!negotiate) return true;
    std::vector<uint8_t> out;
    negotiator.start(out);
    write_all(out);
    return true;
}

void TelnetTestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

double TelnetTestClient::seconds_since_connect() const {
    return monotonic_seconds() - connected_at_;
}

void TelnetTestClient::write_all(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // Keep reading while writing, so that a server that answers cannot block us both.
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        poll(&p, 1, 1000);
        if (p.revents & POLLIN) read_available(0);
        if (!(p.revents & POLLOUT)) continue;
        ssize_t n =
            send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) done += static_cast<size_t>(n);
    }
}

void TelnetTestClient::send_data(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    telnet::append_escaped(out, bytes);
    write_all(out);
}

void TelnetTestClient::send_com_port(uint8_t command, uint8_t value) {
    std::vector<uint8_t> out;
    telnet::append_com_port(out, command, value);
    write_all(out);
}

void TelnetTestClient::send_com_port_u32(uint8_t command, uint32_t value) {
    std::vector<uint8_t> out;
    telnet::append_com_port_u32(out, command, value);
    write_all(out);
}

void TelnetTestClient::read_available(int timeout_ms) {
    if (fd_ < 0 || eof_) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    uint8_t buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) eof_ = true;
    if (n <= 0) return;
    std::span<const uint8_t> in(buf, static_cast<size_t>(n));
    std::vector<uint8_t> replies;
    uint8_t out[8192];
    while (!in.empty()) {
        telnet::DecodeStep step = decoder_.decode(in, out);
        data.insert(data.end(), out, out + step.produced);
        in = in.subspan(step.consumed);
        if (!step.has_event) continue;
        const telnet::Event& e = decoder_.event();
        if (e.kind == telnet::Event::Kind::kNegotiation && answer_negotiations)
            negotiator.on_negotiation(e.code, e.option, replies);
        if (e.kind == telnet::Event::Kind::kSubnegotiation && e.option == telnet::kOptComPort &&
            !e.payload.empty()) {
            notices.push_back({e.payload[0],
                               std::vector<uint8_t>(e.payload.begin() + 1, e.payload.end()),
                               data.size(), seconds_since_connect()});
        }
    }
    if (!replies.empty()) send(fd_, replies.data(), replies.size(), MSG_NOSIGNAL);
}

bool TelnetTestClient::pump_until(const std::function<bool()>& done, double seconds) {
    double deadline = monotonic_seconds() + seconds;
    while (!done()) {
        double left = deadline - monotonic_seconds();
        if (left <= 0 || eof_ || fd_ < 0) return done();
        read_available(static_cast<int>(std::min(left, 0.05) * 1000) + 1);
    }
    return true;
}

void TelnetTestClient::pump_for(double seconds) {
    pump_until([] { return false; }, seconds);
}

bool TelnetTestClient::wait_data(size_t n, double seconds) {
    return pump_until([&] { return data.size() >= n; }, seconds);
}

std::optional<std::vector<uint8_t>> TelnetTestClient::wait_reply(uint8_t command, double seconds,
                                                                 size_t from) {
    std::optional<std::vector<uint8_t>> found;
    pump_until(
        [&] {
            for (size_t i = from; i < notices.size(); ++i) {
                if (notices[i].command == command + telnet::kServerReply) {
                    found = notices[i].value;
                    return true;
                }
            }
            return false;
        },
        seconds);
    return found;
}

std::optional<uint8_t> TelnetTestClient::modem_state() const {
    for (auto it = notices.rbegin(); it != notices.rend(); ++it) {
        if (it->command == telnet::kNotifyModemstate + telnet::kServerReply && !it->value.empty())
            return it->value[0];
    }
    return std::nullopt;
}

bool TelnetTestClient::wait_modem_state(uint8_t mask, uint8_t want, double seconds) {
    return pump_until(
        [&] {
            auto state = modem_state();
            return state && (*state & mask) == want;
        },
        seconds);
}

}  // namespace orva::test
