#pragma once
// The ending steps of a run, run where its outcome arrives or the unwinding from end_run
// is caught.
#include <functional>
#include <optional>

#include "core/run_ending.h"

namespace orva {

struct RunContext;

// Runs the ending steps in order (break exchange, texts, closing file, port, tick counter and
// log, deleting a partial received file) and returns the exit status.
int finish_run(RunContext& ctx, int code);
// The direct ending: only the tick counter is removed and the log closed.
int finish_run_directly(RunContext& ctx, int status);

// Runs a step of the run; when the step ends the run, runs the ending and returns the exit
// status. nullopt when the step returned normally.
std::optional<int> run_until_end(RunContext& ctx, const std::function<void(RunContext&)>& step);

// Runs a run to its end: the ending steps follow the outcome it returns, or the code it ended
// with. Returns the exit status.
int run_to_end(RunContext& ctx, const std::function<RunOutcome(RunContext&)>& run);

}  // namespace orva
