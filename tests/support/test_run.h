#pragma once
// TestRun: a RunContext wired to the fakes, for in-process tests of anything that runs on the
// program's thread.
//   - `clock` (VirtualClock), `keyboard` (ScriptedKeyboard on that clock), `line` (FakeLine on
//     that clock); ctx.open_device opens `line`, whatever the port's name.
//   - the console is captured (open_memstream); console() returns everything said so far.
//   - run(step) runs a step and returns the exit status when the step ended the run (through
//     end_run), or nullopt when it returned normally. Any other exception propagates.
//   - run_to_end(step) runs a step that returns the run's outcome, as the send and receive
//     loops do, then the ending, whichever way the step ended; returns the exit status.
//   - open_port() opens the port through port setup's own open step (rings, device, clock),
//     then holds output on CTS as setup does last; setup's messages and its line check (FIFO,
//     rate, carrier) are left out, for tests of the protocol layers.
// Typical use:
//     TestRun t;
//     t.open_port();
//     t.line.deliver({0x12});
//     EXPECT_EQ(wait_byte(t.link(), 10), 0x12);
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/link.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "support/fake_line.h"
#include "support/scripted_disk.h"
#include "support/scripted_keyboard.h"
#include "support/virtual_clock.h"

namespace orva::test {

class TestRun {
  public:
    TestRun();
    ~TestRun();
    TestRun(const TestRun&) = delete;
    TestRun& operator=(const TestRun&) = delete;

    VirtualClock clock;
    ScriptedKeyboard keyboard{&clock};
    FakeLine line{&clock};

  private:
    std::unique_ptr<RunContext> owned_;

  public:
    RunContext& ctx;
    ScriptedDisk disk{ctx.real_disk};  // ctx.disk points here

    std::string console();
    // What the layers below the run are given of ctx: its port as it is now (open_port first).
    Link link();
    std::optional<int> run(const std::function<void(RunContext&)>& step);
    int run_to_end(const std::function<RunOutcome(RunContext&)>& step);
    // Rings of rx_size/tx_size bytes (the receiving side's sizes by default), the port opened on
    // `line` by setup's open step (which sets port_is_open) and transmission held on CTS.
    void open_port(uint16_t rx_size = 31000, uint16_t tx_size = 500);

  private:
    std::FILE* console_stream_ = nullptr;
    char* console_buffer_ = nullptr;
    size_t console_size_ = 0;
};

}  // namespace orva::test
