// orva-nullmodem: a virtual null-modem cable for tests, demonstrations and benchmarks.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "log.h"
#include "options.h"
#include "relay.h"

int main(int argc, char** argv) {
    using namespace nullmodem;
    std::vector<std::string> args(argv + 1, argv + argc);
    Config config;
    std::string error;
    if (!parse_options(args, config, error)) {
        std::fprintf(stderr, "orva-nullmodem: %s\n", error.c_str());
        return 2;
    }
    if (config.help) {
        std::fputs(help_text(), stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    set_verbose(config.verbose);
    Relay relay(config);
    return relay.run();
}
