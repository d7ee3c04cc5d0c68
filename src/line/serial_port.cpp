// The kit operations the program calls, on top of the port engine.
#include "line/serial_port.h"

#include <new>

#include "line/port_engine.h"

namespace orva {

SerialPort::SerialPort() = default;
SerialPort::~SerialPort() = default;

int port_alloc_buffers(SerialPort& port, uint16_t rx_size, uint16_t tx_size) {
    if (port.engine && port.engine->attached()) return 0;
    try {
        port.engine = std::make_unique<PortEngine>(port, rx_size, tx_size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int port_open(SerialPort& port) {
    if (!port.engine) return kOpenNoBuffers;
    if (port.engine->attached()) return kOpenAlreadyOpen;
    port.open_error.clear();
    std::unique_ptr<LineDevice> device;
    if (port.open_device) device = port.open_device(port.device_name, port.open_error);
    if (!device) {
        if (port.open_error.empty()) port.open_error = port.device_name + ": cannot be opened";
        return kOpenDeviceFailed;
    }
    port.line_params = device->line_params();
    port.fifo_found = device->has_fifo();
    port.can_break = device->can_break();
    port.line_status = LineConditions::none;
    port.line_gone = false;
    port.gone_reason.clear();
    // Until a byte moves, the opening of the port is the last time anything did.
    const int64_t opened = port.clock ? static_cast<int64_t>(port.clock->now()) : -1;
    port.input_moved_at = opened;
    port.output_moved_at = opened;
    std::string error;
    if (!port.engine->attach(std::move(device), error)) {
        port.open_error = "cannot use " + port.device_name + ": " + error;
        return kOpenDeviceFailed;
    }
    return 0;
}

int port_close(SerialPort& port) {
    if (!port.engine || !port.engine->attached()) return kCloseNotOpen;
    port.engine->detach();
    return 0;
}

int port_put_byte(SerialPort& port, uint8_t byte) {
    if (!port.engine || port.engine->queue_tx(&byte, 1) == 0) return -1;
    return port.tx_free;
}

int port_write_block(SerialPort& port, const uint8_t* buffer, uint16_t n) {
    if (!port.engine) return -1;
    if (n == 0) return port.tx_free;
    if (n > port.tx_free) return -1;
    port.engine->queue_tx(buffer, n);
    return port.tx_free;
}

std::optional<uint8_t> port_get_byte(SerialPort& port) {
    int byte = port.engine ? port.engine->take_byte() : -1;
    if (byte < 0) return std::nullopt;
    return static_cast<uint8_t>(byte);
}

int port_read_block(SerialPort& port, uint8_t* buffer, uint16_t n) {
    if (!port.engine) return 0;
    return static_cast<int>(port.engine->take_bytes(buffer, n));
}

void port_flush_rx(SerialPort& port) {
    if (port.engine) port.engine->flush_rx();
}

void port_flush_tx(SerialPort& port) {
    if (port.engine) port.engine->flush_tx();
}

void port_abandon_output(SerialPort& port) {
    if (port.engine) port.engine->abandon_output();
}

void port_set_handshake(SerialPort& port, ModemLines mask) {
    if (port.engine) port.engine->set_handshake(mask);
}

void port_set_rts(SerialPort& port, int on) {
    if (port.engine) port.engine->set_rts(on != 0);
}

void port_set_break(SerialPort& port, int on) {
    if (port.engine) port.engine->set_break(on != 0);
}

void port_set_rx_wake_level(SerialPort& port, uint16_t n) {
    if (port.engine) port.engine->set_rx_wake_level(n);
}

void port_set_tx_wake_level(SerialPort& port, uint16_t n) {
    if (port.engine) port.engine->set_tx_wake_level(n);
}

namespace {
std::optional<uint32_t> moved_tick(const std::atomic<int64_t>& at) {
    const int64_t tick = at.load();
    if (tick < 0) return std::nullopt;
    return static_cast<uint32_t>(tick);
}
}  // namespace

std::optional<uint32_t> port_input_moved_tick(const SerialPort& port) {
    return moved_tick(port.input_moved_at);
}

std::optional<uint32_t> port_output_moved_tick(const SerialPort& port) {
    return moved_tick(port.output_moved_at);
}

}  // namespace orva
