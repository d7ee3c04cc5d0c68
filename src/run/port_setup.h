#pragma once
#include <cstdint>
#include <string>
namespace orva {
struct RunContext;
// The big ring for a block size: 3 x B up to 10000, 2 x B + 1000 above.
uint16_t large_ring_size(uint16_t block_size);
// The line rate divided by ten, from a parameter text such as "115200N81" (11520); 0 when none.
uint32_t rate_div10_from(const std::string& line_params);
// The device name for port index 0..3: ORVA_COMn, else /dev/ttyS0../dev/ttyS3.
std::string device_name_for(const RunContext& ctx, int port_index);
// Whether the port that the command line names is "-": the line on standard input and output.
// The console then goes to standard error and the keys come from the terminal beside the line;
// main decides both before the banner.
bool line_on_standard_streams(const RunContext& ctx);
// Port setup, in its order; ends the run on every failure.
void setup_port(RunContext& ctx);
}  // namespace orva
