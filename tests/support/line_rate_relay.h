#pragma once
// A terminal server in miniature, for tests: two RFC 2217 ports on 127.0.0.1 whose lines are
// joined. What one client sends goes out on its port's line at the line's rate, and the
// server reads that client's socket only as fast as its UART buffer drains, as a server that
// feeds a real UART does: whatever the client hands over faster waits in the TCP buffers
// between them (about 128 KiB on Linux by default). A break (SET-CONTROL) is put on the line as
// soon as it is read, as setting it on a UART does, so the data still in the UART buffer
// follows it; the other client gets it as NOTIFY-LINESTATE and a NUL byte. A client that
// leaves does not take back what its UART buffer still holds. PURGE-DATA is
// answered and does nothing, as on servers that do not implement it. Both ports report CTS,
// DSR and DCD present.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/telnet_codec.h"

namespace orva::test {

class LineRateRelay {
  public:
    struct Options {
        uint32_t rate = 115200;     // 8N1: ten bit times a character
        size_t uart_buffer = 4096;  // characters the server holds for its line
    };

    explicit LineRateRelay(Options options);
    LineRateRelay() : LineRateRelay(Options{}) {}
    ~LineRateRelay();
    LineRateRelay(const LineRateRelay&) = delete;
    LineRateRelay& operator=(const LineRateRelay&) = delete;

    // "rfc2217://127.0.0.1:PORT" of port 0 or 1.
    std::string name(int end) const;

  private:
    using Clock = std::chrono::steady_clock;

    struct End {
        int listen_fd = -1;
        int client_fd = -1;
        bool closing = false;  // the client has gone: the line is drained, then it is dropped
        uint16_t port = 0;
        telnet::Decoder decoder;
        std::vector<uint8_t> out;  // to this end's client
        // The UART buffer of this port's line towards the other.
        std::deque<uint8_t> line;
        Clock::time_point next_char{};
    };

    void run();
    void receive(int e, Clock::time_point now);
    void on_event(int e, const telnet::Event& event);
    void answer_com_port(int e, std::span<const uint8_t> payload);
    void carry_line(int e, Clock::time_point now);
    void send_break(int to);
    void flush(int e);
    void drop(int e);

    const Options options_;
    const Clock::duration char_time_;
    End ends_[2];
    int wake_pipe_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orva::test
