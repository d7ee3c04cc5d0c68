#pragma once
// The ErrorCode table: console texts, log texts, which codes are announced to the peer.
#include <string>

namespace orva {

struct RunContext;

struct ErrorEntry {
    int code;
    const char* console_text;  // printf format; %d is the port number or the code, %s list_name
    bool as_line;              // followed by a newline on the console
    const char* log_text;      // nullptr: nothing is logged
    bool announced;            // the peer is told by a break and the reason byte
};

// The entry for a code, or the entry for codes without a text of their own.
const ErrorEntry& error_entry(int code);
bool is_announced(int code);

// Writes the console text of a code (the usage text for code 1).
void write_console_text(RunContext& ctx, int code);
// Writes the log text of a code to the open log.
void write_log_text(RunContext& ctx, int code);
// The usage text, with its wait for a key after line 20 when stdin is a terminal.
void write_usage(RunContext& ctx);

// Exit status: 0 only for the normal end, 1 for everything else.
int exit_status_for(int code);

}  // namespace orva
