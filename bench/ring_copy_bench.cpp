// The receive path's copy out of the ring: port_read_block of one 15000-byte block from a ring
// that the kit's engine has filled from a pipe, the way a file block is taken off the line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cycle_counter.h"
#include "line/serial_port.h"
#include "platform/line_device.h"

namespace {

constexpr uint16_t kBlock = 15000;
constexpr uint16_t kRxRing = 30000;

// A line that is a pipe: what the benchmark writes into one end arrives as received bytes.
class PipeLine : public orva::LineDevice {
  public:
    explicit PipeLine(int read_end) : fd_(read_end) {}
    ~PipeLine() override { ::close(fd_); }
    int read_fd() const override { return fd_; }
    int write_fd() const override { return fd_; }
    orva::LineInput read(uint8_t* dst, size_t cap) override {
        orva::LineInput in;
        ssize_t n = ::read(fd_, dst, cap);
        if (n > 0) in.bytes = static_cast<size_t>(n);
        if (n == 0) in.closed = true;
        return in;
    }
    ssize_t write(const uint8_t*, size_t n) override { return static_cast<ssize_t>(n); }
    orva::ModemLines modem_status() override {
        return orva::ModemLines::cts | orva::ModemLines::dsr | orva::ModemLines::dcd;
    }
    void set_rts(bool) override {}
    void set_dtr(bool) override {}
    void set_break(bool) override {}
    void flush_input() override {}
    void flush_output() override {}
    void drain(int) override {}
    std::string line_params() override { return "115200N81"; }

  private:
    int fd_;
};

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) throw std::runtime_error("pipe write failed");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void BM_RingReadBlock(benchmark::State& state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    orva::SerialPort port;
    const int read_end = fds[0];
    port.open_device = [read_end](const std::string&, std::string&) {
        return std::unique_ptr<orva::LineDevice>(std::make_unique<PipeLine>(read_end));
    };
    try {
        if (orva::port_alloc_buffers(port, kRxRing, 500) != 1 || orva::port_open(port) != 0) {
            state.SkipWithError("the kit could not open the pipe line");
            ::close(fds[1]);
            return;
        }
    } catch (const std::exception& e) {  // a build whose kit is not written yet
        state.SkipWithError(e.what());
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    std::vector<uint8_t> incoming(kBlock, 0xA5);
    std::vector<uint8_t> block(kBlock);
    uint64_t cycles = 0;
    for (auto _ : state) {
        write_all(fds[1], incoming.data(), incoming.size());
        while (orva::rx_waiting(port) < kBlock) std::this_thread::yield();
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t c0 = orva::bench::cycle_count();
        int got = orva::port_read_block(port, block.data(), kBlock);
        cycles += orva::bench::cycle_count() - c0;
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(block.data());
        if (got != kBlock) {
            state.SkipWithError("short read from the ring");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    orva::bench::report_bytes_per_cycle(state, cycles, kBlock);
    orva::port_close(port);
    ::close(fds[1]);
}
// Each pass also waits for the engine to refill the ring, which is far slower than the copy
// itself, so the number of passes is fixed rather than grown until the timed part adds up.
BENCHMARK(BM_RingReadBlock)->UseManualTime()->Iterations(20000);

}  // namespace
