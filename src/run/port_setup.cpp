#include "run/port_setup.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>

#include "core/error_codes.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "run/command_line.h"
#include "core/console.h"
#include "core/run_context.h"

namespace orva {
namespace {

struct PortRow {
    uint16_t base_address;
    uint8_t irq_mask;
    uint8_t vector;
};

constexpr PortRow kPortTable[4] = {
    {0x3F8, 0x10, 0x0C}, {0x2F8, 0x08, 0x0B}, {0x3E8, 0x10, 0x0C}, {0x2E8, 0x08, 0x0B}};

constexpr uint16_t kSmallRing = 500;

// Free memory as the system sees it: what could be had without swapping.
unsigned long free_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        unsigned long kib;
        if (std::sscanf(line.c_str(), "MemAvailable: %lu kB", &kib) == 1) return kib * 1024;
    }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0
               ? static_cast<unsigned long>(pages) * static_cast<unsigned long>(page_size)
               : 0;
}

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
    return "/dev/ttyS" + std::to_string(port_index);
}

void setup_port(RunContext& ctx) {
    RunSettings& settings = ctx.settings;
    PortSetup& setup = ctx.port_setup;
    try {
        ctx.port = std::make_unique<SerialPort>();
    } catch (const std::bad_alloc&) {
        say(ctx, "Not enough memory for ASYNC\n");
        end_run_directly(ctx, 1);
    }
    SerialPort& port = *ctx.port;
    say(ctx, "\nAfter Allocate Port Stucture Free mem is %lu", free_memory_bytes());

    if (settings.port_digit < '1' || settings.port_digit > '4') exit_with_code(ctx, kCodeBadPort);
    settings.port_index = static_cast<int16_t>(settings.port_digit - '1');
    settings.block_size = block_size_for(settings.block_letter);

    setup.receive_mode = 0;
    const bool sending = settings.action == 'S';
    const uint16_t large = large_ring_size(settings.block_size);
    if (!port_alloc_buffers(port, sending ? kSmallRing : large, sending ? large : kSmallRing, 1)) {
        say(ctx, "\nNot enough memory for requested blocks Reduce BlockSize");
        end_run_directly(ctx, 1);
    }

    const PortRow& row = kPortTable[settings.port_index];
    port.device_name = device_name_for(ctx, settings.port_index);
    port.open_device = ctx.open_device;
    int result = port_open(port, row.base_address, row.irq_mask, row.vector, "");
    if (result != 0) {
        say(ctx, "\nAsync Open Failed Error no %d", result);
        say(ctx, "\nCOM%d: %s\n", settings.port_index + 1, port.open_error.c_str());
        end_run_directly(ctx, result);
    }
    setup.port_is_open = true;

    if (port.uart_features & 0x02) {
        say(ctx, "\nFifo detected");
        setup.receive_mode = 1;
        port_set_fifo_trigger(port, 1);
        port_set_tx_fifo_load(port, 3);
    }
    // Without a FIFO the S switch chooses the receiver's slow loop, as its usage text promises.
    if (setup.receive_mode == 0) setup.receive_mode = settings.slow_flag == '1' ? 0 : 2;

    if (settings.log_state == 2) exit_with_code(ctx, kCodeLogFailed);

    setup.rate_div10 = rate_div10_from(port.line_params);
    if (setup.rate_div10 == 0) exit_with_code(ctx, kCodeNoPort);

    say(ctx, "\nUsing Com%d parameters =%s\n", settings.port_index + 1, port.line_params.c_str());

    if (!(port.modem_status & kModemDcd)) exit_with_code(ctx, kCodeNoCarrier);

    char text[16];
    std::snprintf(text, sizeof text, "%6u",
                  static_cast<unsigned>(sending ? port.tx_size : port.rx_size));
    ctx.batch.ring_size_text = text;

    port_set_handshake(port, kModemCts);
    setup.port_is_open = true;
}

}  // namespace orva
