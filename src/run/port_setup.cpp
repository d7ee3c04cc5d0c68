#include "run/port_setup.h"

#include <cstdio>
#include <new>
#include <sstream>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/free_memory.h"
#include "platform/port_name.h"
#include "run/command_line.h"

namespace orva {
namespace {

constexpr uint16_t kSmallRing = 500;

}  // namespace

uint16_t large_ring_size(uint16_t block_size) {
    return block_size <= 10000 ? static_cast<uint16_t>(3 * block_size)
                               : static_cast<uint16_t>(2 * block_size + 1000);
}

uint32_t rate_div10_from(const std::string& line_params) {
    // The rate's digits without its last one: the text minus the last four characters.
    if (line_params.size() <= 4) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < line_params.size() - 4; ++i) {
        char c = line_params[i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

std::string device_name_for(const RunContext& ctx, int port_index) {
    std::string named = ctx.getenv("ORVA_COM" + std::to_string(port_index + 1));
    if (!named.empty()) return named;
    return default_port_device(port_index);
}

bool line_on_standard_streams(const RunContext& ctx) {
    // The port digit as the command line reads it: the first character of the first argument.
    if (ctx.args.empty() || ctx.args[0].empty()) return false;
    const char digit = ctx.args[0][0];
    if (digit < '1' || digit > '4') return false;
    PortName port;
    std::string error;
    return parse_port_name(device_name_for(ctx, digit - '1'), port, error) &&
           port.kind == PortKind::Standard;
}

PortPlan plan_port(const RunSettings& settings) {
    PortPlan plan;
    if (settings.port_digit < '1' || settings.port_digit > '4') return plan;
    plan.valid_port = true;
    plan.port_index = static_cast<int16_t>(settings.port_digit - '1');
    plan.block_size = block_size_for(settings.block_letter);
    const bool sending = settings.action == Action::send;
    const uint16_t large = large_ring_size(plan.block_size);
    plan.rx_size = sending ? kSmallRing : large;
    plan.tx_size = sending ? large : kSmallRing;
    return plan;
}

PortOpening open_port_device(RunContext& ctx, const std::string& device_name, uint16_t rx_size,
                             uint16_t tx_size) {
    SerialPort& port = *ctx.port;
    PortOpening opening;
    opening.rings = port_alloc_buffers(port, rx_size, tx_size) != 0;
    if (!opening.rings) return opening;
    port.device_name = device_name;
    port.open_device = ctx.open_device;
    port.clock = ctx.clock;
    opening.error = port_open(port);
    if (opening.error == 0) ctx.port_setup.port_is_open = true;
    return opening;
}

void check_line(RunContext& ctx) {
    const RunSettings& settings = ctx.settings;
    PortSetup& setup = ctx.port_setup;
    SerialPort& port = *ctx.port;

    // The system's driver runs a FIFO itself; finding one only chooses the receiver's loop.
    // Without one the S switch chooses the slow loop, as the usage text promises.
    if (port.fifo_found) {
        say(ctx.report, "\nFifo detected");
        setup.receive_mode = ReceiveMode::fifo;
    } else {
        setup.receive_mode = settings.slow ? ReceiveMode::slow : ReceiveMode::plain;
    }

    if (settings.log_state == LogState::failed) {
        end_run(kCodeLogFailed, "The log (OLOG) cannot be opened: " + settings.log_open_error);
    }

    setup.rate_div10 = rate_div10_from(port.line_params);
    if (setup.rate_div10 == 0) end_run(kCodeNoPort);

    say(ctx.report, "\nUsing Com%d parameters =%s\n", settings.port_index + 1,
        port.line_params.c_str());

    if (!has(port.modem_status, ModemLines::dcd)) end_run(kCodeNoCarrier);

    char text[16];
    std::snprintf(
        text, sizeof text, "%6u",
        static_cast<unsigned>(settings.action == Action::send ? port.tx_size : port.rx_size));
    ctx.batch.ring_size_text = text;
}

void setup_port(RunContext& ctx) {
    RunSettings& settings = ctx.settings;
    try {
        ctx.port = std::make_unique<SerialPort>();
    } catch (const std::bad_alloc&) {
        say(ctx.report, "Not enough memory for ASYNC\n");
        end_run_directly(1);
    }
    say(ctx.report, "\nAfter Allocate Port Stucture Free mem is %lu", free_memory_bytes());

    const PortPlan plan = plan_port(settings);
    if (!plan.valid_port) {
        end_console_line(ctx.report);  // the free-memory figure's line is not the fixed text's
        end_run(kCodeBadPort, "ports 1 to 4 are named by ORVA_COM1 to ORVA_COM4 (see orva(1))");
    }
    settings.port_index = plan.port_index;
    settings.block_size = plan.block_size;

    const PortOpening opening =
        open_port_device(ctx, device_name_for(ctx, plan.port_index), plan.rx_size, plan.tx_size);
    if (!opening.rings) {
        say(ctx.report, "\nNot enough memory for requested blocks Reduce BlockSize");
        end_run_directly(1);
    }
    if (opening.error != 0) {
        say(ctx.report, "\nAsync Open Failed Error no %d", opening.error);
        say(ctx.report, "\nCOM%d: %s\n", settings.port_index + 1, ctx.port->open_error.c_str());
        end_run_directly(opening.error);
    }

    check_line(ctx);
    port_set_handshake(*ctx.port, ModemLines::cts);
}

}  // namespace orva
