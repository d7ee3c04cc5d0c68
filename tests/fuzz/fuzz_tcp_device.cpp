// The raw-TCP back-end against a scripted server: bytes pass unchanged both ways, in order, and
// a closed connection reads as a lost carrier and refuses further writes.
#include <memory>

#include "fuzz_input.h"
#include "loopback.h"
#include "platform/line_device.h"
#include "platform/tcp_device.h"

using orva::fuzz::FuzzInput;

namespace {

// What may wait unread in the device's socket, well below its receive buffer, so that every
// byte the server sends is already there when the device looks (loopback delivers at once).
constexpr size_t kUnreadLimit = 32768;

using Session = orva::fuzz::Link;

void device_read(Session& s, FuzzInput& in) {
    uint8_t buffer[2048];
    size_t cap = 1 + in.below(sizeof buffer);  // the engine never asks for none
    orva::LineInput got = s.device->read(buffer, cap);
    FUZZ_CHECK(got.bytes <= cap);
    FUZZ_CHECK(got.line_bits == orva::LineConditions::none);  // a raw stream has no line conditions
    FUZZ_CHECK(got.bytes <= s.sent.size() - s.delivered);
    FUZZ_CHECK(std::equal(buffer, buffer + got.bytes, s.sent.begin() + s.delivered));
    s.delivered += got.bytes;
    if (got.closed) {
        // Only a FIN ends it here, and only once everything before it was read.
        FUZZ_CHECK(s.server_finished && s.delivered == s.sent.size());
        s.device_closed = true;
    }
    if (s.device_closed) {
        FUZZ_CHECK(s.device->read(buffer, sizeof buffer).closed);
        FUZZ_CHECK(!has(s.device->modem_status(), orva::ModemLines::dcd));
    }
}

void one_session(const orva::fuzz::Listener& listener, FuzzInput& in) {
    Session s;
    const uint32_t rate = 1 + static_cast<uint32_t>(in.below(1u << 16)) * 100;
    std::string error;
    s.device = orva::open_tcp_device("127.0.0.1", listener.port(), rate, error);
    FUZZ_CHECK(s.device != nullptr);
    s.server = listener.accept_one(1000);
    FUZZ_CHECK(s.server >= 0);
    FUZZ_CHECK(s.device->line_params() == std::to_string(rate) + "N81");
    FUZZ_CHECK(!s.device->can_break());

    while (!in.empty()) {
        switch (in.below(8)) {
            case 0:
                s.server_send(in, s.sent.size() - s.delivered, kUnreadLimit);
                break;
            case 1:
            case 2:
                device_read(s, in);
                break;
            case 3:
                // A FIN only ends the server's direction: the device must go on writing.
                s.device_write(in, false);
                break;
            case 4:
                s.server_receive();
                break;
            case 5:
                s.server_finish();
                break;
            case 6:  // what has arrived and not been read is dropped
                s.device->flush_input();
                if (!s.device_closed) s.delivered = s.sent.size();
                break;
            default: {
                const orva::ModemLines modem = s.device->modem_status();
                FUZZ_CHECK(has(modem, orva::ModemLines::cts | orva::ModemLines::dsr));
                FUZZ_CHECK(has(modem, orva::ModemLines::dcd) == !s.device_closed);
                s.device->set_break(in.flag());
                s.device->set_rts(in.flag());
                s.device->set_dtr(in.flag());
                break;
            }
        }
    }
    // Everything the device took reaches the server, in order.
    orva::fuzz::receive_until(s.server, s.server_got, s.written.size(), 1000);
    FUZZ_CHECK(s.server_got == s.written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const orva::fuzz::Listener listener(4096);
    FuzzInput in(data, size);
    one_session(listener, in);
    return 0;
}
