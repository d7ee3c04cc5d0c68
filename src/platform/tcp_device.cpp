#include "platform/tcp_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/line_format.h"
#include "platform/line_pacer.h"
#include "platform/socket_watch.h"
#include "platform/tcp_socket.h"

namespace orva {
namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kDrainTimeoutMs = 3000;
using Io = SocketResult::Kind;

class TcpDevice final : public LineDevice {
  public:
    TcpDevice(std::unique_ptr<SocketWatch> watch, uint32_t rate, bool paced)
        : watch_(std::move(watch)), fd_(watch_->socket()), rate_(rate) {
        // A raw stream is taken as 8N1: ten bit times a character.
        if (paced) pacer_.set_rate(rate / 10.0);
    }

    int read_fd() const override { return watch_->read_handle(); }
    int write_fd() const override { return watch_->write_handle(); }

    LineInput read(uint8_t* dst, size_t cap) override {
        LineInput in;
        if (closed_) {
            in.closed = true;
            return in;
        }
        if (cap == 0) return in;  // a recv of nothing says nothing about the connection
        SocketResult got = watch_->receive(dst, cap);
        if (got.kind == Io::kDone) {
            in.bytes = got.bytes;
        } else if (got.kind != Io::kWouldBlock) {
            lose_connection();
            in.closed = true;
            in.modem_changed = true;
        }
        return in;
    }

    ssize_t write(const uint8_t* src, size_t n) override {
        if (closed_) return -1;
        if (n == 0) return 0;
        const auto now = std::chrono::steady_clock::now();
        const size_t allowed = pacer_.allow(n, now);
        if (allowed == 0) return 0;
        SocketResult sent = watch_->send(src, allowed);
        if (sent.kind == Io::kWouldBlock) {
            pacer_.output_full();  // write_fd() shows when it takes more
            return 0;
        }
        if (sent.kind != Io::kDone) {
            lose_connection();
            return -1;
        }
        pacer_.took(sent.bytes, allowed, now);
        return static_cast<ssize_t>(sent.bytes);
    }
    int output_retry_ms() const override {
        return pacer_.write_retry_ms(std::chrono::steady_clock::now());
    }

    // What the peer has not acknowledged yet: on its way, or in its buffers.
    // Not yet acknowledged, or not yet sent by the far line at its rate: whichever is more.
    size_t output_queued() override {
        if (closed_) return 0;
        return std::max(static_cast<size_t>(unsent_bytes(fd_)),
                        pacer_.ahead(std::chrono::steady_clock::now()));
    }

    // TCP holds what the ring cannot take.
    bool flow_controlled() const override { return true; }
    bool set_input_low_water(size_t bytes) override {
        return !closed_ && set_receive_low_water(fd_, bytes);
    }
    ModemLines modem_status() override {
        ModemLines bits = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
        if (closed_) bits &= ~ModemLines::dcd;
        return bits;
    }
    void set_rts(bool) override {}
    void set_dtr(bool) override {}
    // Raw TCP has no way to carry a break.
    void set_break(bool) override {}
    bool can_break() const override { return false; }

    // Like a tty's input flush: what has arrived and not been read is dropped.
    void flush_input() override {
        uint8_t scrap[4096];
        while (!closed_ && watch_->receive(scrap, sizeof scrap).kind == Io::kDone) {
        }
    }
    // Bytes handed to the socket cannot be recalled.
    void flush_output() override {}

    void drain(int limit_ms) override {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(kDrainTimeoutMs, limit_ms));
        while (!closed_ && unsent_bytes(fd_) > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::string line_params() override { return line_format_text({.rate = rate_}); }
    std::string gone_reason() const override { return "connection closed by the server"; }

  private:
    void lose_connection() { closed_ = true; }

    const std::unique_ptr<SocketWatch> watch_;
    const int fd_;
    uint32_t rate_;
    // Data goes out at the rate given with the name, a little ahead of the line; the last write
    // stopped there (not at a full socket), so the engine tries again on the pacer's time.
    LinePacer pacer_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<LineDevice> open_tcp_device(const std::string& host, const std::string& port,
                                            uint32_t rate, std::string& error, bool paced) {
    int fd = connect_tcp(host, port, kConnectTimeoutMs, error);
    if (fd < 0) return nullptr;
    auto watch = make_socket_watch(fd, SocketWatchKind::kPlain, error);
    if (!watch) {
        error = "tcp://" + host_port_text(host, port) + ": " + error;
        return nullptr;
    }
    return std::make_unique<TcpDevice>(std::move(watch), rate, paced);
}

}  // namespace orva
