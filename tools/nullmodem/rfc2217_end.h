/*
 * Bridges a TCP client to the null modem by carrying serial data, port settings and modem lines
 * over one Telnet stream. Input waits in a buffer until it is decoded into events for an EndSink,
 * and output waits in another until it is sent. The work is poll-driven: descriptors are offered
 * through add_poll_fds, and service takes the poll results. The client descriptor decides whether
 * the end counts as open.
 */
#pragma once
// An end served as an RFC 2217 (Telnet COM-PORT) server on 127.0.0.1, one client at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "end.h"
#include "line_format.h"
#include "platform/telnet_codec.h"
#include "platform/telnet_negotiator.h"

namespace nullmodem {

class Rfc2217End : public End {
  public:
    Rfc2217End(char label, uint16_t port, const LineFormat& format, bool unpaced);
    ~Rfc2217End() override;

    bool setup(std::string& error) override;
    std::string name() const override;
    bool is_open() const override { return client_ >= 0; }
    uint64_t connections() const override { return connections_; }
    bool rts() const override { return rts_; }
    bool dtr() const override { return dtr_; }

    LineFormat format() const override { return format_; }
    void set_modem_state(uint8_t lines) override;
    size_t receive(const uint8_t* bytes, size_t n, uint8_t first_bits) override;
    bool can_receive() const override;
    void set_input_lost(bool lost) override { input_lost_ = lost; }

    // Bytes left in the buffer don't count once client_ is negative, even if in_pos_ is still
    // below in_len_.
    bool holds_input() const override { return client_ >= 0 && in_pos_ < in_len_; }
    void add_poll_fds(std::vector<pollfd>& fds, bool want_input) override;
    void service(const std::vector<pollfd>& fds, EndSink& sink) override;

  private:
    void accept_client();
    void drop_client(const char* why);
    void read_input();
    void decode_input(EndSink& sink);
    void on_event(const orva::telnet::Event& event, EndSink& sink);
    void on_com_port(uint8_t command, std::span<const uint8_t> value, EndSink& sink);
    void on_set_control(uint8_t value, EndSink& sink);
    void on_set_format(uint8_t command, std::span<const uint8_t> value);
    void send_modem_state();
    void reply(uint8_t command, uint8_t value);
    void flush_output();
    // out_sent_ must never pass out_.size(), or the unsigned subtraction wraps to a huge count.
    // With 10 bytes queued and 4 sent, 6 are pending.
    size_t output_pending() const { return out_.size() - out_sent_; }

    char label_;
    uint16_t port_;
    // Kept apart from format_, which can change, so one client's settings need not carry over to
    // the next.
    const LineFormat start_format_;  // what each client's port starts with
    LineFormat format_;
    bool unpaced_;
    int listener_ = -1;
    int client_ = -1;
    // The client has closed (or its connection failed), though its close is not handled yet.
    bool client_hung_up() const;
    int listener_slot_ = -1;
    int client_slot_ = -1;
    uint64_t connections_ = 0;

    // Per client.
    std::unique_ptr<orva::telnet::Decoder> decoder_;
    std::unique_ptr<orva::telnet::Negotiator> negotiator_;
    bool com_port_ready_ = false;
    bool rts_ = false;
    bool dtr_ = false;
    bool break_on_ = false;
    bool suspended_ = false;
    bool input_lost_ = false;
    uint8_t linestate_mask_ = 0;
    // These are the RFC 2217 defaults: every modem-state change is reported, and no line-state
    // change is, until the client sets other masks.
    uint8_t modemstate_mask_ = 255;
    uint8_t lines_ = 0;    // what the client should see
    // Wider than lines_ so that -1 differs from all values 0 to 255, including a first state of 0.
    int lines_sent_ = -1;  // what it was last told; -1: nothing yet

    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    // Unread input is in_[in_pos_] up to, not including, in_[in_len_]; positions 3 and 10 leave 7
    // bytes.
    size_t in_len_ = 0;
    std::vector<uint8_t> decoded_;
    std::vector<uint8_t> out_;
    size_t out_sent_ = 0;
};

}  // namespace nullmodem
