// orva-nullmodem: a virtual null-modem cable for tests, demonstrations and benchmarks.
#include <sys/signalfd.h>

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
    if (config.version) {
        std::printf("orva-nullmodem %s\n", ORVA_VERSION);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Ctrl-C and SIGTERM are the normal way to stop a cable that serves session after session;
    // they arrive on a descriptor, so the relay's poll wakes for them like for any other event.
    // A shell starts a background job with SIGINT ignored, and an ignored signal never reaches
    // the descriptor: take the default back first (blocked, it does not end the process).
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int stop_fd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (stop_fd < 0) {
        std::perror("orva-nullmodem: signalfd");
        return 1;
    }
    set_verbose(config.verbose);
    Relay relay(config);
    return relay.run(stop_fd);
}
