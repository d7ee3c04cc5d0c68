#include "line/break_exchange.h"
#include "pending/pending.h"
#include "protocol/header_exchange.h"
#include "run/batch_driver.h"
#include "run/receive_loop.h"
#include "transfer/file_receiver.h"
#include "transfer/file_sender.h"
#include "transfer/transfer_log.h"
namespace orva {
void send_header(RunContext&) { ORVA_PENDING("send_header"); }
void receive_header(RunContext&) { ORVA_PENDING("receive_header"); }
void send_file_data(RunContext&) { ORVA_PENDING("send_file_data"); }
void receive_file_data(RunContext&) { ORVA_PENDING("receive_file_data"); }
void append_log_record(RunContext&, Direction, uint32_t, float) { ORVA_PENDING("append_log_record"); }
void compute_estimate(RunContext&) { ORVA_PENDING("compute_estimate"); }
void send_loop(RunContext&) { ORVA_PENDING("send_loop"); }
void receive_loop(RunContext&) { ORVA_PENDING("receive_loop"); }
void send_break_and_reason(RunContext&, int8_t) { ORVA_PENDING("send_break_and_reason"); }
int8_t receive_break_reason(RunContext&) { ORVA_PENDING("receive_break_reason"); }
}  // namespace orva
