// Standard input as the keyboard: pipes, terminals, end of file and console interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/run_context.h"
#include "exit/run_link.h"
#include "line/serial_port.h"
#include "platform/key_sequence.h"
#include "platform/keyboard.h"
#include "platform/tick_clock.h"
#include "support/pty_pair.h"
#include "wait/idle_wait.h"
#include "wait/wait_byte.h"

namespace orva {
namespace {

// Puts `fd` on standard input for the life of the object.
class StdinFrom {
  public:
    explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StdinFrom() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void put(const std::string& bytes) {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void close_writer() {
        close(fds[1]);
        fds[1] = -1;
    }
};

bool readable(const std::vector<int>& fds, int wait_ms = 0) {
    std::vector<pollfd> set;
    for (int fd : fds) set.push_back({fd, POLLIN, 0});
    return poll(set.data(), set.size(), wait_ms) > 0;
}

// Whether a wait blocked on the keyboard's descriptors is woken within `wait_ms`.
bool keyboard_wakes(const Keyboard& keyboard, int wait_ms) {
    std::vector<int> fds;
    keyboard.add_wait_fds(fds);
    return readable(fds, wait_ms);
}

using Seconds = std::chrono::duration<double>;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Blocks in the kernel on the keyboard's own descriptors until it has a key (bounded).
bool wait_for_key(Keyboard& keyboard, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (!keyboard.key_waiting()) {
        if (seconds_since(start) > seconds) return false;
        keyboard_wakes(keyboard, 1000);
    }
    return true;
}

TEST(StdinKeyboard, KeysFromAPipeComeInOrderAndEndOfFileIsNoKey) {
    Pipe pipe;
    StdinFrom stdin_from(pipe.fds[0]);
    auto keyboard = make_stdin_keyboard();
    EXPECT_FALSE(keyboard->interactive());
    EXPECT_FALSE(keyboard->key_waiting());
    pipe.put("ab\x1b");
    EXPECT_TRUE(keyboard->key_waiting());
    EXPECT_EQ(keyboard->take_key(), 'a');
    EXPECT_TRUE(keyboard->key_waiting());  // asking twice does not lose the key
    EXPECT_EQ(keyboard->take_key(), 'b');
    ASSERT_TRUE(wait_for_key(*keyboard, 2));  // an ESC is a key once nothing follows it
    EXPECT_EQ(keyboard->take_key(), kEscKey);
    EXPECT_EQ(keyboard->take_key(), -1);
    pipe.close_writer();
    EXPECT_FALSE(keyboard->key_waiting());
    // At end of file the waits must not be woken by stdin for ever after.
    std::vector<int> fds;
    keyboard->add_wait_fds(fds);
    EXPECT_FALSE(readable(fds));
}

// Standard input from a pipe that the test writes keys to.
class PipedStdin : public ::testing::Test {
  protected:
    Pipe pipe;
    StdinFrom stdin_from{pipe.fds[0]};
    std::unique_ptr<Keyboard> keyboard = make_stdin_keyboard();
};

// The idle wait's look answers the next question about keys once, without asking the system
// again; a key that came just after that look is seen by the question after.
TEST_F(PipedStdin, AKeyRightAfterTheIdleWaitsLookIsSeenByTheNextQuestion) {
    keyboard->absorb_input();
    pipe.put("q");
    keyboard->key_waiting();  // may be answered from the look, which saw nothing
    ASSERT_TRUE(keyboard->key_waiting());
    EXPECT_EQ(keyboard->take_key(), 'q');
    EXPECT_EQ(keyboard->take_key(), -1);
}

// A console interrupt turns into ESC through the same single look as the keys.
TEST_F(PipedStdin, AnInterruptIsAnEscBesideTheKeys) {
    pipe.put("a");
    raise(SIGINT);
    std::vector<int> keys;
    for (int key; (key = keyboard->take_key()) != -1;) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<int>{kEscKey, 'a'}));
}

TEST_F(PipedStdin, AnArrowFromAPipeIsOneKeyAndNotEsc) {
    pipe.put("\x1b[Ax");
    ASSERT_TRUE(keyboard->key_waiting());
    EXPECT_EQ(keyboard->take_key(), kSequenceKey);
    EXPECT_EQ(keyboard->take_key(), 'x');
    EXPECT_EQ(keyboard->take_key(), -1);
    EXPECT_FALSE(keyboard_wakes(*keyboard, 150));  // nothing is left open to wake a wait later
}

// The ESC is only known to stand alone once its wait is over; the keyboard's descriptors wake
// a blocked wait then, with no more input and no tick.
TEST_F(PipedStdin, ALoneEscFromAPipeIsEscAfterItsWaitAndWakesTheWait) {
    pipe.put("\x1b");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(keyboard->key_waiting());
    ASSERT_TRUE(keyboard_wakes(*keyboard, 2000));
    double woke = seconds_since(start);
    EXPECT_GE(woke, 0.045);
    EXPECT_LT(woke, 0.5);
    ASSERT_TRUE(keyboard->key_waiting());
    EXPECT_EQ(keyboard->take_key(), kEscKey);
    EXPECT_FALSE(keyboard->key_waiting());
}

TEST_F(PipedStdin, AnEscAtTheEndOfThePipeIsEscAtOnce) {
    pipe.put("\x1b");
    pipe.close_writer();
    EXPECT_TRUE(wait_for_key(*keyboard, 0.03));
    EXPECT_EQ(keyboard->take_key(), kEscKey);
}

// A sequence split across two reads is still one key when its rest comes within the wait.
TEST_F(PipedStdin, ASequenceSplitAcrossReadsIsOneKey) {
    pipe.put("\x1b");
    EXPECT_FALSE(keyboard->key_waiting());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pipe.put("[B");
    ASSERT_TRUE(keyboard->key_waiting());
    EXPECT_EQ(keyboard->take_key(), kSequenceKey);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_FALSE(keyboard->key_waiting());
}

// A real idle wait (the clock's own, at a slow tick) ends at the lone ESC's deadline.
TEST_F(PipedStdin, IdleWaitWakesForALoneEscBeforeTheNextTick) {
    auto clock = make_monotonic_clock(0.05);  // a tick every 1.1 s
    RunContext ctx;
    ctx.keyboard = keyboard.get();
    ctx.clock = clock.get();
    clock->reset();
    pipe.put("\x1b");
    auto start = std::chrono::steady_clock::now();
    idle_wait(link_of(ctx));  // woken by stdin
    for (int i = 0; i < 3 && !keyboard->key_waiting(); ++i) idle_wait(link_of(ctx));
    EXPECT_LT(seconds_since(start), 0.5);
    ASSERT_TRUE(keyboard->key_waiting());
    EXPECT_EQ(keyboard->take_key(), kEscKey);
}

TEST(StdinKeyboard, KeysFromATerminalAreSplitTheSameWay) {
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const int master = pty.master(), slave = pty.slave();
    {
        StdinFrom stdin_from(slave);
        auto keyboard = make_stdin_keyboard();
        ASSERT_TRUE(keyboard->interactive());
        ASSERT_EQ(write(master, "\x1bOP\x1b[1;5C\x1bq", 11), 11);  // F1, Ctrl+Right, Alt+q
        std::vector<int> keys;
        while (keys.size() < 3 && wait_for_key(*keyboard, 2)) keys.push_back(keyboard->take_key());
        EXPECT_EQ(keys, (std::vector<int>{kSequenceKey, kSequenceKey, kSequenceKey}));
        ASSERT_EQ(write(master, "\x1b", 1), 1);
        ASSERT_TRUE(wait_for_key(*keyboard, 2));
        EXPECT_EQ(keyboard->take_key(), kEscKey);
    }
}

TEST(StdinKeyboard, ClosedStandardInputIsNoKeyAndWakesNoWait) {
    int saved = dup(STDIN_FILENO);
    close(STDIN_FILENO);
    {
        auto keyboard = make_stdin_keyboard();
        EXPECT_FALSE(keyboard->key_waiting());
        std::vector<int> fds;
        keyboard->add_wait_fds(fds);
        EXPECT_EQ(std::count(fds.begin(), fds.end(), STDIN_FILENO), 0);
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
}

TEST(StdinKeyboard, ConsoleInterruptsShowUpAsEscAndDoNotEndTheProcess) {
    Pipe pipe;
    StdinFrom stdin_from(pipe.fds[0]);
    auto keyboard = make_stdin_keyboard();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::vector<int> fds;
        keyboard->add_wait_fds(fds);
        EXPECT_FALSE(readable(fds));
        ASSERT_EQ(raise(signal), 0);
        EXPECT_TRUE(readable(fds)) << signal;  // a blocked wait wakes up
        EXPECT_TRUE(keyboard->key_waiting()) << signal;
        EXPECT_EQ(keyboard->take_key(), kEscKey) << signal;
        EXPECT_FALSE(keyboard->key_waiting()) << signal;
    }
}

TEST(StdinKeyboard, TerminalIsRawWhileTheKeyboardLivesAndRestoredAfter) {
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const int master = pty.master(), slave = pty.slave();
    termios before;
    tcgetattr(slave, &before);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        StdinFrom stdin_from(slave);
        auto keyboard = make_stdin_keyboard();
        EXPECT_TRUE(keyboard->interactive());
        termios during;
        tcgetattr(slave, &during);
        EXPECT_FALSE(during.c_lflag & (ICANON | ECHO));
        // A single key arrives without a line end.
        ASSERT_EQ(write(master, "\x1b", 1), 1);
        EXPECT_TRUE(wait_for_key(*keyboard, 20));
        EXPECT_EQ(keyboard->take_key(), kEscKey);
    }
    termios after;
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(StdinKeyboard, EscWrittenToStdinEndsARealWaitAtOnce) {
    Pipe pipe;
    StdinFrom stdin_from(pipe.fds[0]);
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto keyboard = make_stdin_keyboard();
    auto clock = make_monotonic_clock();
    auto ctx = std::make_unique<RunContext>();
    ctx->keyboard = keyboard.get();
    ctx->clock = clock.get();
    ctx->port = std::make_unique<SerialPort>();
    ctx->port->device_name = pty.slave_name();
    ASSERT_EQ(port_alloc_buffers(*ctx->port, 500, 500), 1);
    ASSERT_EQ(port_open(*ctx->port), 0) << ctx->port->open_error;
    tick_hook(*clock, 1);
    std::thread presser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pipe.put("\x1b");
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_byte(link_of(*ctx), 40), kWaitEsc);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    presser.join();
    EXPECT_GT(waited, 0.25);
    EXPECT_LT(waited, 1.5);  // well before the 4 s time-out
    port_close(*ctx->port);
}

}  // namespace
}  // namespace orva
