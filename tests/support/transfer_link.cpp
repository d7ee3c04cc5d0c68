#include "support/transfer_link.h"

#include <algorithm>
#include <chrono>

namespace orva::test {

bool TransferLink::start_cable(const std::vector<std::string>& args, std::string& error) {
    unpaced_ = std::find(args.begin(), args.end(), "--unpaced") != args.end();
    return cable.start(args, error);
}

std::string TransferLink::port_name(int end) const {
    // An unpaced cable still reports its rate: the sides are told not to pace to it.
    const std::string& name = cable.name(end);
    return unpaced_ && name.rfind("rfc2217://", 0) == 0 ? name + "?unpaced" : name;
}

bool TransferLink::start_receiver(const std::string& options, const std::vector<std::string>& args,
                                  std::string& error, const std::string& cwd,
                                  const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"2" + options, "R"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment = {"ORVA_COM2=" + port_name(sender_on_b_ ? 0 : 1),
                                            "OLOG=" + receiver_log_path()};
    environment.insert(environment.end(), env.begin(), env.end());
    bool started;
    {
        ChangeDirectory here(cwd.empty() ? dir.path() : cwd);
        started = receiver.start(argv, environment, error);
    }
    if (!started) return false;
    if (!receiver.wait_for_output("Waiting for header  ", 20)) {
        error = "the receiver never waited for a header: " + receiver.output() + receiver.errors();
        return false;
    }
    return true;
}

bool TransferLink::start_sender(const std::string& options, const std::vector<std::string>& files,
                                std::string& error, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"1" + options, "S"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::vector<std::string> environment = {"ORVA_COM1=" + port_name(sender_on_b_ ? 1 : 0),
                                            "OLOG=" + sender_log_path()};
    environment.insert(environment.end(), env.begin(), env.end());
    ChangeDirectory here(dir.path());
    return sender.start(argv, environment, error);
}

bool TransferLink::wait_both(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Short waits in turn, so that neither side's output pipe fills while the other is waited on.
    while (!receiver_status || !sender_status) {
        if (!receiver_status) receiver_status = receiver.wait_exit(0.05);
        if (!sender_status) sender_status = sender.wait_exit(0.05);
        if (std::chrono::steady_clock::now() > until) break;
    }
    return receiver_status && sender_status;
}

std::string TransferLink::receiver_log() const {
    return read_whole_file(receiver_log_path());
}

std::string TransferLink::sender_log() const {
    return read_whole_file(sender_log_path());
}

std::vector<std::string> log_lines(const std::string& log) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    if (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    return lines;
}

}  // namespace orva::test
