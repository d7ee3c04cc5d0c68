#pragma once
// A scripted RFC 2217 server on 127.0.0.1 for tests of the network back-ends. It accepts one
// client, answers the Telnet negotiation and the COM-PORT commands as its Behaviour says, and
// records what the client sent. With `raw` it is a plain TCP peer (no Telnet at all).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/telnet_codec.h"

namespace orva::test {

using Bytes = std::vector<uint8_t>;

class FakeComPortServer {
  public:
    struct Behaviour {
        bool raw = false;              // plain TCP: no Telnet decoding, no answers
        bool answer_options = true;    // answer WILL/DO at all
        bool refuse_com_port = false;  // DONT COM-PORT
        bool answer_format = true;     // answer the rate and format queries
        bool answer_control = true;    // answer SET-CONTROL
        uint32_t rate = 115200;
        uint8_t datasize = 8;
        uint8_t parity = telnet::kParityNone;
        uint8_t stopsize = telnet::kStopOne;
        // Sent as NOTIFY-MODEMSTATE when the client sets the modem-state mask.
        std::optional<uint8_t> modem_on_mask = uint8_t{0xB0};
        Bytes greeting;          // data sent (escaped) as soon as the client connects
        int receive_buffer = 0;  // SO_RCVBUF of the accepted socket; 0 keeps the default
        // SO_SNDBUF of the accepted socket; 0 keeps the default. send_raw() holds the server's
        // lock while it sends, so a flood that a paused client leaves unread must fit here, or
        // the server could not read the client's answers until the client reads the flood.
        int send_buffer = 0;
    };

    explicit FakeComPortServer(Behaviour behaviour);
    FakeComPortServer() : FakeComPortServer(Behaviour{}) {}
    ~FakeComPortServer();

    std::string port() const { return std::to_string(port_); }

    // To the client; data is escaped unless the server is raw.
    void send_data(const Bytes& data);
    void send_raw(const Bytes& bytes);
    void notify_modem(uint8_t state);
    void notify_line(uint8_t state);
    // Closes the client's connection (a lost link).
    void drop_client();
    // Leaves the client's bytes in the socket until resume_reading(), so that it fills.
    void pause_reading();
    void resume_reading();

    // What the client sent: data bytes, and each COM-PORT payload in order.
    Bytes data() const;
    std::vector<Bytes> commands() const;
    // COM-PORT payloads that start with `command`.
    std::vector<Bytes> commands_of(uint8_t command) const;
    // How the client's connection ended: 0 still open, 1 in order (end of file), -1 reset.
    int client_ending() const;
    // Blocks until pred() holds (checked whenever something arrives) or the time is up.
    bool wait_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(3000)) const;

  private:
    bool connected_once() const;
    void run();
    void handle(const uint8_t* raw, size_t n);
    void on_event(const telnet::Event& event);
    void answer_com_port(std::span<const uint8_t> payload);
    void send_locked(const Bytes& bytes);

    Behaviour behaviour_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    bool read_paused_ = false;
    int client_ending_ = 0;
    telnet::Decoder decoder_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Bytes data_;
    std::vector<Bytes> commands_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 that nobody listens on.
std::string closed_local_port();

}  // namespace orva::test
