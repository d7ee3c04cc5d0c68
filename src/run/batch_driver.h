#pragma once
#include "core/run_ending.h"

namespace orva {
struct RunContext;
// The whole run, from the banner to the exit status.
int run_orva(RunContext& ctx);
// Sets estimate from current_size and rate_div10 (minutes, at least 0.001).
void compute_estimate(RunContext& ctx);
// Ends the run (code 4, before the port opens) when a name to send is there but is no regular
// file.
void refuse_irregular_files(RunContext& ctx);
// Sends every listed file, then ends the batch; returns once the receiver echoed BATCH_END.
RunOutcome send_loop(RunContext& ctx);
}  // namespace orva
