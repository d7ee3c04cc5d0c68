#pragma once
// How a run ends. A batch that comes to its end returns a RunOutcome up to the top; a failure
// in any layer records its code and unwinds. The ending steps themselves (the break exchange,
// texts, closing the file, the port and the log) need the port and the protocol, so they run at
// the top, where the outcome arrives or the unwinding is caught (exit/ending.h).
#include <cstdint>
#include <string>

namespace orva {

// The 8-bit result code of a run, read as signed; also the reason byte of the break exchange.
using ErrorCode = int8_t;

// What brought a run that was not cut short to its end.
enum class EndedBy {
    batch_sent,      // the receiver echoed our BATCH_END
    batch_received,  // the sender ended the batch with BATCH_END
    no_action,       // the action was neither send nor receive: nothing to transfer
};

// A run's end as the loops return it to the ending: the code the ending reports, and why.
struct RunOutcome {
    int code;
    EndedBy ended_by;
};

// Thrown by end_run: the ending steps still have to run for this code.
struct EndRequested {
    int code;
    // Why, where the fixed text alone would mislead; shown on a line after it. Empty: none.
    std::string cause;
};

// Thrown by end_run_directly: only the tick counter is removed and the log closed.
struct DirectEndRequested {
    int status;
};

// Ends the run with a code, and the cause to show after its text. Called from inside the ending
// (a wait of the break exchange giving up, say), it hands its code back to the ending in
// progress, which never recurses.
[[noreturn]] void end_run(int code, std::string cause = {});

// The direct endings of port setup and of the command line's refusals.
[[noreturn]] void end_run_directly(int status);

}  // namespace orva
