#pragma once
// A plain RFC 2217 client for tests, built on the project's Telnet codec: it records every data
// byte and every COM-PORT message the server sends, with where in the data each one came.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/telnet_codec.h"
#include "platform/telnet_negotiator.h"

namespace orva::test {

class TelnetTestClient {
  public:
    struct Notice {
        uint8_t command;             // as sent by the server (request code + 100)
        std::vector<uint8_t> value;  // unescaped
        size_t data_offset;          // how many data bytes had arrived before it
        double at;                   // seconds since connect
    };

    TelnetTestClient() = default;
    TelnetTestClient(const TelnetTestClient&) = delete;
    TelnetTestClient& operator=(const TelnetTestClient&) = delete;
    ~TelnetTestClient();

    // Connects to 127.0.0.1:port and, if `negotiate`, starts the option negotiation.
    bool connect(uint16_t port, bool negotiate = true);
    void close();

    void send_data(const std::vector<uint8_t>& bytes);
    void send_com_port(uint8_t command, uint8_t value);
    void send_com_port_u32(uint8_t command, uint32_t value);

    // Reads until `done` holds or `seconds` pass; true when `done` held.
    bool pump_until(const std::function<bool()>& done, double seconds);
    // Reads for `seconds` whatever comes.
    void pump_for(double seconds);
    // Reads until n data bytes have come (or the time is up); true when they did.
    bool wait_data(size_t n, double seconds);
    // Waits for the reply to `command` after `from` notices; the reply's value.
    std::optional<std::vector<uint8_t>> wait_reply(uint8_t command, double seconds,
                                                   size_t from = 0);
    // The last NOTIFY-MODEMSTATE value, none before the first.
    std::optional<uint8_t> modem_state() const;
    // Waits until the last modem state, masked, equals `want`.
    bool wait_modem_state(uint8_t mask, uint8_t want, double seconds);
    bool closed_by_server() const { return eof_; }
    double seconds_since_connect() const;

    std::vector<uint8_t> data;
    std::vector<Notice> notices;
    // Off: the server's negotiations go unanswered, as by a client that took them as answers.
    bool answer_negotiations = true;
    telnet::Negotiator negotiator{telnet::kOptBinary, telnet::kOptSuppressGoAhead,
                                  telnet::kOptComPort};

  private:
    void write_all(const std::vector<uint8_t>& bytes);
    void read_available(int timeout_ms);

    int fd_ = -1;
    bool eof_ = false;
    double connected_at_ = 0;
    telnet::Decoder decoder_;
};

}  // namespace orva::test
