#pragma once
// The operations the program calls on an open port, on top of the port engine (port_engine.h),
// which plays the part of the UART interrupt routine.
#include <cstdint>
#include <optional>

#include "line/port_record.h"
#include "platform/line_device.h"
#include "platform/tick_clock.h"

namespace orva {

// Kit operations. Sizes and counts are 16-bit unsigned, results 16-bit signed, as the program uses
// them.
int port_alloc_buffers(SerialPort& port, uint16_t rx_size, uint16_t tx_size);
// Opens device_name through open_device; the line keeps the rate and format it has.
int port_open(SerialPort& port);
int port_close(SerialPort& port);
int port_put_byte(SerialPort& port, uint8_t byte);
int port_write_block(SerialPort& port, const uint8_t* buffer, uint16_t n);
// The oldest received byte, or nullopt when nothing is waiting.
std::optional<uint8_t> port_get_byte(SerialPort& port);
int port_read_block(SerialPort& port, uint8_t* buffer, uint16_t n);
void port_flush_rx(SerialPort& port);
// Empties the transmit ring. Bytes already handed to the device are not recalled, so a flush
// after a drain never loses the tail of a file.
void port_flush_tx(SerialPort& port);
// The abort's discard: the ring and whatever the device still holds (tcflush, PURGE-DATA).
void port_abandon_output(SerialPort& port);
// The modem lines that must be up for transmission.
void port_set_handshake(SerialPort& port, ModemLines mask);
void port_set_rts(SerialPort& port, int on);
void port_set_break(SerialPort& port, int on);
// While the program waits for n bytes (a block of file data), smaller arrivals do not end its
// idle waits; line and modem news still do. 1 (the default) ends them for every byte.
void port_set_rx_wake_level(SerialPort& port, uint16_t n);
// While the program waits for n bytes of room (a whole block), smaller amounts handed to the
// device do not end its idle waits; an emptied ring and line news still do. 1 is the default.
void port_set_tx_wake_level(SerialPort& port, uint16_t n);

// The tick at which a byte last came into the receive ring, or left the transmit ring (the
// port's opening while none has); nullopt when the port has no clock. Read after the ring count it
// explains: a count seen changed has its move dated here already.
std::optional<uint32_t> port_input_moved_tick(const SerialPort& port);
std::optional<uint32_t> port_output_moved_tick(const SerialPort& port);

// The tick counter.
int tick_hook(TickClock& clock, int on);
void timer_start(TickClock& clock, uint32_t& deadline, uint32_t n);
int timer_expired(TickClock& clock, const uint32_t& deadline);
void delay_ticks(TickClock& clock, uint32_t n);

}  // namespace orva
