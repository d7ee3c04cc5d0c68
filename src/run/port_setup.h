#pragma once
#include <cstdint>
#include <string>
namespace orva {
struct RunContext;
struct RunSettings;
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

// What the settings choose for the port, before anything is touched.
struct PortPlan {
    bool valid_port = false;  // the digit names COM1 to COM4
    int16_t port_index = 0;   // 0 to 3, when valid
    uint16_t block_size = 0;
    uint16_t rx_size = 0;  // the big ring is on the side the data comes in
    uint16_t tx_size = 0;
};
PortPlan plan_port(const RunSettings& settings);

// How the open went: the rings could be had, and port_open's number (0: open).
struct PortOpening {
    bool rings = false;
    int error = 0;
};
// The open, on ctx.port: rings of the given sizes, then the device through the run's opener,
// dated by the run's clock. Once open, the port counts as open for the ending. Says nothing.
PortOpening open_port_device(RunContext& ctx, const std::string& device_name, uint16_t rx_size,
                             uint16_t tx_size);

// The check of the open line: the receive loop its FIFO chooses, the log, the rate, the
// parameters line, the carrier and the ring size text. Ends the run on a failure.
void check_line(RunContext& ctx);

// Port setup, in its order: the plan, the open, the line check, and output held on CTS; ends
// the run on every failure.
void setup_port(RunContext& ctx);
}  // namespace orva
