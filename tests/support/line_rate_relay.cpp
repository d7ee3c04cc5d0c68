#include "support/line_rate_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/loopback_listener.h"

namespace orva::test {
namespace {

using namespace telnet;

// A client that stops reading must not grow our buffer without bound: the far line then waits.
constexpr size_t kOutLimit = 65536;

}  // namespace

LineRateRelay::LineRateRelay(Options options)
    : options_(options),
      char_time_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(10.0 / options.rate))) {
    for (End& end : ends_) end.listen_fd = listen_on_loopback(end.port, /*nonblocking=*/true);
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

LineRateRelay::~LineRateRelay() {
    stop_ = true;
    char c = 0;
    [[maybe_unused]] ssize_t ignored = write(wake_pipe_[1], &c, 1);
    thread_.join();
    for (End& end : ends_) {
        if (end.client_fd >= 0) close(end.client_fd);
        close(end.listen_fd);
    }
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
}

std::string LineRateRelay::name(int end) const {
    return "rfc2217://127.0.0.1:" + std::to_string(ends_[end].port);
}

void LineRateRelay::run() {
    while (!stop_) {
        const auto now = Clock::now();
        int timeout_ms = 1000;
        for (int e = 0; e < 2; ++e) {
            carry_line(e, now);
            if (ends_[e].closing && ends_[e].line.empty()) drop(e);
            if (!ends_[e].line.empty() && ends_[1 - e].out.size() < kOutLimit) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(ends_[e].next_char - now);
                timeout_ms = std::min<int>(timeout_ms, std::max<int>(0, left.count()));
            }
        }
        for (int e = 0; e < 2; ++e) flush(e);
        pollfd fds[3] = {{wake_pipe_[0], POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        for (int e = 0; e < 2; ++e) {
            End& end = ends_[e];
            if (end.client_fd < 0) {
                fds[1 + e] = {end.listen_fd, POLLIN, 0};
                continue;
            }
            short events = 0;
            // Read only what the UART buffer has room for: the rest waits in TCP.
            if (!end.closing && end.line.size() < options_.uart_buffer) events |= POLLIN;
            if (!end.out.empty()) events |= POLLOUT;
            fds[1 + e] = {end.client_fd, events, 0};
        }
        if (poll(fds, 3, timeout_ms) < 0 && errno != EINTR) return;
        for (int e = 0; e < 2; ++e) {
            End& end = ends_[e];
            const short got = fds[1 + e].revents;
            if (end.client_fd < 0) {
                if (got & POLLIN) {
                    end.client_fd =
                        accept4(end.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    int one = 1;
                    setsockopt(end.client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                }
                continue;
            }
            if (got & (POLLIN | POLLHUP | POLLERR)) receive(e, Clock::now());
        }
    }
}

void LineRateRelay::receive(int e, Clock::time_point now) {
    End& end = ends_[e];
    if (end.line.size() >= options_.uart_buffer) return;
    uint8_t raw[1024];
    const size_t room = std::min(sizeof raw, options_.uart_buffer - end.line.size());
    ssize_t n = recv(end.client_fd, raw, room, 0);
    if (n == 0) {
        // The client has gone; the UART still sends what it holds.
        end.closing = true;
        return;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        drop(e);
        return;
    }
    if (n < 0) return;
    if (end.line.empty()) end.next_char = std::max(end.next_char, now);
    uint8_t data[1024];
    size_t pos = 0;
    while (pos < static_cast<size_t>(n)) {
        DecodeStep step = end.decoder.decode(
            std::span<const uint8_t>(raw + pos, static_cast<size_t>(n) - pos), data);
        end.line.insert(end.line.end(), data, data + step.produced);
        pos += step.consumed;
        if (step.has_event) on_event(e, end.decoder.event());
    }
}

void LineRateRelay::on_event(int e, const Event& event) {
    End& end = ends_[e];
    if (event.kind == Event::Kind::kNegotiation) {
        if (event.code == kWill) append_negotiation(end.out, kDo, event.option);
        if (event.code == kDo)
            append_negotiation(end.out, event.option == kOptComPort ? kWont : kWill, event.option);
        return;
    }
    if (event.kind == Event::Kind::kSubnegotiation && event.option == kOptComPort &&
        !event.payload.empty())
        answer_com_port(e, event.payload);
}

void LineRateRelay::answer_com_port(int e, std::span<const uint8_t> payload) {
    End& end = ends_[e];
    const uint8_t command = payload[0];
    const uint8_t value = payload.size() > 1 ? payload[1] : 0;
    switch (command) {
        case kSetBaudrate:
            append_com_port_u32(end.out, kSetBaudrate + kServerReply, options_.rate);
            break;
        case kSetDatasize:
            append_com_port(end.out, command + kServerReply, 8);
            break;
        case kSetParity:
            append_com_port(end.out, command + kServerReply, kParityNone);
            break;
        case kSetStopsize:
            append_com_port(end.out, command + kServerReply, kStopOne);
            break;
        case kSetControl:
            // Put on the line at once, as a server that sets the break on its UART does: the
            // data still in the UART buffer follows it.
            if (value == kControlBreakOn) send_break(1 - e);
            append_com_port(end.out, command + kServerReply, value);
            break;
        case kSetModemstateMask:
            append_com_port(end.out, command + kServerReply, value);
            append_com_port(end.out, kNotifyModemstate + kServerReply,
                            kModemstateCts | kModemstateDsr | kModemstateDcd);
            break;
        default:
            append_com_port(end.out, command + kServerReply, value);
            break;
    }
}

void LineRateRelay::carry_line(int e, Clock::time_point now) {
    End& end = ends_[e];
    End& far = ends_[1 - e];
    while (!end.line.empty() && end.next_char <= now && far.out.size() < kOutLimit) {
        const uint8_t byte = end.line.front();
        end.line.pop_front();
        end.next_char += char_time_;
        // Nobody on the far port: the line's bytes are lost.
        if (far.client_fd >= 0) append_escaped(far.out, {&byte, 1});
    }
}

void LineRateRelay::send_break(int to) {
    End& far = ends_[to];
    if (far.client_fd < 0) return;
    append_com_port(far.out, kNotifyLinestate + kServerReply, kLinestateBreak);
    const uint8_t nul = 0;
    append_escaped(far.out, {&nul, 1});
}

void LineRateRelay::flush(int e) {
    End& end = ends_[e];
    while (end.client_fd >= 0 && !end.out.empty()) {
        ssize_t n = send(end.client_fd, end.out.data(), end.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) drop(e);
        if (n <= 0) return;
        end.out.erase(end.out.begin(), end.out.begin() + n);
    }
}

void LineRateRelay::drop(int e) {
    End& end = ends_[e];
    close(end.client_fd);
    end.client_fd = -1;
    end.closing = false;
    end.decoder = Decoder();
    end.out.clear();
    end.line.clear();
}

}  // namespace orva::test
