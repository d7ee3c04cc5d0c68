#pragma once
// TransferLink: a real orva-nullmodem with a receiving and a sending orva on its two ends, for
// end-to-end tests. The receiver runs as COM2 and the sender as COM1, each with its own OLOG
// log in the scratch directory; `sender_on_b` swaps the cable ends they use. Both sides check
// their carrier: an end of the cable with nobody on it reads as a powered port, so the
// receiver, which starts first, finds one.
#include <optional>
#include <string>
#include <vector>

#include "support/nullmodem_process.h"
#include "support/orva_process.h"
#include "support/scratch_dir.h"

namespace orva::test {

class TransferLink {
  public:
    explicit TransferLink(bool sender_on_b = false) : sender_on_b_(sender_on_b) {}

    // The cable's end letter ("a" or "b") of each side, for fault options.
    std::string sender_end() const { return sender_on_b_ ? "b" : "a"; }
    std::string receiver_end() const { return sender_on_b_ ? "a" : "b"; }

    bool start_cable(const std::vector<std::string>& args, std::string& error);
    // What a side sets ORVA_COMn to for cable end `end` (0 or 1).
    std::string port_name(int end) const;
    // `port` is the first argument without its digit ("" or options such as "B1"); `args` the
    // names after the action. The receiver starts in `cwd` (the scratch directory when empty)
    // and is waited for until it shows its waiting message.
    bool start_receiver(const std::string& options, const std::vector<std::string>& args,
                        std::string& error, const std::string& cwd = "",
                        const std::vector<std::string>& env = {});
    bool start_sender(const std::string& options, const std::vector<std::string>& files,
                      std::string& error, const std::vector<std::string>& env = {});
    // Waits for both; false when either is still running after `seconds`.
    bool wait_both(double seconds);

    std::string receiver_log() const;
    std::string sender_log() const;
    // Upper case: the program upper-cases OLOG's value, and a new file keeps that case.
    std::string receiver_log_path() const { return dir.at("RECEIVE.LOG"); }
    std::string sender_log_path() const { return dir.at("SEND.LOG"); }

    ScratchDir dir;
    NullModemProcess cable;
    OrvaProcess receiver;
    OrvaProcess sender;
    std::optional<int> receiver_status;
    std::optional<int> sender_status;

  private:
    bool sender_on_b_;
    bool unpaced_ = false;
};

// The records of a log (the text between line ends), without the empty line a log begins with.
std::vector<std::string> log_lines(const std::string& log);

}  // namespace orva::test
