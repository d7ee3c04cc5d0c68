// However the peer fails (killed, silent, holding CTS for ever, asking for the reason and then
// holding it), a run ends within about 90 s of the last byte that moved: the waits of the data
// phase, the end of the batch and the ending do not add their minutes up.
//
// Every pass here runs out its ticks while the engine takes and gives bytes at every tick, as
// the I/O thread does, so a wait sleeps as long as it would on a real line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "line/port_engine.h"
#include "line/serial_port.h"
#include "protocol/wire.h"
#include "run/file_steps.h"
#include "run/send_loop.h"
#include "support/scratch_dir.h"
#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"
#include "support/test_run.h"
#include "transfer/file_receiver.h"

namespace orva {
namespace {

using test::ChangeDirectory;
using test::FakeLine;
using test::pattern_bytes;
using test::ScratchDir;
using test::ScriptedReceiver;
using test::TestRun;

constexpr uint16_t kBlock = 1024;

class BoundedEnding : public ::testing::Test {
  public:
    BoundedEnding() : receiver(t.line) {
        t.ctx.settings.block_size = kBlock;
        t.ctx.port_setup.rate_div10 = 11520;
        t.clock.long_waits_run_out = true;
        t.clock.wakes = [this] { return t.ctx.port->engine->service(); };
        t.clock.wait_limit = 50'000;  // a wait without a bound fails here
        t.line.on_read = [this] {
            if (on_service) on_service();
        };
    }

    // The sending side with `files` files of `size` bytes, through to the end of the batch.
    std::optional<int> send(size_t size, int files = 1) {
        t.ctx.settings.action = Action::send;
        t.ctx.batch.ring_size_text = "  3072";
        t.open_port(500, 3 * kBlock);
        t.ctx.files.entry_count = 0;
        const auto data = pattern_bytes(size);
        for (int i = 0; size > 0 && i < files; ++i)
            t.ctx.files.entries[t.ctx.files.entry_count++] =
                dir.write(std::string(1, static_cast<char>('A' + i)) + ".BIN",
                          std::string(data.begin(), data.end()));
        return t.run_to_end(send_loop);
    }
    // The receiver echoes the first SYNC only, and stays silent from then on.
    void receiver_answers_one_sync() {
        receiver.sync_replies.push_back({SYNC});
        for (int i = 0; i < 60; ++i) receiver.sync_replies.push_back({});
    }
    // Runs `watch` after each of the receiver's takes, with the tick.
    void after_each_take(std::function<void(uint32_t)> watch) {
        t.line.peer = [inner = t.line.peer, watch](FakeLine& line, std::span<const uint8_t> b) {
            inner(line, b);
            watch(line.tick());
        };
    }
    // The receiving side in the data phase of a file of `size` bytes, GO just sent.
    std::optional<int> receive(uint32_t size) {
        t.ctx.settings.action = Action::receive;
        t.line.flow_controlled = true;
        t.open_port(3 * kBlock);
        t.ctx.port_setup.receive_mode = ReceiveMode::plain;
        t.ctx.batch.local_path = "PART.BIN";
        t.ctx.batch.current_size = size;
        t.ctx.batch.file.adopt(::open("PART.BIN", O_RDWR | O_CREAT | O_EXCL, 0644));
        t.ctx.start_time = t.clock.calendar_seconds();
        return t.run(receive_current_file);
    }
    // The tick of the last byte the program handed to the line.
    uint32_t last_sent_tick() const {
        uint32_t tick = 0;
        for (const auto& e : t.line.events)
            if (e.kind == FakeLine::Event::Data) tick = e.tick;
        return tick;
    }
    double seconds_since(uint32_t tick) {
        return static_cast<double>(t.clock.now() - tick) / kTicksPerSecond;
    }

