#include "exit/error_table.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "core/console.h"
#include "core/run_context.h"
#include "core/shown_text.h"
#include "exit/run_link.h"
#include "line/serial_port.h"
#include "wait/idle_wait.h"

namespace orva {
namespace {

using enum TextArgument;
constexpr bool kLine = true;
constexpr bool kAsIs = false;
constexpr bool kAnnounced = true;
constexpr bool kSilent = false;

// clang-format off
constexpr ErrorEntry kEntries[] = {
    {0, "N Normal End", none, kAsIs, nullptr, none, kSilent},
    {1, nullptr, none, kLine, nullptr, none, kSilent},
    {2, "Com port must be 1 2 3 4(standard types)   ", none, kLine, nullptr, none, kSilent},
    {3, "Com port baud rate not set", none, kLine, nullptr, none, kSilent},
    {4, "File not found             ", none, kLine, "\nFile not found %s", file_name, kAnnounced},
    {5, "No carrier found           ", none, kLine, "\nNo carrier found           ", none, kSilent},
    {6, "Error opening Com port=%d\n", port_number, kAsIs, "\nError opening Com port=%d\n", port_number, kSilent},
    {7, "Header Synch error        ", none, kLine, "\nHeader Synch error        ", none, kAnnounced},
    {8, "Timed out                  ", none, kLine, "\nTimed out   %s", file_name, kAnnounced},
    {9, "Error starting header     ", none, kLine, "\nError starting header %s", file_name, kAnnounced},
    {11, "Error merging filename    ", none, kLine, "\nError merging filename  %s", file_name, kAnnounced},
    {12, "Error merging extension   ", none, kLine, "\nError merging extension   ", none, kAnnounced},
    {13, "File already exist        ", none, kLine, "\nFile already exist  %s", file_name, kAnnounced},
    {14, "Error creating file       ", none, kLine, "\nError creating file  %s", file_name, kAnnounced},
    {15, "Not enough disk space     ", none, kLine, "\nNot enough disk space     ", none, kAnnounced},
    {16, "Error flushing buffers    ", none, kLine, "\nError flushing buffers    ", none, kAnnounced},
    {17, "Error allocating buffer   ", none, kLine, "\nError allocating buffer   ", none, kSilent},
    {18, "Error reading from file   ", none, kLine, "\nError reading from file  %s", file_name, kAnnounced},
    {24, "Error sending next block  ", none, kLine, "\nError sending next block  ", none, kAnnounced},
    {25, "Need High speed modem     ", none, kLine, "\nNeed High speed modem     ", none, kSilent},
    {28, "Error during transfer     ", none, kLine, "\nError during transfer     ", none, kAnnounced},
    {41, "Timed out waiting for Go  ", none, kLine, "\nTimed out waiting for Go  ", none, kAnnounced},
    {43, "ESC key pressed Break sent", none, kLine, "\nESC key pressed Break sent", none, kAnnounced},
    {44, "CRC header error          ", none, kLine, "\nCRC header error          ", none, kAnnounced},
    {45, "File size <=0  ", none, kLine, "\nFile size <=0  ", none, kAnnounced},
    {46, "Timeout waiting for GO    ", none, kLine, "\nTimeout waiting for GO    ", none, kAnnounced},
    {50, "Cannot open file list %s  ", list_name, kAsIs, "\nCannot open file list %s  ", list_name, kAnnounced},
    // The log's wording differs from the console's; the log has always said it this way.
    {60, "\nCom port requested does not exist", none, kAsIs, "\nCom Port requested does not requested", none, kSilent},
};
constexpr ErrorEntry kUnknownEntry =
    {-1, "Unknown error %d\n", code, kAsIs, "\nUnknown error %d\n", code, kSilent};

constexpr std::array<const char*, 40> kUsageLines = {
    "A streaming file transfer program for Error correcting modems",
    " ",
    "Usage ORVA PORT|Slow|Buffer ACTION FILE",
    " Options",
    "  PORT  range 1-4",
    "   Required",
    "   This is the actual com port that you are using",
    "   Port map 1=0x3F8  2=02F8 3=0x3E8, 4=0x2E8",
    "   Supported bauds rates from 1200-115k",
    "  Slow  value S",
    "   optional",
    "   If a S is specified the writes to disk will toggle",
    "   CTS. Use if you are experiencing Dataoveruns",
    "  Buffer value B1,B2,B3,B4,B5,B6,B7,B8,B9,BA,BB,BC,BD,BE ",
    "   Optional",
    "   This will determine the actual block size used",
    "   when reading and writting to disk. The sizes range",
    "   from B1=1k to the default BE=15k. This value also",
    "   how often your screen is updated.",
    " PRESS ANY KEY TO CONTINE",
    "  Action values  Send/Read",
    "   Required",
    "   What is orva to do Send a file out the PORT or Read",
    "   a file from the PORT",
    "  FILE",
    "   Optional on read Required on send.",
    "    Can be one filename, several filenames, wildcards, A filename",
    "    for a file that contains a list of files.",
    "    On read if you do not pass a file name ORVA will get the",
    "    filename from the sending side. You can also just specify a",
    "    pathname for where to put the received files",
    "Examples",
    " ORVA 1    S  d:\\temp\\Data.zip  Send one file ",
    " ORVA 1sb4 R G:\\TEMP\\  read files from Com1 into the path specified",
    " ORVA 2S   R  k:\\test\\test.zip read 1 file into test.zip",
    " ORVA 1    S  d:\\temp\\Data.zip d:\\temp\\Data1.zip",
    " ORVA 2    S  d:\\temp\\*.c d:\\test\\*.gif",
    " ORVA 2    S  @filelist.dat",
    "     Use Com2 send the files upto 50 in filelist.dat",
    "****************************************************",
};
// clang-format on

// The key wait comes after this many lines.
constexpr size_t kUsageLinesBeforeKey = 20;

// The table's formats take at most one argument, chosen by the entry.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string format_text(const RunContext& ctx, const char* format, TextArgument argument,
                        int code) {
    switch (argument) {
        case file_name:
            return formatted(format, escape_controls(ctx.batch.shown_name()).c_str());
        case list_name:
            return formatted(format, escape_controls(ctx.settings.list_name).c_str());
        case port_number:
            return formatted(format, ctx.settings.port_index + 1);
        case TextArgument::code:
            return formatted(format, code);
        case none:
            break;
    }
    return format;
}
#pragma GCC diagnostic pop

}  // namespace

