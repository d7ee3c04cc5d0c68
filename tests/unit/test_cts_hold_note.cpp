// A transmitter held by a low CTS is explained once on the console, whichever way the device's
// I/O thread hears of CTS: a line whose modem status is polled, or an RFC 2217 server's notices
// that come in with the data.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/console.h"
#include "core/run_context.h"
#include "exit/run_link.h"
#include "line/serial_port.h"
#include "platform/open_line_device.h"
#include "platform/tick_clock.h"
#include "support/captured_console.h"
#include "support/fake_com_port_server.h"
#include "support/fd_line.h"
#include "support/scripted_keyboard.h"
#include "wait/idle_wait.h"
#include "wait/wait_until.h"

namespace orva {
namespace {

using test::FakeComPortServer;

constexpr const char* kNote = "\nCTS low: the peer is holding transmission\n";
// Ten times the real tick rate: the note's 36 ticks take a fifth of a second.
constexpr double kTickScale = 10.0;
// Long enough for the note (36 ticks) with room to spare, short enough to keep the test quick.
constexpr uint32_t kHoldTicks = 90;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One back-end under test: how it is opened, how its far end drops or raises CTS, and what its
// far end has received.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual DeviceOpener opener() = 0;
    virtual void set_cts(bool on) = 0;
    virtual size_t far_end_received() = 0;
};

// A line with modem lines that signal nothing, as a tty's: the engine polls them.
class PolledLine : public Backend {
  public:
    explicit PolledLine(bool cts) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        set_cts(cts);
    }
    ~PolledLine() override { close(fds_[1]); }
    DeviceOpener opener() override {
        return [this](const std::string&, std::string&) {
            return std::make_unique<test::FdLine>(fds_[0], probe_);
        };
    }
    void set_cts(bool on) override {
        probe_->modem =
            ModemLines::dsr | ModemLines::dcd | (on ? ModemLines::cts : ModemLines::none);
    }
    size_t far_end_received() override {
        char buffer[4096];
        ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
        received_ += n > 0 ? static_cast<size_t>(n) : 0;
        return received_;
    }

  private:
    int fds_[2] = {-1, -1};
    std::shared_ptr<test::FdLineProbe> probe_ = std::make_shared<test::FdLineProbe>();
    size_t received_ = 0;
};

// An RFC 2217 server: CTS comes as NOTIFY-MODEMSTATE, read with the data.
class Rfc2217Server : public Backend {
  public:
    explicit Rfc2217Server(bool cts) : server_(behaviour(cts)) {}
    DeviceOpener opener() override {
        const std::string name = "rfc2217://127.0.0.1:" + server_.port();
        return [name](const std::string&, std::string& error) {
            return open_line_device(name, error);
        };
    }
    void set_cts(bool on) override { server_.notify_modem(on ? 0xB0 : 0xA0); }
    size_t far_end_received() override { return server_.data().size(); }

  private:
    static FakeComPortServer::Behaviour behaviour(bool cts) {
        FakeComPortServer::Behaviour b;
        b.modem_on_mask = cts ? 0xB0 : 0xA0;  // DSR and DCD, with or without CTS
        return b;
    }
    FakeComPortServer server_;
};

enum class Kind { polled, rfc2217 };

class HeldPort {
  public:
    HeldPort(Kind kind, bool cts_at_open) {
        if (kind == Kind::polled)
            backend_ = std::make_unique<PolledLine>(cts_at_open);
        else
            backend_ = std::make_unique<Rfc2217Server>(cts_at_open);
        ctx.clock = clock_.get();
        ctx.keyboard = &keyboard_;
        ctx.port = std::make_unique<SerialPort>();
        ctx.port->clock = clock_.get();
        ctx.port->open_device = backend_->opener();
        tick_hook(*clock_, 1);
        EXPECT_EQ(port_alloc_buffers(*ctx.port, 1000, 1000), 1);
        EXPECT_EQ(port_open(*ctx.port), 0) << ctx.port->open_error;
        port_set_handshake(*ctx.port, ModemLines::cts);
    }
    ~HeldPort() {
        port_close(*ctx.port);
        tick_hook(*clock_, 0);
    }

    Backend& far_end() { return *backend_; }
    SerialPort& port() { return *ctx.port; }

