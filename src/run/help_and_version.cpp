#include "run/help_and_version.h"

#include <cstdio>

#include "core/run_context.h"
#include "platform/port_name.h"

namespace orva {

namespace {

// How a user sets a port where the program runs: a POSIX shell, or cmd and PowerShell.
std::string port_examples() {
    const std::string ports = "Ports: ORVA_COMn says what port n is (default " +
                              default_port_device(0) + " to " + default_port_device(3) + "):\n";
#ifdef _WIN32
    return ports +
           "  set ORVA_COM1=\\\\.\\COM10                         cmd; then orva 1 S REPORT.TXT\n"
           "  $env:ORVA_COM1 = 'COM10'                        PowerShell\n"
           "  set ORVA_COM1=COM3?local                        no carrier (three wires)\n"
           "  set ORVA_COM1=rfc2217://ts1.example:7001        a networked serial port\n"
           "  set ORVA_COM1=tcp://127.0.0.1:4555?rate=115200  a raw TCP stream (emulators)\n";
#else
    return ports +
           "  ORVA_COM1=/dev/ttyUSB0 orva 1 S REPORT.TXT      a device at its rate (stty)\n"
           "  ORVA_COM1='/dev/ttyUSB0?local' orva 1 R         no carrier (three wires)\n"
           "  ORVA_COM1=rfc2217://ts1.example:7001 orva 1 R   a networked serial port\n"
           "  ORVA_COM1='tcp://127.0.0.1:4555?rate=115200' orva 1 S REPORT.TXT\n"
           "                                                  a raw TCP stream (emulators)\n";
#endif
}

const char* interrupts() {
#ifdef _WIN32
    return "Ctrl-C, Ctrl-Break and closing the window act as ESC.";
#else
    return "Ctrl-C, SIGTERM and SIGHUP act as ESC.";
#endif
}

const char* manual() {
#ifdef _WIN32
    return "README.txt beside orva.exe";
#else
    return "man orva";
#endif
}

}  // namespace

std::string help_text() {
    return std::string(
               "Usage: orva PORT[options] ACTION [FILE ...]\n"
               "       orva PORT[options] ACTION @LISTFILE\n"
               "       orva --help | --version\n"
               "Sends or receives a batch of files over a serial line: one copy sends, the\n"
               "other, at the far end of the line, receives.\n"
               "\n"
               "ACTION (only its first letter counts, in any case):\n"
               "  S           send the FILEs: names, * and ? patterns, or @LISTFILE, a file\n"
               "              of names separated by blanks, commas or line ends (at most 50)\n"
               "  R           receive: into the current directory under the sender's names,\n"
               "              into a directory (a FILE ending in / or \\) or under FILE names\n"
               "PORT and its options, in one argument (1, 2S, 1sb4, 3B9S):\n"
               "  1-4         the port: COM1 to COM4\n"
               "  S           slow: the receiver drops RTS while it writes each chunk\n"
               "  Bn          block size: n = 1-9 or A-E (10-14) KiB; 15000 bytes by default\n"
               "\n") +
           port_examples() +
           "\n"
           "Names: only a file's name travels, as a DOS 8.3 name in upper case:\n"
           "  docs/annual-report.txt arrives as ANNUAL-R.TXT.\n"
           "ESC aborts the run and tells the other side why (a break and a reason).\n" +
           interrupts() +
           "\nA file not received whole is deleted.\n"
           "OLOG=FILE appends a record per file. Exit status: 0 normal end, 1 failure.\n"
           "Without arguments orva prints the DOS usage text.\nManual: " +
           manual() + "\n";
}

std::optional<int> answer_help_or_version(const std::vector<std::string>& args) {
    // Only alone: a first argument is otherwise a port, and later ones may be file names.
    if (args.size() != 1) return std::nullopt;
    std::string answer;
    if (args[0] == "--help" || args[0] == "-h") {
        answer = help_text();
    } else if (args[0] == "--version") {
        answer = std::string("orva ") + kVersionText + "\n";
    } else {
        return std::nullopt;
    }
    std::fputs(answer.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace orva
