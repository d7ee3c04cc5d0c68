#pragma once
// Messages on stderr. Notes appear only with --verbose; problems always.
namespace nullmodem {

void set_verbose(bool on);
[[gnu::format(printf, 1, 2)]] void note(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void complain(const char* format, ...);

}  // namespace nullmodem
