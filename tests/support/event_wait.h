#pragma once
// Waits for the threaded tests. Each blocks in poll() on the descriptor that tells of the event
// the test needs: the port engine's notify descriptor (a byte, a status change, ring space) or
// the far end of the line (a byte arrived). The one bound is a hang guard, far above any
// loaded machine's delay: a wait that runs out is a failed test, not a hung one.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace orva {
class PortEngine;
}

namespace orva::test {

inline constexpr std::chrono::milliseconds kHangGuard{20000};

// Blocks on the engine's notify descriptor until done() holds; false if the guard ran out first.
// done() is asked again after every notification, so it must be something the engine tells of.
bool until_notified(PortEngine& engine, const std::function<bool()>& done,
                    std::chrono::milliseconds guard = kHangGuard);

// Reads `fd` until `n` bytes have come, blocking in poll() between reads; what came if the
// guard ran out or the far end closed first.
std::string read_bytes(int fd, size_t n, std::chrono::milliseconds guard = kHangGuard);

// What `fd` holds now, without waiting.
std::string read_waiting(int fd);

}  // namespace orva::test
