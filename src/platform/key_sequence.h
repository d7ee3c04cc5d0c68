#pragma once
// Splits what a terminal sends into keys. Arrow, function and Alt keys send ESC and more bytes;
// only an ESC that nothing follows within kLoneEscWait is the ESC key itself.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace orva {

// The key code for a key that sent an escape sequence (an arrow, F1, Alt+x).
constexpr int kSequenceKey = 0x100;

constexpr std::chrono::milliseconds kLoneEscWait{50};

class KeySequenceParser {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Takes one byte that arrived at `now`; complete keys go to the back of `keys`.
    void feed(uint8_t byte, TimePoint now, std::deque<int>& keys);
    // Settles a sequence whose wait is over by `now`: a lone ESC becomes the ESC key, a sequence
    // cut short one key.
    void expire(TimePoint now, std::deque<int>& keys);
    // At the end of the input nothing more can follow: settles what is open whatever the time.
    void finish(std::deque<int>& keys);
    // When the open sequence must be settled; nullopt when none is open.
    std::optional<TimePoint> deadline() const;

  private:
    enum class State { kGround, kEscape, kCsi, kSs3 };
    void settle(std::deque<int>& keys);
    State state_ = State::kGround;
    TimePoint deadline_{};
};

}  // namespace orva
