#include "line/port_setup.h"
#include "pending/pending.h"
#include "platform/keyboard.h"
#include "platform/line_device.h"
namespace orva {
std::unique_ptr<Keyboard> make_stdin_keyboard() { ORVA_PENDING("make_stdin_keyboard"); }
std::unique_ptr<LineDevice> open_line_device(const std::string&, std::string&) { ORVA_PENDING("open_line_device"); }
uint16_t large_ring_size(uint16_t) { ORVA_PENDING("large_ring_size"); }
uint32_t rate_div10_from(const std::string&) { ORVA_PENDING("rate_div10_from"); }
std::string device_name_for(const RunContext&, int) { ORVA_PENDING("device_name_for"); }
void setup_port(RunContext&) { ORVA_PENDING("setup_port"); }
}  // namespace orva
