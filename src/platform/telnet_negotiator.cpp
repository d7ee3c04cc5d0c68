#include "platform/telnet_negotiator.h"

#include "platform/telnet_codec.h"

namespace orva::telnet {

Negotiator::Negotiator(std::initializer_list<uint8_t> wanted) {
    for (uint8_t option : wanted) state_[option].wanted = true;
}

void Negotiator::start(std::vector<uint8_t>& out) {
    for (int option = 0; option < 256; ++option) {
        OptionState& s = state_[option];
        if (!s.wanted) continue;
        if (!s.local && !s.local_asked) {
            append_negotiation(out, kWill, static_cast<uint8_t>(option));
            s.local_asked = true;
        }
        if (!s.remote && !s.remote_asked) {
            append_negotiation(out, kDo, static_cast<uint8_t>(option));
            s.remote_asked = true;
        }
    }
}

void Negotiator::on_negotiation(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
    OptionState& s = state_[option];
    switch (verb) {
        case kDo:
            if (!s.wanted) {
                append_negotiation(out, kWont, option);
            } else if (!s.local) {
                s.local = true;
                if (!s.local_asked) append_negotiation(out, kWill, option);
            }
            s.local_asked = false;
            break;
        case kDont:
            if (s.local || s.local_asked) {
                if (!s.local_asked) append_negotiation(out, kWont, option);
                s.local = false;
            }
            s.local_asked = false;
            break;
        case kWill:
            if (!s.wanted) {
                append_negotiation(out, kDont, option);
            } else if (!s.remote) {
                s.remote = true;
                if (!s.remote_asked) append_negotiation(out, kDo, option);
            }
            s.remote_asked = false;
            break;
        case kWont:
            if (s.remote || s.remote_asked) {
                if (!s.remote_asked) append_negotiation(out, kDont, option);
                s.remote = false;
            }
            s.remote_asked = false;
            break;
        default:
            break;
    }
}

}  // namespace orva::telnet