    ScratchDir dir;
    ChangeDirectory here{dir.path()};
    TestRun t;
    ScriptedReceiver receiver;
    std::function<void()> on_service;  // at every look of the engine at the line
};

struct EndingCase {
    const char* label;
    // Runs the side under test against its failing peer; returns the tick of the last byte
    // that moved, either way.
    std::function<uint32_t(BoundedEnding&)> run;
    const char* text;    // what the console says about the ending
    double max_seconds;  // from that last byte to the end of the run
};
void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.label;
}

class BoundedEndings : public BoundedEnding, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(BoundedEndings, TheRunEndsSoonAfterTheLastByte) {
    const uint32_t last = GetParam().run(*this);
    const double took = seconds_since(last);
    EXPECT_NE(t.console().find(GetParam().text), std::string::npos) << t.console();
    EXPECT_LE(took, GetParam().max_seconds) << t.console();
    // Each of these ends on a time-out of at least the stall minute.
    EXPECT_GE(took, 60.0) << t.console();
    std::printf("[ measured ] %s: %.1f s from the last byte to the end\n", GetParam().label, took);
}

// The sender's file is 20000 bytes, which the line takes 256 at a look; the receiver holds CTS
// low for good after 4000 of them.
uint32_t sender_held_by_cts_for_ever(BoundedEnding& f) {
    f.t.line.accept_limit = 256;
    bool dropped = false;
    f.on_service = [&] {
        if (!dropped && f.t.line.sent.size() >= 4000) {
            f.t.line.set_cts(false);
            dropped = true;
        }
    };
    EXPECT_EQ(f.send(20000), 1);
    return f.last_sent_tick();
}

// Two blocks of three, then 100 bytes more, below the chunk wait's wake level; then nothing.
// `peer` sets up what the far end does about the break.
uint32_t receiver_whose_sender_stops(BoundedEnding& f, const std::function<void()>& peer) {
    constexpr uint32_t kLast = 300;
    const auto data = pattern_bytes(2 * kBlock + 100);
    f.t.line.deliver(std::span(data.data(), 2 * kBlock));
    f.t.line.deliver_at(kLast, std::span(data.data() + 2 * kBlock, 100));
    peer();
    EXPECT_EQ(f.receive(3 * kBlock), 1);
    return kLast;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoundedEndings,
    ::testing::Values(
        // The stall minute, then no second minute of CTS wait for the break.
        EndingCase{"SenderHeldByCtsForEver", sender_held_by_cts_for_ever, "no break sent", 62},
        // A sender killed on a real line: its RTS, our CTS, goes with its last byte.
        EndingCase{"ReceiverWhoseSenderDiedWithItsRts",
                   [](BoundedEnding& f) {
                       return receiver_whose_sender_stops(f, [&] { f.t.line.set_cts(false, 301); });
                   },
                   "no break sent", 62},
        // A sender killed on a pty: CTS stays high, nobody asks for the reason.
        EndingCase{"ReceiverWhoseSenderWentSilent",
                   [](BoundedEnding& f) { return receiver_whose_sender_stops(f, [] {}); },
                   "Timed out", 90},
        // The peer asks for the reason, then holds CTS so that the answer cannot leave.
        EndingCase{"APeerThatAsksAndThenHoldsCts",
                   [](BoundedEnding& f) {
                       return receiver_whose_sender_stops(f, [&] {
                           f.t.line.on_break = [](FakeLine& line, bool on) {
                               if (on) return;
                               line.deliver({REASON_REQUEST});
                               line.set_cts(false, line.tick() + 1);
                           };
                       });
                   },
                   "Timed out", 90},
        // No answer to BATCH_END: the stall minute, then the break and its 21 tries.
        EndingCase{"EndOfBatchNeverAnswered",
                   [](BoundedEnding& f) {
                       f.receiver.answer_batch_end = false;
                       EXPECT_EQ(f.send(0), 1);
                       return f.last_sent_tick();
                   },
                   "Timed out", 90},
        // The receiver goes away between two files: the second one's SYNCs are not answered.
        EndingCase{"ReceiverGoneBetweenFiles",
                   [](BoundedEnding& f) {
                       f.receiver_answers_one_sync();
                       uint32_t first_file_taken = 0;
                       f.after_each_take([&](uint32_t tick) {
                           if (first_file_taken == 0 && f.receiver.files.size() == 1 &&
                               f.receiver.files[0].size() == 5000)
                               first_file_taken = tick;
                       });
                       EXPECT_EQ(f.send(5000, 2), 1);
                       return first_file_taken;
                   },
                   "Error starting header", 90},
        // The receiver echoes SYNC and is gone: no verdict, then no answer to the new SYNCs.
        EndingCase{"ReceiverGoneAfterEchoingSync",
                   [](BoundedEnding& f) {
                       f.receiver_answers_one_sync();
                       f.receiver.verdicts.push_back(ScriptedReceiver::kSilent);
                       uint32_t echoed = 0;
                       f.after_each_take([&](uint32_t tick) {
                           if (echoed == 0 && f.receiver.syncs == 1) echoed = tick;
                       });
                       EXPECT_EQ(f.send(5000), 1);
                       return echoed;
                   },
                   "Error starting header", 90},
        // CTS falls for good once BATCH_END has left.
        EndingCase{"EndOfBatchThenCtsHeldForEver",
                   [](BoundedEnding& f) {
                       f.receiver.answer_batch_end = false;
                       f.t.line.set_cts(false, 5);
                       EXPECT_EQ(f.send(0), 1);
                       return f.last_sent_tick();
                   },
                   "no break sent", 62}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orva
