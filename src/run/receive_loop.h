#pragma once
#include "core/run_ending.h"

namespace orva {
struct RunContext;
// Receives file after file; returns once the sender ended the batch.
RunOutcome receive_loop(RunContext& ctx);
}  // namespace orva
