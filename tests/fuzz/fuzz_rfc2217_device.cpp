// The RFC 2217 back-end fed a server's bytes: the data it hands on is the data in the stream, the
// data it sends arrives escaped and whole, it answers only what it is asked, and a closed
// connection is a lost carrier.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fuzz_input.h"
#include "loopback.h"
#include "platform/line_device.h"
#include "platform/rfc2217_device.h"
#include "telnet_reference.h"

using orva::fuzz::FuzzInput;
using orva::fuzz::TelnetItem;

namespace {

constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253;
constexpr uint8_t kComPort = 44;
constexpr size_t kUnreadLimit = 32768;

void add_reply(std::vector<uint8_t>& out, uint8_t code, std::initializer_list<uint8_t> value) {
    out.insert(out.end(), {IAC, SB, kComPort, code});
    for (uint8_t b : value) {
        out.push_back(b);
        if (b == IAC) out.push_back(IAC);
    }
    out.insert(out.end(), {IAC, SE});
}

// A server that agrees to everything and reports its line at once, with no SET-CONTROL
// answers (so the device does not wait for them).
std::vector<uint8_t> polite_prologue(FuzzInput& in, std::string& params) {
    std::vector<uint8_t> out{IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3, IAC, DO, kComPort};
    uint32_t rate = 1 + static_cast<uint32_t>(in.below(1u << 16)) * 50;
    uint8_t parity = static_cast<uint8_t>(1 + in.below(5));
    uint8_t datasize = static_cast<uint8_t>(5 + in.below(4));
    uint8_t stopsize = static_cast<uint8_t>(1 + in.below(3));
    add_reply(out, 101,
              {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
               static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)});
    add_reply(out, 102, {datasize});
    add_reply(out, 103, {parity});
    add_reply(out, 104, {stopsize});
    add_reply(out, 107, {0xB0});  // CTS, DSR, DCD
    params = std::to_string(rate) + "?NOEMS"[parity] + std::to_string(datasize) +
             (stopsize == 1   ? "1"
              : stopsize == 2 ? "2"
                              : "1.5");
    return out;
}

// Sends all of `bytes` while the peer takes them; false when it stops for a second.
bool send_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        done += orva::fuzz::send_some(fd, bytes.data() + done, bytes.size() - done);
        if (done == bytes.size()) break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    }
    return true;
}

// The device talks during its start, so the server's first words come from another thread:
// one for the whole process (a thread started and ended for every input cost more than the
// rest of the run).
class Greeter {
  public:
    explicit Greeter(const orva::fuzz::Listener& listener)
        : listener_(listener), thread_([this] { serve(); }) {}
    ~Greeter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // The next connection gets `prologue`; a stream made up by the fuzzer (not `polite`) may
    // never satisfy the start, so its end cuts it short.
    void expect(const std::vector<uint8_t>& prologue, bool polite) {
        std::lock_guard lock(mutex_);
        prologue_ = prologue;
        polite_ = polite;
        server_ = -1;
        asked_ = true;
        answered_ = false;
        changed_.notify_all();
    }
    // The server's end of that connection once its words are out (-1: nobody came).
    int accepted() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return answered_; });
        return server_;
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return asked_ || stopping_; });
            if (stopping_) return;
            asked_ = false;
            const std::vector<uint8_t> prologue = prologue_;
            const bool polite = polite_;
            lock.unlock();
            int server = listener_.accept_one(2000);
            if (server >= 0) {
                send_all(server, prologue);
                if (!polite) ::shutdown(server, SHUT_WR);
            }
            lock.lock();
            server_ = server;
            answered_ = true;
            changed_.notify_all();
        }
    }

    const orva::fuzz::Listener& listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> prologue_;
    bool polite_ = false, asked_ = false, answered_ = false, stopping_ = false;
    int server_ = -1;
    std::thread thread_;
};

std::vector<uint8_t> data_of(std::span<const uint8_t> stream) {
    return orva::fuzz::read_telnet(stream).data;
}

struct Session : orva::fuzz::Link {
    int controls = 0;
    // The data of the server's stream, read again only when the stream has grown: every read of
    // the device compares against it.
    const std::vector<uint8_t>& sent_data() {
        if (sent_data_of_ != sent.size()) {
            sent_data_ = data_of(sent);
            sent_data_of_ = sent.size();
        }
        return sent_data_;
    }

  private:
    std::vector<uint8_t> sent_data_;
    size_t sent_data_of_ = SIZE_MAX;
};

void device_read(Session& s, FuzzInput& in) {
    uint8_t buffer[2048];
    size_t cap = 1 + in.below(sizeof buffer);
    orva::LineInput got = s.device->read(buffer, cap);
    FUZZ_CHECK(got.bytes <= cap);
    const std::vector<uint8_t>& data = s.sent_data();
    FUZZ_CHECK(s.delivered + got.bytes <= data.size());
    FUZZ_CHECK(std::equal(buffer, buffer + got.bytes, data.begin() + s.delivered));
    s.delivered += got.bytes;
    if (got.closed) {
        FUZZ_CHECK(s.server_finished && s.delivered == data.size());
        s.device_closed = true;
    }
}

