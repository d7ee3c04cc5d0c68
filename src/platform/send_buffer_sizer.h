#pragma once
// The send buffer, and the bytes escaped per send, of a network device, from how fast the
// server takes our bytes.
//
// The pace is measured over windows of kRateWindow: what left the socket in a window (handed
// over, less what the socket still holds) over its length. Only a window in which the socket
// was full tells the server's pace; in the others we were the slower side. The buffer then
// holds about kInFlight of that pace, never less than the small buffer that keeps "handed to
// the socket" close to "on the line" at real line rates (a drain and an abort then act
// promptly). The device keeps the socket: this says what to set it to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orva {

class SendBufferSizer {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kMinSendBuffer = 2048;
    static constexpr size_t kMaxSendBuffer = 262144;
    static constexpr size_t kMaxChunk = 65536;
    static constexpr std::chrono::duration<double> kInFlight{0.005};
    static constexpr std::chrono::milliseconds kRateWindow{20};

    explicit SendBufferSizer(Clock::time_point start) : window_start_(start) {}

    // The socket took `bytes` (escaped), or refused a send: it was full in this window.
    void sent(size_t bytes) { sent_total_ += bytes; }
    void refused() { window_saturated_ = true; }

    // Ends the window at `now` once it has run its length. The send buffer to set, when the
    // pace it measured asks for another; `unsent()` gives what the socket holds, and is asked
    // only for a window that measures (a paced one that never filled the socket does not).
    template <class Unsent>
    std::optional<size_t> end_window(Clock::time_point now, bool paced, Unsent unsent) {
        if (!measures(now, paced)) return std::nullopt;
        return measure(now, static_cast<uint64_t>(unsent()));
    }
    // The socket's buffer was set to what end_window() asked for.
    void applied(size_t send_buffer);

    size_t send_buffer() const { return send_buffer_; }
    // The most data bytes escaped for one send.
    size_t chunk() const { return chunk_; }

  private:
    bool measures(Clock::time_point now, bool paced);
    std::optional<size_t> measure(Clock::time_point now, uint64_t unsent);

    // Escaped bytes ever handed to the socket, and the current window.
    uint64_t sent_total_ = 0;
    uint64_t window_drained_ = 0;
    Clock::time_point window_start_;
    bool window_saturated_ = false;
    size_t send_buffer_ = kMinSendBuffer;
    size_t chunk_ = kMinSendBuffer;
};

}  // namespace orva
