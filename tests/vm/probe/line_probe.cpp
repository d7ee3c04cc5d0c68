// Guest-side helper for the driver tests:
//   line_probe uart16450 DEV   tell the 8250 driver that the UART has no FIFO
//   line_probe read DEV        answer the writer, then measure poll() with VMIN 10, VTIME 0
//   line_probe write DEV       send 3 bytes, then 7 more a second later; then TIOCOUTQ samples
//   line_probe outq DEV PID    while process PID holds DEV open: its TIOCOUTQ every 2 ms and
//                              its termios, from a second open that changes nothing
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int open_raw(const char* path, int vmin) {
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("PROBE open %s failed: %s\n", path, std::strerror(errno));
        return -1;
    }
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cflag &= ~CRTSCTS;
    raw.c_cc[VMIN] = static_cast<cc_t>(vmin);
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

int queued_in(int fd) {
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

int queued_out(int fd) {
    int n = -1;
    ioctl(fd, TIOCOUTQ, &n);
    return n;
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

int make_16450(const char* path) {
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    serial_struct info{};
    if (fd < 0 || ioctl(fd, TIOCGSERIAL, &info) != 0) {
        std::printf("PROBE TIOCGSERIAL %s failed: %s\n", path, std::strerror(errno));
        return 1;
    }
    info.type = PORT_16450;
    if (ioctl(fd, TIOCSSERIAL, &info) != 0) {
        std::printf("PROBE TIOCSSERIAL %s failed: %s\n", path, std::strerror(errno));
        return 1;
    }
    ioctl(fd, TIOCGSERIAL, &info);
    std::printf("PROBE uart type now %d\n", info.type);
    return 0;
}

int reader(const char* path) {
    int fd = open_raw(path, 10);
    if (fd < 0) return 1;
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) == 0) std::printf("PROBE uart type %d\n", info.type);
    // The writer may open its end after this one: ask again until its first bytes come.
    auto asked = Clock::now();
    bool answered = false;
    while (!answered && ms_since(asked) < 60000) {
        uint8_t ready = 'R';
        if (::write(fd, &ready, 1) != 1) return 1;
        answered = wait_readable(fd, 250) || queued_in(fd) > 0;
    }
    auto start = Clock::now();
    std::printf("PROBE first bytes in: FIONREAD %d\n", queued_in(fd));
    // A poll() that reports readable before all ten bytes are in does not honour VMIN.
    int got = 0;
    while (got < 10 && ms_since(start) < 8000) {
        if (!wait_readable(fd, 8000)) break;
        int waiting = queued_in(fd);
        uint8_t buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        std::printf("PROBE poll readable at %ld ms: FIONREAD %d, read %zd\n", ms_since(start),
                    waiting, n);
        if (n > 0) got += static_cast<int>(n);
    }
    std::printf("PROBE vmin10 total %d bytes\n", got);
    std::fflush(stdout);
    // Let the writer's TIOCOUTQ phase drain into this end, to its last byte.
    termios one{};
    tcgetattr(fd, &one);
    one.c_cc[VMIN] = 1;
    tcsetattr(fd, TCSANOW, &one);
    auto drain_start = Clock::now();
    long total = 0;
    while (ms_since(drain_start) < 6000 && wait_readable(fd, 3000)) {
        uint8_t buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) total += n;
    }
    std::printf("PROBE reader took %ld more bytes\n", total);
    return 0;
}

int writer(const char* path) {
    int fd = open_raw(path, 1);
    if (fd < 0) return 1;
    if (!wait_readable(fd, 60000)) {
        std::printf("PROBE no ready byte from the reader\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tcflush(fd, TCIFLUSH);
    const uint8_t first[3] = {'a', 'b', 'c'};
    const uint8_t rest[7] = {'d', 'e', 'f', 'g', 'h', 'i', 'j'};
    if (::write(fd, first, sizeof first) != 3) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (::write(fd, rest, sizeof rest) != 7) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));

    uint8_t block[2048];
    std::memset(block, 0x55, sizeof block);
    auto start = Clock::now();
    ssize_t n = ::write(fd, block, sizeof block);
    std::printf("PROBE wrote %zd of %zu bytes\n", n, sizeof block);
    for (int at : {0, 10, 50, 100, 200, 400}) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
        std::printf("PROBE TIOCOUTQ at %ld ms: %d\n", ms_since(start), queued_out(fd));
    }
    tcdrain(fd);
    std::printf("PROBE drained at %ld ms, TIOCOUTQ %d\n", ms_since(start), queued_out(fd));
    return 0;
}

// Whether process pid has path open: its /proc fd links name the device.
bool holds(const std::string& pid, const char* path) {
    const std::string dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        char target[256];
        const std::string link = dir + "/" + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
    }
    closedir(fds);
    return found;
}

void sleep_until(timespec& at, long step_ns) {
    at.tv_nsec += step_ns;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        ++at.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The sender's own port, watched from beside it: the open is non-blocking and the termios is
// only read, so the run sees no change. Root passes the sender's TIOCEXCL.
int outq(const char* path, const std::string& pid) {
    auto asked = Clock::now();
    while (!holds(pid, path)) {
        if (ms_since(asked) > 30000) {
            std::printf("PROBE outq: process %s never opened %s\n", pid.c_str(), path);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("PROBE outq: open %s failed: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::vector<int> samples;
    int readbacks = 0, crtscts = 0, exclusive = 0;
    constexpr long kStepNs = 2000000;
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    auto start = Clock::now();
    for (long i = 0;; ++i) {
        const int queued = queued_out(fd);
        samples.push_back(queued);
        // Every 50 ms: the flags and the exclusive mark, counted while bytes are queued (the
        // run sets them only after its open and puts the old flags back before its close), and
        // whether it still runs.
        if (i % 25 == 0) {
            termios now{};
            int excl = 0;
            if (queued > 0 && tcgetattr(fd, &now) == 0) {
                ++readbacks;
                if (now.c_cflag & CRTSCTS) ++crtscts;
                if (ioctl(fd, TIOCGEXCL, &excl) == 0 && excl) ++exclusive;
            }
            if (!holds(pid, path)) break;
        }
        sleep_until(at, kStepNs);
    }
    const long ms = ms_since(start);
    ::close(fd);
    if (samples.empty()) {
        std::printf("PROBE outq: no samples\n");
        return 1;
    }
    std::vector<int> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> busy;
    std::copy_if(sorted.begin(), sorted.end(), std::back_inserter(busy),
                 [](int n) { return n > 0; });
    std::printf("PROBE outq samples %zu over %ld ms\n", samples.size(), ms);
    std::printf("PROBE outq max %d\n", sorted.back());
    std::printf("PROBE outq median %d\n", sorted[sorted.size() / 2]);
    std::printf("PROBE outq busy %zu median %d\n", busy.size(),
                busy.empty() ? 0 : busy[busy.size() / 2]);
    std::printf("PROBE outq crtscts %d of %d while queued\n", crtscts, readbacks);
    std::printf("PROBE outq exclusive %d of %d while queued\n", exclusive, readbacks);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        std::fprintf(stderr, "usage: line_probe uart16450|read|write DEV | outq DEV PID\n");
        return 2;
    }
    std::string what = argv[1];
    if (what == "outq" && argc == 4) return outq(argv[2], argv[3]);
    if (argc != 3) return 2;
    if (what == "uart16450") return make_16450(argv[2]);
    if (what == "read") return reader(argv[2]);
    if (what == "write") return writer(argv[2]);
    return 2;
}
