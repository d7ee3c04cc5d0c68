// Runs a command and reports what it cost: wall time from just before the fork to the child's
// exit, the child's user and system CPU time and its peak RSS, from wait4.
//   orva-rusage-exec RESULT_FILE COMMAND [ARGS...]
// It is linked statically and touches little memory, because a child's peak RSS counts what it
// inherited before exec: measured from a large parent (a Python harness), every program would
// show the parent's size. SIGTERM stops the child with SIGKILL and still reports.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile pid_t child = 0;

void stop_child(int) {
    if (child > 0) kill(child, SIGKILL);
}

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: orva-rusage-exec RESULT_FILE COMMAND [ARGS...]\n");
        return 125;
    }
    struct sigaction sa = {};
    sa.sa_handler = stop_child;
    sigaction(SIGTERM, &sa, nullptr);
    const long long start = now_ns();
    child = fork();
    if (child < 0) return 125;
    if (child == 0) {
        signal(SIGTERM, SIG_DFL);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    const long long end = now_ns();
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = fopen(argv[1], "w");
    if (out == nullptr) return 125;
    fprintf(out, "wall_ns=%lld user_us=%lld sys_us=%lld maxrss_kib=%ld status=%d start_ns=%lld\n",
            end - start, usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec,
            usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec, usage.ru_maxrss, code,
            start);
    fclose(out);
    return code;
}
