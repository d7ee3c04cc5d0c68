#pragma once
// Option negotiation for a Telnet link that wants a fixed set of options on in both directions
// (BINARY, SUPPRESS-GO-AHEAD, COM-PORT-OPTION). It remembers what it asked for, so that a reply
// is never answered again and the two sides cannot loop.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace orva::telnet {

class Negotiator {
  public:
    explicit Negotiator(std::initializer_list<uint8_t> wanted);
    // Asks for every wanted option both ways (WILL and DO).
    void start(std::vector<uint8_t>& out);
    // Answers a peer's WILL/WONT/DO/DONT: agrees to wanted options, refuses the others.
    void on_negotiation(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);
    // We perform the option (the peer said DO).
    bool local_enabled(uint8_t option) const { return state_[option].local; }
    // The peer performs the option (it said WILL).
    bool remote_enabled(uint8_t option) const { return state_[option].remote; }

  private:
    struct OptionState {
        bool wanted = false;
        bool local = false;
        bool local_asked = false;
        bool remote = false;
        bool remote_asked = false;
    };
    std::array<OptionState, 256> state_{};
};

}  // namespace orva::telnet
