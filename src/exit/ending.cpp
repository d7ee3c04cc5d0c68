#include "exit/ending.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "core/console.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "core/shown_text.h"
#include "exit/error_table.h"
#include "exit/run_link.h"
#include "line/serial_port.h"
#include "platform/dos_files.h"
#include "protocol/break_exchange.h"

namespace orva {
namespace {

constexpr int kBreakReceived = 42;

// Runs one step of the ending. Returns the code of an ending started inside the step, whose
// cause, if it gives one, becomes the run's. Any other failure is kept for later, so that the
// steps after it (closing the port, deleting a partial file) still run.
template <typename Step>
std::optional<int> guarded(RunContext& ctx, std::exception_ptr& failure, Step step) {
    try {
        step();
    } catch (const EndRequested& nested) {
        // An ending asked for from within a step (a wait that gives up): its code comes back to
        // the ending in progress, which carries on, so the ending never loops.
        if (!nested.cause.empty()) ctx.end_cause = nested.cause;
        return nested.code;
    } catch (const DirectEndRequested&) {
        // Nothing inside the ending may end the run on its own.
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    return std::nullopt;
}

// The line after a fixed text that says why, when there is one to say. Causes quote names from
// outside, which may hold control bytes.
void write_cause(RunContext& ctx) {
    if (ctx.end_cause.empty()) return;
    say(ctx.report, "%s%s\n", fresh_line(ctx.report), escape_controls(ctx.end_cause).c_str());
    ctx.end_cause.clear();
}

// The side that received a break asks the peer for its reason and ends with it.
int take_peer_reason(RunContext& ctx, std::exception_ptr& failure) {
    ctx.port_setup.break_received = true;
    int code = kBreakReceived;
    if (ctx.port_setup.port_is_open && ctx.port) {
        if (auto nested = guarded(ctx, failure, [&] { code = receive_break_reason(link_of(ctx)); }))
            code = *nested;
    }
    ctx.port_setup.break_done = true;
    return as_error_code(code);
}

// Breaks the line and sends the code as the reason when asked. An ending started inside (a wait
// that gives up) shows its own texts; the run has failed already.
void announce_to_peer(RunContext& ctx, int code, std::exception_ptr& failure) {
    auto nested = guarded(ctx, failure, [&] {
        send_break_and_reason(link_of(ctx), static_cast<ErrorCode>(code),
                              ctx.batch.output_ends_whole_file);
    });
    ctx.port_setup.break_done = true;
    if (!nested) return;
    guarded(ctx, failure, [&] { write_console_text(ctx, *nested); });
    write_cause(ctx);
    if (ctx.settings.log_state == LogState::named) write_log_text(ctx, *nested);
}

// A failed run whose code logs nothing: after a break, the reason it brought; otherwise the
// console's text on a line of its own.
std::string fallback_log_text(const RunContext& ctx, int code) {
    if (ctx.port_setup.break_received) return "\nBreak received, reason " + std::to_string(code);
    std::string text = console_text(ctx, code);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "\nError " + std::to_string(code) : "\n" + text;
}

void close_log(RunContext& ctx) {
    ctx.settings.log.close();
}

}  // namespace

int finish_run(RunContext& ctx, int code) {
    std::exception_ptr failure;
    code = as_error_code(code);
    PortSetup& port_setup = ctx.port_setup;
    BatchState& batch = ctx.batch;

    if (code == kBreakReceived) {
        code = take_peer_reason(ctx, failure);
        // "N Normal End" alone would hide that the peer broke off the run.
        if (code == 0 && ctx.end_cause.empty())
            ctx.end_cause = "the peer ended the run with reason 0";
    }

    const bool run_failed = exit_status_for(code) != 0 || port_setup.break_received;
    // A lost carrier is often a connection that closed or a device that went away: say which.
    if (run_failed && ctx.end_cause.empty() && ctx.port && ctx.port->line_gone.load())
        ctx.end_cause = ctx.port->gone_reason;
    guarded(ctx, failure, [&] { write_console_text(ctx, code); });
    write_cause(ctx);
    if (ctx.settings.logging()) {
        std::string text = log_text(ctx, code);
        // Every failed run leaves its line, also when its code has no log text of its own.
        if (text.empty() && run_failed) text = fallback_log_text(ctx, code);
        ctx.settings.log.write(text);
    }

    if (is_announced(code) && port_setup.port_is_open && ctx.port && !port_setup.break_done)
        announce_to_peer(ctx, code, failure);

    const bool file_was_open = batch.file.is_open();
    if (batch.file.close() != 0) say(ctx.report, "Error closing file\n");

    if (port_setup.port_is_open && ctx.port) {
        clear_line_errors(*ctx.port);
        // After a failure nothing stale may follow the end: file data still queued would reach
        // a peer (or a modem's command interpreter) after the run said it had stopped. The
        // break exchange has already discarded it and left only its own reason byte.
        if (run_failed && !port_setup.break_done) port_abandon_output(*ctx.port);
        if (run_failed) port_flush_tx(*ctx.port);
        guarded(ctx, failure, [&] { port_close(*ctx.port); });
    }
    port_setup.port_is_open = false;

    if (ctx.clock) guarded(ctx, failure, [&] { tick_hook(*ctx.clock, 0); });
    close_log(ctx);

    // After a received break the run has failed, whatever reason arrived: the partial file goes.
    const bool failed = code > 0 || port_setup.break_received;
    if (failed && ctx.settings.action == Action::receive && file_was_open) {
        const DosFiles files(ctx.environment);
        // Until the file has its own name only its temporary file is ours to delete.
        if (!batch.partial_path.empty())
            files.remove_temporary(batch.partial_path);
        else
            files.remove(batch.local_path);
    }
    batch.partial_path.clear();

    if (failure) std::rethrow_exception(failure);
    return port_setup.break_received ? 1 : exit_status_for(code);
}

int finish_run_directly(RunContext& ctx, int status) {
    if (ctx.clock) tick_hook(*ctx.clock, 0);
    // Nothing has been written to the log yet; it is closed as the end of the process would.
    close_log(ctx);
    return status;
}

std::optional<int> run_until_end(RunContext& ctx, const std::function<void(RunContext&)>& step) {
    try {
        step(ctx);
    } catch (const EndRequested& request) {
        if (!request.cause.empty()) ctx.end_cause = request.cause;
        return finish_run(ctx, request.code);
    } catch (const DirectEndRequested& request) {
        return finish_run_directly(ctx, request.status);
    }
    return std::nullopt;
}

int run_to_end(RunContext& ctx, const std::function<RunOutcome(RunContext&)>& run) {
    std::optional<RunOutcome> outcome;
    if (auto status = run_until_end(ctx, [&](RunContext& ctx) { outcome = run(ctx); }))
        return *status;
    return finish_run(ctx, outcome->code);
}

}  // namespace orva