    // Idle passes until the engine reports CTS as `on` (bounded in real time).
    bool await_cts(bool on) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            if (has(port().modem_status, ModemLines::cts) == on) return true;
            idle_wait(link_of(ctx));
        }
        return false;
    }
    // The sender's shape of wait: until the ring has emptied, woken by news, bounded by a stall.
    WaitResult wait_sent(uint32_t stall_ticks) {
        return wait_until(
            link_of(ctx), [&] { return has(port().tx_state, TransmitState::ring_empty); },
            WaitWatches()
                .stalls_without_output(port())
                .stalling_after(stall_ticks)
                .passing_every(kWokenWaitTicks));
    }
    void queue(size_t n) {
        const std::string bytes(n, 'x');
        ASSERT_GE(port_write_block(port(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint16_t>(n)),
                  0);
    }
    std::string console() {
        show_console(ctx.report);
        return captured_.text();
    }

  private:
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<TickClock> clock_ = make_monotonic_clock(kTickScale);
    test::ScriptedKeyboard keyboard_;

  public:
    RunContext ctx;

  private:
    test::CapturedConsole captured_{ctx};
};

struct HoldCase {
    const char* name;
    Kind kind;
    // CTS is already low when the port opens (a peer that holds from the start: the SYNC tries),
    // or falls once the port is open (a peer that holds in the middle of the data).
    bool low_from_open;
    friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

class CtsHoldNote : public ::testing::TestWithParam<HoldCase> {};

TEST_P(CtsHoldNote, AHoldOfAboutTwoSecondsIsExplainedOnce) {
    const HoldCase& c = GetParam();
    HeldPort p(c.kind, !c.low_from_open);
    if (!c.low_from_open) {
        ASSERT_TRUE(p.await_cts(true));
        p.far_end().set_cts(false);
    }
    ASSERT_TRUE(p.await_cts(false));
    p.queue(100);
    const uint32_t start = p.ctx.clock->now();
    EXPECT_EQ(p.wait_sent(kHoldTicks), WaitResult::stalled);
    EXPECT_GE(p.ctx.clock->now() - start, kHoldTicks);
    EXPECT_TRUE(has(p.port().tx_state, TransmitState::held_by_cts));
    EXPECT_EQ(p.far_end().far_end_received(), 0u) << "the hold let bytes out";
    const std::string console = p.console();
    EXPECT_EQ(count_of(console, kNote), 1u) << console;
    EXPECT_EQ(console, kNote);
}

// Once CTS is back the held bytes leave and the flag goes; a second hold is a new one and is
// explained again, once.
TEST_P(CtsHoldNote, EachHoldIsExplainedOnceAndEndsWhenCtsRises) {
    const HoldCase& c = GetParam();
    HeldPort p(c.kind, !c.low_from_open);
    if (!c.low_from_open) {
        ASSERT_TRUE(p.await_cts(true));
        p.far_end().set_cts(false);
    }
    ASSERT_TRUE(p.await_cts(false));
    p.queue(100);
    EXPECT_EQ(p.wait_sent(kHoldTicks), WaitResult::stalled);
    p.far_end().set_cts(true);
    EXPECT_EQ(p.wait_sent(kStallTicks), WaitResult::done);
    EXPECT_FALSE(has(p.port().tx_state, TransmitState::held_by_cts));
    p.far_end().set_cts(false);
    ASSERT_TRUE(p.await_cts(false));
    p.queue(100);
    EXPECT_EQ(p.wait_sent(kHoldTicks), WaitResult::stalled);
    EXPECT_EQ(count_of(p.console(), kNote), 2u) << p.console();
    p.far_end().set_cts(true);
    EXPECT_EQ(p.wait_sent(kStallTicks), WaitResult::done);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (p.far_end().far_end_received() < 200 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(p.far_end().far_end_received(), 200u);
    EXPECT_EQ(count_of(p.console(), kNote), 2u) << p.console();
}

// A short hold is no news: the bytes leave before the note is due.
TEST_P(CtsHoldNote, AHoldShorterThanTheNotesDelaySaysNothing) {
    const HoldCase& c = GetParam();
    HeldPort p(c.kind, !c.low_from_open);
    if (!c.low_from_open) {
        ASSERT_TRUE(p.await_cts(true));
        p.far_end().set_cts(false);
    }
    ASSERT_TRUE(p.await_cts(false));
    p.queue(100);
    EXPECT_EQ(p.wait_sent(10), WaitResult::stalled);
    p.far_end().set_cts(true);
    EXPECT_EQ(p.wait_sent(kStallTicks), WaitResult::done);
    EXPECT_EQ(p.console(), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, CtsHoldNote,
                         ::testing::Values(HoldCase{"PolledLineLowFromOpen", Kind::polled, true},
                                           HoldCase{"PolledLineFallsLater", Kind::polled, false},
                                           HoldCase{"Rfc2217LowFromOpen", Kind::rfc2217, true},
                                           HoldCase{"Rfc2217FallsLater", Kind::rfc2217, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orva
