#pragma once
#include "core/run_ending.h"

namespace orva {
struct RunContext;
// Ends the run (code 4, before the port opens) when a name to send is there but is no regular
// file.
void refuse_irregular_files(RunContext& ctx);
// Sends every listed file, then ends the batch; returns once the receiver echoed BATCH_END.
RunOutcome send_loop(RunContext& ctx);
}  // namespace orva
