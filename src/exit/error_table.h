#pragma once
// The ErrorCode table: console texts, log texts, which codes are announced to the peer.
#include <span>
#include <string>

namespace orva {

struct RunContext;

// What fills the one conversion in a text, if any.
enum class TextArgument {
    none,
    file_name,    // %s: the file in hand, as the console and the log name it
    list_name,    // %s: the @list file
    port_number,  // %d: the local port number, 1 to 4
    code,         // %d: the code itself, signed
};

struct ErrorEntry {
    int code;
    const char* console_text;  // printf format; nullptr for the usage text
    TextArgument console_argument;
    bool as_line;          // followed by a newline on the console
    const char* log_text;  // printf format; nullptr: nothing is logged
    TextArgument log_argument;
    bool announced;  // the peer is told by a break and the reason byte
};

// Codes are 8-bit values read as signed: 200 and -56 are the same code.
int as_error_code(int code);

// The entry for a code, or the entry for codes without a text of their own.
const ErrorEntry& error_entry(int code);
// Every code's own entry, in the table's order (the entry for the others not among them).
std::span<const ErrorEntry> error_entries();
bool is_announced(int code);

// The console text of a code, without the usage text of code 1 (which waits for a key).
std::string console_text(const RunContext& ctx, int code);
// The log text of a code, or empty when the code logs nothing.
std::string log_text(const RunContext& ctx, int code);

// Writes the console text of a code (the usage text for code 1).
void write_console_text(RunContext& ctx, int code);
// Writes the log text of a code to the open log, and flushes it.
void write_log_text(RunContext& ctx, int code);
// The usage text, with its wait for a key after line 20 when a person is at the keyboard.
void write_usage(RunContext& ctx);

// Exit status: 0 only for the normal end, 1 for everything else.
int exit_status_for(int code);

}  // namespace orva