int as_error_code(int code) {
    return static_cast<int8_t>(code);
}

const ErrorEntry& error_entry(int code) {
    code = as_error_code(code);
    for (const ErrorEntry& entry : kEntries)
        if (entry.code == code) return entry;
    return kUnknownEntry;
}

std::span<const ErrorEntry> error_entries() {
    return kEntries;
}

bool is_announced(int code) {
    return error_entry(code).announced;
}

std::string console_text(const RunContext& ctx, int code) {
    code = as_error_code(code);
    const ErrorEntry& entry = error_entry(code);
    if (!entry.console_text) return {};
    std::string text = format_text(ctx, entry.console_text, entry.console_argument, code);
    if (entry.as_line) text += '\n';
    return text;
}

std::string log_text(const RunContext& ctx, int code) {
    code = as_error_code(code);
    const ErrorEntry& entry = error_entry(code);
    if (!entry.log_text) return {};
    return format_text(ctx, entry.log_text, entry.log_argument, code);
}

void write_console_text(RunContext& ctx, int code) {
    if (!error_entry(code).console_text) {
        write_usage(ctx);
        return;
    }
    say(ctx.report, "%s", console_text(ctx, code).c_str());
}

void write_log_text(RunContext& ctx, int code) {
    ctx.settings.log.write(log_text(ctx, code));
}

void write_usage(RunContext& ctx) {
    for (size_t i = 0; i < kUsageLines.size(); ++i) {
        if (i == kUsageLinesBeforeKey && ctx.keyboard && ctx.clock && ctx.keyboard->interactive()) {
            // The key stays in the keyboard buffer: it is looked at, never taken.
            while (!ctx.keyboard->key_waiting()) idle_wait(link_of(ctx));
        }
        say(ctx.report, "%s\n", kUsageLines[i]);
    }
}

int exit_status_for(int code) {
    return as_error_code(code) == 0 ? 0 : 1;
}

}  // namespace orva
