#pragma once
// Every ending of a run goes through exit_with_code, which unwinds to main with the exit status.
#include <cstdint>

namespace orva {

struct RunContext;

// The 8-bit result code of a run, read as signed; also the reason byte of the break exchange.
using ErrorCode = int8_t;

// Thrown by the endings; main catches it and returns the status.
struct RunEnded {
    int status;
};

// Runs the ending steps in order (break exchange, texts, closing file, port, tick counter and
// log, deleting a partial received file) and unwinds to main.
[[noreturn]] void exit_with_code(RunContext& ctx, int code);

// The direct endings of port setup: only the tick counter is removed.
[[noreturn]] void end_run_directly(RunContext& ctx, int status);

}  // namespace orva
