#include "support/test_run.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "exit/ending.h"
#include "exit/run_link.h"
#include "line/serial_port.h"
#include "run/port_setup.h"

namespace orva::test {

TestRun::TestRun() : owned_(std::make_unique<RunContext>()), ctx(*owned_) {
    console_stream_ = open_memstream(&console_buffer_, &console_size_);
    ctx.console.stream = console_stream_;
    ctx.keyboard = &keyboard;
    ctx.clock = &clock;
    ctx.disk = &disk;
    ctx.open_device = [this](const std::string& name, std::string& error) {
        return line.open(name, error);
    };
}

TestRun::~TestRun() {
    owned_.reset();  // closes the port while the line still exists
    std::fclose(console_stream_);
    std::free(console_buffer_);
}

Link TestRun::link() {
    return link_of(ctx);
}

std::string TestRun::console() {
    std::fflush(console_stream_);
    return std::string(console_buffer_, console_size_);
}

std::optional<int> TestRun::run(const std::function<void(RunContext&)>& step) {
    return run_until_end(ctx, step);
}

int TestRun::run_to_end(const std::function<RunOutcome(RunContext&)>& step) {
    return orva::run_to_end(ctx, step);
}

void TestRun::open_port(uint16_t rx_size, uint16_t tx_size) {
    ctx.port = std::make_unique<SerialPort>();
    const PortOpening opening = open_port_device(ctx, "FAKE", rx_size, tx_size);
    ASSERT_TRUE(opening.rings);
    ASSERT_EQ(opening.error, 0) << ctx.port->open_error;
    // Setup's line check is left out: these tests open lines without a carrier or a rate on
    // purpose and set what it decides themselves. Its last step is kept.
    port_set_handshake(*ctx.port, ModemLines::cts);
}

}  // namespace orva::test
