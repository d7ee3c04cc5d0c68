// Where the port engine's I/O work runs: on the program's thread for a device without a
// descriptor, on an I/O thread of its own otherwise. The program's waits and the kit
// operations ask the same questions of both; only the answers differ.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "line/inline_executor.h"
#include "line/threaded_executor.h"
#include "support/event_wait.h"

namespace orva {
namespace {

// Counts what an executor asks of the engine. Its I/O loop makes one pass per wake-up and
// notifies the program after each.
class FakeWork : public PortWork {
  public:
    bool news = false;  // what a pass of the I/O work reports
    std::atomic<int> pumps{0};
    bool last_readable = false;
    bool last_writable = false;
    std::vector<uint64_t> executed;
    std::vector<uint64_t> handed;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> loop_off_caller{false};
    std::atomic<int> passes{0};
    std::atomic<bool> loop_ended{false};

    bool pump_locked(bool readable, bool writable) override {
        ++pumps;
        last_readable = readable;
        last_writable = writable;
        return news;
    }
    bool pump_all() override { return pump_locked(true, true); }
    void execute_now_locked(const DeviceCommand& command) override {
        executed.push_back(command.seq);
    }
    void hand_to_thread_locked(std::unique_lock<std::mutex>&,
                               const DeviceCommand& command) override {
        handed.push_back(command.seq);
    }
    void io_loop(ThreadedExecutor& thread) override {
        loop_off_caller = std::this_thread::get_id() != caller;
        while (!thread.stopping()) {
            thread.wait(-1, -1, -1);
            ++passes;
            thread.notify();
        }
        loop_ended = true;
    }
};

DeviceCommand command(uint64_t seq) {
    return DeviceCommand{DeviceOp::SetRts, true, 0, {}, seq};
}

bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(InlineExecutor, ServesOnTheCallersThreadAndRunsCommandsAtOnce) {
    FakeWork work;
    InlineExecutor executor(work);
    std::string error;
    ASSERT_TRUE(executor.start(error));
    EXPECT_FALSE(executor.serve_pending()) << "a pass without news lets the wait block";
    work.news = true;
    EXPECT_TRUE(executor.serve_pending());
    EXPECT_TRUE(work.last_readable && work.last_writable) << "a wait serves both ways";
    EXPECT_TRUE(executor.serve_locked(false, true));
    EXPECT_FALSE(work.last_readable);
    EXPECT_EQ(work.pumps, 3);

    std::mutex mu;
    std::unique_lock lock(mu);
    executor.run_command(lock, command(7));
    EXPECT_EQ(work.executed, (std::vector<uint64_t>{7}));
    EXPECT_TRUE(work.handed.empty());
    EXPECT_EQ(executor.notify_fd(), -1);
    EXPECT_FALSE(executor.wait_for_room(1, true, 0)) << "nothing to wait in";
}

TEST(ThreadedExecutor, LeavesTheWorkToItsThreadAndTellsTheProgramOfNews) {
    FakeWork work;
    work.news = true;
    ThreadedExecutor executor(work);
    std::string error;
    ASSERT_TRUE(executor.start(error)) << error;
    ASSERT_GE(executor.notify_fd(), 0);

    // The program's thread never does the I/O here, whatever it would bring.
    EXPECT_FALSE(executor.serve_pending());
    EXPECT_FALSE(executor.serve_locked(true, true));
    EXPECT_EQ(work.pumps, 0);
    std::mutex mu;
    std::unique_lock lock(mu);
    executor.run_command(lock, command(3));
    EXPECT_EQ(work.handed, (std::vector<uint64_t>{3}));
    EXPECT_TRUE(work.executed.empty());

    executor.wake();
    ASSERT_TRUE(readable_within(executor.notify_fd(), test::kHangGuard.count()));
    EXPECT_EQ(work.passes, 1);
    EXPECT_TRUE(work.loop_off_caller);
    executor.clear_notification();
    EXPECT_FALSE(readable_within(executor.notify_fd(), 0));

    executor.stop();
    EXPECT_TRUE(work.loop_ended);
    EXPECT_TRUE(executor.stopping());
    executor.stop();  // a second stop finds nothing to end
}

TEST(ThreadedExecutor, EndsItsThreadWhenItGoes) {
    FakeWork work;
    {
        ThreadedExecutor executor(work);
        std::string error;
        ASSERT_TRUE(executor.start(error)) << error;
    }
    EXPECT_TRUE(work.loop_ended);
}

TEST(ThreadedExecutor, TheCloseWaitsOnTheWriteHandleOnlyWhereThereIsOne) {
    FakeWork work;
    ThreadedExecutor executor(work);
    std::string error;
    ASSERT_TRUE(executor.start(error)) << error;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe with room is writable at once: the wait comes back long before its bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(executor.wait_for_room(fds[1], true, test::kHangGuard.count()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kHangGuard / 2);
    EXPECT_FALSE(executor.wait_for_room(-1, true, 0)) << "no write handle";
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace orva