// The device's own stream: only wanted options agreed to, only client COM-PORT commands, and
// no more negotiation than its own requests and one answer to each of the server's.
void check_device_stream(const Session& s, bool all_out) {
    auto mine = orva::fuzz::read_telnet(s.server_got);
    auto theirs = orva::fuzz::read_telnet(s.sent);
    size_t their_negotiations = 0;
    for (const auto& item : theirs.items)
        their_negotiations += item.kind == TelnetItem::kNegotiation;
    size_t my_negotiations = 0;
    for (const auto& item : mine.items) {
        if (item.kind == TelnetItem::kNegotiation) {
            ++my_negotiations;
            bool wanted = item.option == 0 || item.option == 3 || item.option == kComPort;
            FUZZ_CHECK(wanted || item.code == 252 || item.code == 254);  // WONT, DONT
        } else {
            FUZZ_CHECK(item.kind == TelnetItem::kSubnegotiation && item.option == kComPort);
            FUZZ_CHECK(!item.payload.empty() && item.payload[0] < 100);
        }
    }
    FUZZ_CHECK(my_negotiations <= 6 + their_negotiations);
    // What the device took to send arrives in order; a lost connection may cut it short.
    const std::vector<uint8_t>& data = mine.data;
    FUZZ_CHECK(data.size() <= s.written.size());
    FUZZ_CHECK(std::equal(data.begin(), data.end(), s.written.begin()));
    if (!s.server_finished && all_out) FUZZ_CHECK(data.size() == s.written.size());
}

void run_ops(Session& s, FuzzInput& in) {
    while (!in.empty()) {
        switch (in.below(8)) {
            case 0:  // the raw stream counts: data and Telnet sequences alike wait unread
                s.server_send(in, s.sent.size(), kUnreadLimit);
                break;
            case 1:
            case 2:
                device_read(s, in);
                break;
            case 3:
                // Its control calls read the socket too, so it may see the end there first.
                s.device_write(in, true);
                break;
            case 4:
                s.server_receive();
                break;
            case 5:
                s.server_finish();
                break;
            case 6:
                s.device->flush_input();
                if (!s.device_closed) s.delivered = s.sent_data().size();
                break;
            default: {
                // A server that answers SET-CONTROL makes each one a short wait: only a few.
                if (s.controls++ < 3) s.device->set_break(in.flag());
                const orva::ModemLines modem = s.device->modem_status();
                FUZZ_CHECK(!any(modem & ~(orva::ModemLines::cts | orva::ModemLines::dsr |
                                          orva::ModemLines::dcd)));
                if (s.device_closed) FUZZ_CHECK(!has(modem, orva::ModemLines::dcd));
                break;
            }
        }
    }
}

void one_session(const orva::fuzz::Listener& listener, FuzzInput& in) {
    Session s;
    const bool polite = in.below(8) != 0;
    std::string params;
    std::vector<uint8_t> prologue;
    if (polite)
        prologue = polite_prologue(in, params);
    else {
        auto raw = in.bytes(in.below(2048));
        prologue.assign(raw.begin(), raw.end());
    }
    static Greeter greeter(listener);
    greeter.expect(prologue, polite);
    std::string error;
    // Unpaced: the writes take what the socket takes, whatever rate the server gives, so that
    // the stream is tried as hard as ever (the pacer has tests of its own).
    s.device = orva::open_rfc2217_device("127.0.0.1", listener.port(), error, {}, false);
    s.server = greeter.accepted();
    FUZZ_CHECK(s.server >= 0);
    s.sent = prologue;
    s.server_finished = !polite;
    if (polite) {
        FUZZ_CHECK(s.device != nullptr);
        FUZZ_CHECK(s.device->line_params() == params);
        FUZZ_CHECK(s.device->modem_status() ==
                   (orva::ModemLines::cts | orva::ModemLines::dsr | orva::ModemLines::dcd));
    } else if (!s.device) {
        FUZZ_CHECK(!error.empty());
        return;
    }

    run_ops(s, in);

    // What the device's socket took may still wait for the server's small window, and the
    // device may hold the second half of an escaped 0xFF: read, let it push (a write of nothing
    // does), until all of its data is in or nothing more comes. (drain() is left out: it waits
    // for the server's delayed acknowledgement, 40 ms a run.)
    while (true) {
        orva::fuzz::receive_some(s.server, s.server_got);
        const uint8_t none = 0;
        s.device->write(&none, 0);
        if (s.server_finished || data_of(s.server_got).size() >= s.written.size()) break;
        pollfd p{s.server, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) break;
    }
    orva::fuzz::receive_some(s.server, s.server_got);
    check_device_stream(s, !s.device->output_pending());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const orva::fuzz::Listener listener(4096);
    FuzzInput in(data, size);
    one_session(listener, in);
    return 0;
}
