#include "line/idle_wait.h"
#include "line/port_setup.h"
#include "line/serial_port.h"
#include "line/wait_byte.h"
#include "line/port_engine.h"
#include "pending/pending.h"
#include "platform/keyboard.h"
#include "platform/line_device.h"
#include "platform/tick_clock.h"
namespace orva {
std::unique_ptr<Keyboard> make_stdin_keyboard() { ORVA_PENDING("make_stdin_keyboard"); }
std::unique_ptr<TickClock> make_monotonic_clock(double) { ORVA_PENDING("make_monotonic_clock"); }
std::unique_ptr<LineDevice> open_line_device(const std::string&, std::string&) { ORVA_PENDING("open_line_device"); }
SerialPort::SerialPort() = default;
SerialPort::~SerialPort() = default;
int port_alloc_buffers(SerialPort&, uint16_t, uint16_t, int) { ORVA_PENDING("port_alloc_buffers"); }
int port_open(SerialPort&, uint16_t, uint8_t, uint8_t, const char*) { ORVA_PENDING("port_open"); }
int port_close(SerialPort&) { ORVA_PENDING("port_close"); }
int port_put_byte(SerialPort&, uint8_t) { ORVA_PENDING("port_put_byte"); }
int port_write_block(SerialPort&, const uint8_t*, uint16_t) { ORVA_PENDING("port_write_block"); }
int port_get_byte(SerialPort&) { ORVA_PENDING("port_get_byte"); }
int port_read_block(SerialPort&, uint8_t*, uint16_t) { ORVA_PENDING("port_read_block"); }
void port_flush_rx(SerialPort&) { ORVA_PENDING("port_flush_rx"); }
void port_flush_tx(SerialPort&) { ORVA_PENDING("port_flush_tx"); }
void port_abandon_output(SerialPort&) { ORVA_PENDING("port_abandon_output"); }
void port_set_fifo_trigger(SerialPort&, int) { ORVA_PENDING("port_set_fifo_trigger"); }
void port_set_tx_fifo_load(SerialPort&, int) { ORVA_PENDING("port_set_tx_fifo_load"); }
void port_set_handshake(SerialPort&, uint8_t) { ORVA_PENDING("port_set_handshake"); }
void port_set_rts(SerialPort&, int) { ORVA_PENDING("port_set_rts"); }
void port_set_break(SerialPort&, int) { ORVA_PENDING("port_set_break"); }
int tick_hook(TickClock&, int) { ORVA_PENDING("tick_hook"); }
void timer_start(TickClock&, uint32_t&, uint32_t) { ORVA_PENDING("timer_start"); }
int timer_expired(TickClock&, const uint32_t&) { ORVA_PENDING("timer_expired"); }
void delay_ticks(TickClock&, uint32_t) { ORVA_PENDING("delay_ticks"); }
void idle_wait(RunContext&) { ORVA_PENDING("idle_wait"); }
int16_t wait_byte(RunContext&, int16_t) { ORVA_PENDING("wait_byte"); }
uint16_t large_ring_size(uint16_t) { ORVA_PENDING("large_ring_size"); }
uint32_t rate_div10_from(const std::string&) { ORVA_PENDING("rate_div10_from"); }
std::string device_name_for(const RunContext&, int) { ORVA_PENDING("device_name_for"); }
void setup_port(RunContext&) { ORVA_PENDING("setup_port"); }
}  // namespace orva
