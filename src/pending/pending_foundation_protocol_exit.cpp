#include "exit/error_table.h"
#include "exit/exit.h"
#include "pending/pending.h"
#include "protocol/crc32.h"
#include "protocol/wire.h"
namespace orva {
uint32_t crc32_update_byte(uint8_t, uint32_t) { ORVA_PENDING("crc32_update_byte"); }
uint32_t crc32_block(const uint8_t*, size_t) { ORVA_PENDING("crc32_block"); }
uint32_t crc32_continue(const uint8_t*, size_t, uint32_t) { ORVA_PENDING("crc32_continue"); }
std::string crc_text(uint32_t) { ORVA_PENDING("crc_text"); }
HeaderBytes encode_header(const TransferHeader&) { ORVA_PENDING("encode_header"); }
bool header_crc_ok(const HeaderBytes&) { ORVA_PENDING("header_crc_ok"); }
std::optional<TransferHeader> decode_header(const HeaderBytes&) { ORVA_PENDING("decode_header"); }
const ErrorEntry& error_entry(int) { ORVA_PENDING("error_entry"); }
bool is_announced(int) { ORVA_PENDING("is_announced"); }
void write_console_text(RunContext&, int) { ORVA_PENDING("write_console_text"); }
void write_log_text(RunContext&, int) { ORVA_PENDING("write_log_text"); }
void write_usage(RunContext&) { ORVA_PENDING("write_usage"); }
int exit_status_for(int) { ORVA_PENDING("exit_status_for"); }
void exit_with_code(RunContext&, int) { ORVA_PENDING("exit_with_code"); }
void end_run_directly(RunContext&, int) { ORVA_PENDING("end_run_directly"); }
}  // namespace orva
