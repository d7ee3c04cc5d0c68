#include "line/break_exchange.h"
#include "pending/pending.h"
#include "protocol/header_exchange.h"
#include "run/batch_driver.h"
#include "run/receive_loop.h"
#include "transfer/file_receiver.h"
#include "transfer/file_sender.h"
#include "transfer/transfer_log.h"
namespace orva {
void receive_header(RunContext&) { ORVA_PENDING("receive_header"); }
void receive_file_data(RunContext&) { ORVA_PENDING("receive_file_data"); }
void receive_loop(RunContext&) { ORVA_PENDING("receive_loop"); }
}  // namespace orva
