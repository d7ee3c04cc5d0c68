#pragma once
// What the layers below the run are given of it: the port, the clock, the keyboard, where they
// report, and the record the waits keep of a CTS hold. The top builds one from its context.
#include <cstdint>

namespace orva {

struct SerialPort;
class TickClock;
class Keyboard;
class Reporter;

// How long transmission has been held by a low CTS, so that a long hold is explained once.
struct TransmitHold {
    bool held = false;
    uint32_t since = 0;  // tick
    bool told = false;
};

struct Link {
    SerialPort* port = nullptr;  // none until port setup has allocated it
    TickClock& clock;
    Keyboard* keyboard = nullptr;  // none: no key ends a wait
    Reporter& report;
    TransmitHold& hold;
};

}  // namespace orva
