// --help and --version of the real programs: a summary or the version on standard output and
// status 0, while every other short command line still gets the DOS usage text, byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/orva_process.h"
#include "support/process.h"

namespace orva {
namespace {

using test::OrvaProcess;

// The DOS program's banner and usage text as its users know them, written out here rather than
// taken from the program, so that a change to either shows.
const std::string kBannerAndUsage =
    "\nORVA file transfer protocal BETA ver 4.18"
    "A streaming file transfer program for Error correcting modems\n"
    " \n"
    "Usage ORVA PORT|Slow|Buffer ACTION FILE\n"
    " Options\n"
    "  PORT  range 1-4\n"
    "   Required\n"
    "   This is the actual com port that you are using\n"
    "   Port map 1=0x3F8  2=02F8 3=0x3E8, 4=0x2E8\n"
    "   Supported bauds rates from 1200-115k\n"
    "  Slow  value S\n"
    "   optional\n"
    "   If a S is specified the writes to disk will toggle\n"
    "   CTS. Use if you are experiencing Dataoveruns\n"
    "  Buffer value B1,B2,B3,B4,B5,B6,B7,B8,B9,BA,BB,BC,BD,BE \n"
    "   Optional\n"
    "   This will determine the actual block size used\n"
    "   when reading and writting to disk. The sizes range\n"
    "   from B1=1k to the default BE=15k. This value also\n"
    "   how often your screen is updated.\n"
    " PRESS ANY KEY TO CONTINE\n"
    "  Action values  Send/Read\n"
    "   Required\n"
    "   What is orva to do Send a file out the PORT or Read\n"
    "   a file from the PORT\n"
    "  FILE\n"
    "   Optional on read Required on send.\n"
    "    Can be one filename, several filenames, wildcards, A filename\n"
    "    for a file that contains a list of files.\n"
    "    On read if you do not pass a file name ORVA will get the\n"
    "    filename from the sending side. You can also just specify a\n"
    "    pathname for where to put the received files\n"
    "Examples\n"
    " ORVA 1    S  d:\\temp\\Data.zip  Send one file \n"
    " ORVA 1sb4 R G:\\TEMP\\  read files from Com1 into the path specified\n"
    " ORVA 2S   R  k:\\test\\test.zip read 1 file into test.zip\n"
    " ORVA 1    S  d:\\temp\\Data.zip d:\\temp\\Data1.zip\n"
    " ORVA 2    S  d:\\temp\\*.c d:\\test\\*.gif\n"
    " ORVA 2    S  @filelist.dat\n"
    "     Use Com2 send the files upto 50 in filelist.dat\n"
    "****************************************************\n";

struct Ended {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs orva with `args` and stdin at its end; fails the test if it does not end in 10 s.
Ended run_orva(const std::vector<std::string>& args) {
    OrvaProcess orva;
    std::string error;
    Ended ended;
    if (!orva.start(args, {}, error)) {
        ADD_FAILURE() << error;
        return ended;
    }
    orva.close_stdin();
    auto status = orva.wait_exit(10);
    if (!status) ADD_FAILURE() << "still running:\n" << orva.output();
    ended.status = status.value_or(-1);
    ended.out = orva.output();
    ended.err = orva.errors();
    return ended;
}

TEST(OrvaHelp, HelpIsASummaryOnStandardOutputWithStatusZero) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        Ended ended = run_orva({option});
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.err, "");
        const std::string& help = ended.out;
        EXPECT_TRUE(help.starts_with("Usage: orva PORT[options] ACTION [FILE ...]\n")) << help;
        EXPECT_EQ(help.find("PRESS ANY KEY"), std::string::npos) << "the DOS usage text";
        EXPECT_EQ(help.find("BETA ver"), std::string::npos) << "the DOS banner";
        for (const char* line : {
                 "       orva PORT[options] ACTION @LISTFILE\n",
                 "  S           send the FILEs",
                 "  R           receive",
                 "  1-4         the port: COM1 to COM4",
                 "  Bn          block size",
                 "ORVA_COM1=/dev/ttyUSB0 orva 1 S REPORT.TXT",
                 "ORVA_COM1='/dev/ttyUSB0?local' orva 1 R",
                 "ORVA_COM1=rfc2217://",
                 "ORVA_COM1='tcp://",
                 "8.3",
                 "upper case",
                 "ESC aborts",
                 "Ctrl-C",
                 "man orva",
             })
            EXPECT_NE(help.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << help;
        // A summary: it fits on a screen and every line in 80 columns.
        size_t lines = 0, start = 0;
        for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
            ++lines;
            EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
        }
        EXPECT_EQ(start, help.size()) << "the last line has no line end";
        EXPECT_LE(lines, 50u);
    }
}

TEST(OrvaHelp, VersionIsTheNameAndVersionWithStatusZero) {
    Ended ended = run_orva({"--version"});
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, "orva 4.18\n");
    EXPECT_EQ(ended.err, "");
}

// --help and --version only as the whole command line's first argument and spelt exactly;
// every other command line of fewer than two arguments is the DOS program's.
TEST(OrvaHelp, OtherShortCommandLinesStillGetTheUsageTextByteForByte) {
    const std::vector<std::vector<std::string>> cases = {
        {},     {"1"},      {"S"},     {""},           {"-"},        {"--"},
        {"-H"}, {"--HELP"}, {"-help"}, {"--help=yes"}, {"--helpme"}, {"-v"},
        {"-V"}, {"--vers"}, {"/?"},    {"--Version"},  {"1sb4"},     {"--version=1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : "\"" + args[0] + "\"");
        Ended ended = run_orva(args);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.out, kBannerAndUsage);
        EXPECT_EQ(ended.err, "");
    }
}

// As the first of two or more arguments, they are a port argument like any other that is not
// 1 to 4: refused at port setup, before any port is opened.
TEST(OrvaHelp, HelpOrVersionBeforeAnActionIsABadPort) {
    for (const char* option : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(option);
        Ended ended = run_orva({option, "S"});
        EXPECT_EQ(ended.status, 1);
        EXPECT_TRUE(ended.out.starts_with("\nORVA file transfer protocal BETA ver 4.18\n"));
        EXPECT_TRUE(
            ended.out.ends_with("\nCom port must be 1 2 3 4(standard types)   \n"
                                "ports 1 to 4 are named by ORVA_COM1 to ORVA_COM4 (see orva(1))\n"))
            << ended.out;
    }
}

struct Popen {
    int status = -1;
    std::string out;
};

// The command's standard output (standard error is left to the test's) and its exit status.
Popen popen_read(const std::string& command) {
    Popen result;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return result;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
    int status = pclose(p);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(NullModemVersion, VersionIsTheNameAndVersionWithStatusZero) {
    Popen version = popen_read(std::string(test::kNullModemBinary) + " --version 2>&1");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "orva-nullmodem 4.18\n");
    Popen help = popen_read(std::string(test::kNullModemBinary) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("  --version "), std::string::npos) << help.out;
}

}  // namespace
}  // namespace orva
