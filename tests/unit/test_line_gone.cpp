// A line that is gone (a closed connection, a hung-up device) ends every wait at once as a lost
// carrier with a line saying why, also where the carrier is ignored (the option local) and in
// the waits that had no limit of their own.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/run_context.h"
#include "core/run_ending.h"
#include "exit/run_link.h"
#include "line/serial_port.h"
#include "platform/local_carrier.h"
#include "protocol/break_exchange.h"
#include "protocol/header_exchange.h"
#include "run/file_steps.h"
#include "support/test_run.h"
#include "wait/wait_byte.h"
#include "wait/wait_until.h"

namespace orva {
namespace {

using test::TestRun;

struct GoneCase {
    const char* what;
    bool local;  // the carrier is ignored
    std::function<void(RunContext&)> wait;
    bool carrier_drops = false;  // the device reports the carrier gone with the line
};

// A wait that watches the carrier, as the data phases do.
void carrier_watching_wait(RunContext& ctx) {
    end_unless_done(wait_until(
        link_of(ctx), [] { return false; }, WaitWatches().on_carrier()));
}

TEST(LineGone, EveryWaitEndsAtOnceAsALostCarrierWithTheReason) {
    const GoneCase cases[] = {
        {"the receiver's wait for SYNC", false,
         [](RunContext& c) { (void)receive_next_header(c); }},
        {"the receiver's wait for SYNC, carrier ignored", true,
         [](RunContext& c) { (void)receive_next_header(c); }},
        // The sender's wait for the answer to BATCH_END has no limit of its own.
        {"a wait with no limit, carrier ignored", true,
         [](RunContext& ctx) {
             for (;;) wait_byte(link_of(ctx), 30);
         }},
        {"the header exchange of the sender, carrier ignored", true, announce_current_file},
        // The carrier watch sees it first; the reason is still given.
        {"a data wait, the carrier dropping with the line", false, carrier_watching_wait, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestRun t;
        if (c.local) {
            t.ctx.open_device = [&t](const std::string& name, std::string& error) {
                return with_local_carrier(t.line.open(name, error));
            };
        }
        t.open_port();
        if (c.carrier_drops) t.line.set_dcd(false);
        t.line.hang_up();
        const uint32_t start = t.clock.now();
        EXPECT_EQ(t.run(c.wait), 1);
        EXPECT_LT(t.clock.now() - start, 3u) << "ticks until it ended";
        const std::string console = t.console();
        EXPECT_NE(console.find("No carrier found           \ndevice hung up\n"), std::string::npos)
            << console;
    }
}

// The receiving half of the break exchange asks for the reason; a line that is gone meanwhile
// ends it at its first wait with the lost carrier, not with the reason wait's time-out.
TEST(LineGone, TheBreakExchangeEndsToo) {
    TestRun t;
    t.open_port();
    t.line.deliver_break();
    t.line.hang_up();
    EXPECT_EQ(t.run([](RunContext&) { end_run(42); }), 1);
    const std::string console = t.console();
    EXPECT_NE(
        console.find("Break received from sender\nNo carrier found           \ndevice hung up\n"),
        std::string::npos)
        << console;
}

}  // namespace
}  // namespace orva
