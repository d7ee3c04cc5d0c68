#pragma once
namespace orva {
struct RunContext;
// The whole run, from the banner to the exit status.
int run_orva(RunContext& ctx);
}  // namespace orva
