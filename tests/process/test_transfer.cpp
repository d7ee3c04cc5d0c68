// Whole transfers between two real orva processes over a real orva-nullmodem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/orva_process.h"
#include "support/scratch_dir.h"
#include "support/transfer_link.h"

namespace orva {
namespace {

namespace fs = std::filesystem;
using test::log_lines;
using test::OrvaProcess;
using test::read_whole_file;
using test::TransferLink;

// Seconds that finish() gives both programs to end. It is shorter than the cable's own 240 s
// timeout, so a stuck transfer is reported here while the cable still runs.
constexpr double kRunLimit = 120;

// toupper is undefined for negative values other than EOF, hence the step through unsigned char.
// The tests need this because received files and logged paths are in upper case.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The arguments go straight to snprintf, so each must match its conversion and a std::string
// cannot be passed. Results longer than 511 characters are cut.
std::string format(const char* fmt, auto... args) {
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// The same seed gives the same bytes on every run and platform, so a failure can be repeated.
// Files within a test use different seeds, so that swapped contents would show.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// Every byte value the protocol gives a meaning to, and 0xFF, which the kit has to un-double.
std::string control_bytes(size_t n) {
    static const char values[] = {0x12, 0x14, 0x15, 0x16, 0x52, static_cast<char>(0xFF)};
    std::string bytes(n, '\0');
    // The six values repeat in order. For 1024-byte blocks the test asks for 2055 bytes: 342 full
    // rounds and three more, so the values fall at shifting places in the blocks.
    for (size_t i = 0; i < n; ++i) bytes[i] = values[i % sizeof values];
    return bytes;
}

// directory_iterator gives no fixed order, so the names are sorted to compare with a sorted list.
// Subdirectories would be listed too, which makes leftovers of either kind visible.
std::vector<std::string> files_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct SentFile {
    std::string name;  // as written in the sending directory
    std::string content;
};

// One record per file, in order, each exactly in the log's format for its direction.
void expect_records(const std::string& log, const std::vector<std::string>& paths,
                    const std::vector<size_t>& sizes, bool sending, uint16_t block, int port) {
    const std::vector<std::string> lines = log_lines(log);
    // Guards the indexing below: with fewer paths than lines, the loop would read past the end of
    // the list.
    ASSERT_EQ(lines.size(), paths.size()) << log;
    // The part of a record after its fixed head. Speeds and times vary and are matched only by
    // shape, while the error counts must be 0, and the block size, the port and the field that
    // differs by direction must match exactly. The only group captures the path.
    const std::regex rest(std::string(R"(^ *\d+ cps   0 errors     0 )") + format("%4u", block) +
                          " (.+) " + (sending ? "000002" : "00001") + " com" +
                          std::to_string(port) +
                          R"( Est= *\d+\.\d\d Act= *\d+\.\d\d Ver=4\.18 Read$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        // The size takes seven columns and the rate follows without a space, printed as 11520 and
        // a literal 0: a file of 5000 bytes gives "O   5000115200 bps ". This fits only cables
        // started with a rate of 115200.
        const std::string head =
            format("O%7lu%5u0 bps ", static_cast<unsigned long>(sizes[i]), 11520u);
        ASSERT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
        std::smatch match;
        const std::string tail = lines[i].substr(head.size());
        ASSERT_TRUE(std::regex_match(tail, match, rest)) << lines[i];
        EXPECT_EQ(match[1].str(), paths[i]) << lines[i];
    }
}

// Fixture for two programs joined by a cable. start() must come first, since it creates the link
// that the other helpers use; then write_files(), receive(), send() and finish(). The helpers'
// ASSERTs leave only the helper, so the test goes on after one fails and its own checks have to
// report the rest.
class Transfer : public ::testing::Test {
  protected:
    // The sender sits on end a of the cable unless sender_on_b swaps the two. The added timeout
    // ends the cable even if the test never stops it.
    void start(const std::vector<std::string>& cable_args, bool sender_on_b = false) {
        link = std::make_unique<TransferLink>(sender_on_b);
        in = link->dir.make_dir("in");
        out = link->dir.make_dir("out");
        std::vector<std::string> args = cable_args;
        args.insert(args.end(), {"--timeout", "240"});
        std::string error;
        ASSERT_TRUE(link->start_cable(args, error)) << error;
    }
    // Returns the full paths in the order given, which is the order in which they are sent and
    // logged.
    std::vector<std::string> write_files(const std::vector<SentFile>& files) {
        std::vector<std::string> paths;
        for (const auto& file : files)
            paths.push_back(link->dir.write("out/" + file.name, file.content));
        return paths;
    }
    // Called before send() in these tests, so that the receiver is already starting when the first
    // SYNC comes. An empty cwd and env are the defaults for tests that name their target in full.
    void receive(const std::string& options, const std::vector<std::string>& args,
                 const std::string& cwd = "", const std::vector<std::string>& env = {}) {
        std::string error;
        ASSERT_TRUE(link->start_receiver(options, args, error, cwd, env)) << error;
    }
    void send(const std::string& options, const std::vector<std::string>& files,
              const std::vector<std::string>& env = {}) {
        std::string error;
        ASSERT_TRUE(link->start_sender(options, files, error, env)) << error;
    }
    // Waits for both sides before anything is checked, because statuses, logs and received files
    // are final only then. On a timeout it shows how far each side got.
    void finish() {
        ASSERT_TRUE(link->wait_both(kRunLimit)) << "receiver:\n"
                                                << link->receiver.output() << "\nsender:\n"
                                                << link->sender.output();
    }
    // Joined to the checks as their failure message; it is built only when a check fails.
    std::string both() {
        return "\n--- receiver:\n" + link->receiver.output() + link->receiver.errors() +
               "\n--- sender:\n" + link->sender.output() + link->sender.errors();
    }

    // Null until start() has run.
    std::unique_ptr<TransferLink> link;
    std::string in;
    std::string out;
};

// One setup of the batch test. The options and the block size go together: the block field is what
// the logs must show for those options, 15000 with none and 1024 with B1.
struct Batch {
    const char* what;
    // When false, the cable also gets --unpaced. It is given the rate 115200 in both cases, since
    // the logs show that figure.
    bool paced;
    // Unpaced, the cable outruns a receiver built with sanitizers. RFC 2217 ends model a UART,
    // whose bytes are lost when the ring is full; pty ends hold the sender back instead.
    bool pty_ends;
    bool sender_on_b;
    const char* options;  // block option of both sides
    const char* slow;     // "S": the receiver drops RTS around each chunk's take and write
    uint16_t block;
    // The extra file is 1 MiB, which at the paced rate would alone take about 91 s, so the paced
    // setups leave it out.
    bool with_big_file;
    // Lets the test framework print the setup's name instead of the raw bytes of the struct.
    friend void PrintTo(const Batch& p, std::ostream* os) { *os << p.what; }
};

class BatchTransfer : public Transfer, public ::testing::WithParamInterface<Batch> {};

TEST_P(BatchTransfer, EveryFileArrivesIdenticalAndBothSidesLogEachOne) {
    const Batch& batch = GetParam();
    std::vector<std::string> cable = {"--rate", "115200"};
    if (!batch.paced) cable.push_back("--unpaced");
    if (batch.pty_ends) cable.insert(cable.end(), {"--a", "pty", "--b", "pty"});
    start(cable, batch.sender_on_b);
    const size_t k = 3;
    // The sizes sit on the edges of the block count: nothing, exactly three blocks, one byte more,
    // and two blocks with a short tail. With 1024-byte blocks that is 0, 3072, 3073 and 2055
    // bytes.
    std::vector<SentFile> files = {{"empty.dat", ""},
                                   {"kblocks.bin", random_bytes(k * batch.block, 1)},
                                   {"kplus1.bin", random_bytes(k * batch.block + 1, 2)},
                                   {"control.bin", control_bytes(2 * batch.block + 7)}};
    if (batch.with_big_file) files.push_back({"random.bin", random_bytes(1 << 20, 3)});
    const std::vector<std::string> paths = write_files(files);

    // The two option strings are joined, so the slow receiver with small blocks gets "SB1". The
    // trailing slash makes the target a directory that takes every file.
    receive(std::string(batch.slow) + batch.options, {in + "/"});
    send(batch.options, paths);
    finish();
    EXPECT_EQ(link->receiver_status, 0) << both();
    EXPECT_EQ(link->sender_status, 0) << both();

    std::vector<std::string> received_paths, sent_paths, want_names;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string name = upper(files[i].name);
        want_names.push_back(name);
        EXPECT_EQ(read_whole_file(in + "/" + name), files[i].content) << name;
        // The file lies under the directory as written, but the log shows the whole path in upper
        // case, so the directory is converted here only for the log.
        received_paths.push_back(upper(in) + "/" + name);
        sent_paths.push_back(upper(paths[i]));
        sizes.push_back(files[i].content.size());
    }
    std::sort(want_names.begin(), want_names.end());
    // Comparing the full list also catches a file that was not sent or a partial one left behind.
    EXPECT_EQ(files_in(in), want_names);
    expect_records(link->receiver_log(), received_paths, sizes, false, batch.block, 2);
    expect_records(link->sender_log(), sent_paths, sizes, true, batch.block, 1);
    EXPECT_NE(link->receiver.output().find("N Normal End"), std::string::npos) << both();
    // The slow loop shows no checksums; the plain one shows one per chunk.
    const bool slow_screen = link->receiver.output().find(" CRC=") == std::string::npos;
    // Shows that the option really picked the other loop; without this the slow setups could pass
    // while running the plain one.
    EXPECT_EQ(slow_screen, std::string(batch.slow) == "S") << both();
    EXPECT_NE(link->receiver.output().find(format("of %zu \n", files.size())), std::string::npos);
}

// The first field becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Links, BatchTransfer,
    ::testing::Values(Batch{"unpaced_a_to_b", false, true, false, "", "", 15000, true},
                      Batch{"unpaced_b_to_a", false, true, true, "", "", 15000, true},
                      Batch{"unpaced_small_blocks", false, true, false, "B1", "", 1024, true},
                      Batch{"paced_a_to_b", true, false, false, "B1", "", 1024, false},
                      Batch{"paced_b_to_a", true, false, true, "B1", "", 1024, false},
                      Batch{"paced_slow_receiver", true, false, false, "B1", "S", 1024, false},
                      Batch{"unpaced_slow_receiver_uart_ends", false, false, false, "", "S", 15000,
                            true}),
    [](const auto& info) { return std::string(info.param.what); });

// The issue's check: a 1 MiB random file at the real line rate (about 92 s), both logs written.
TEST_F(Transfer, OneMebibyteAt115200ArrivesIdentical) {
    start({"--rate", "115200"});
    const std::string content = random_bytes(1 << 20, 9);
    const auto paths = write_files({{"big.bin", content}});
    receive("", {in + "/"});
    // The clock starts with the sender, so the time the receiver spends waiting for it is mostly
    // left out.
    const auto began = std::chrono::steady_clock::now();
    send("", paths);
    // Uses its own limit instead of finish(), whose 120 s would leave little to spare over a
    // transfer of more than 90 s.
    ASSERT_TRUE(link->wait_both(200)) << both();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(link->receiver_status, 0) << both();
    EXPECT_EQ(link->sender_status, 0) << both();
    EXPECT_EQ(read_whole_file(in + "/BIG.BIN"), content);
    expect_records(link->receiver_log(), {upper(in) + "/BIG.BIN"}, {content.size()}, false, 15000,
                   2);
    expect_records(link->sender_log(), {upper(paths[0])}, {content.size()}, true, 15000, 1);
    // 1048576 bytes of 10 bits each at 115200 bit/s, plus the exchanges around them.
    EXPECT_GT(seconds, 90.0);
    // Leaves about 19 s for starting up, headers, answers and the ending.
    EXPECT_LT(seconds, 110.0);
    std::printf("1 MiB at 115200 bit/s: %.1f s\n", seconds);
}

// The sender's CTS held low by the cable, first from the start (its SYNC waits in the ring) and
// again in the middle of the data: each hold of 3 s is explained once, and the file still
// arrives whole.
TEST_F(Transfer, EachCtsHoldIsExplainedOnceDuringTheSyncTriesAndTheData) {
    const std::string held = "\nCTS low: the peer is holding transmission\n";
    start({"--rate", "230400", "--hold-cts", "a:0+3", "--hold-cts", "a:5+3"});
    const std::string content = random_bytes(200000, 10);
    const auto paths = write_files({{"held.bin", content}});
    receive("", {in + "/"});
    send("", paths);
    finish();
    EXPECT_EQ(link->sender_status, 0) << both();
    EXPECT_EQ(link->receiver_status, 0) << both();
    EXPECT_EQ(read_whole_file(in + "/HELD.BIN"), content);
    const std::string& sent = link->sender.output();
    const size_t first = sent.find(held);
    const size_t second = first == std::string::npos ? first : sent.find(held, first + 1);
    const size_t data = sent.find("blocks of");
    const size_t completed = sent.find("Completed bytes sent");
    ASSERT_NE(first, std::string::npos) << both();
    ASSERT_NE(second, std::string::npos) << both();
    EXPECT_EQ(sent.find(held, second + 1), std::string::npos) << both();
    EXPECT_LT(first, data) << "the first hold is in the SYNC tries" << both();
    EXPECT_GT(second, data) << both();
    EXPECT_LT(second, completed) << "the second hold is in the data" << both();
    // The receiver's own CTS never fell.
    EXPECT_EQ(link->receiver.output().find("CTS low"), std::string::npos) << both();
}

// One way of naming the receiver's targets, with the place where each of the three files must
// land, in the order they are sent.
struct Naming {
    const char* what;
    std::vector<std::string> targets;  // relative to the scratch directory; the receiver runs there
    std::vector<std::string> expected;  // where the three files land, relative to it
    friend void PrintTo(const Naming& p, std::ostream* os) { *os << p.what; }
};

class ReceiveNaming : public Transfer, public ::testing::WithParamInterface<Naming> {};

TEST_P(ReceiveNaming, FilesAreNamedFromTheTargets) {
    start({"--unpaced"});
    const std::vector<SentFile> files = {
        {"notes.txt", "notes\n"}, {"data.bin", random_bytes(5000, 4)}, {"readme", "read me\n"}};
    const auto paths = write_files(files);
    // The receiver runs in the scratch directory, so relative targets start there, and so do files
    // for which no target is left.
    receive("", GetParam().targets, link->dir.path());
    send("", paths);
    finish();
    EXPECT_EQ(link->receiver_status, 0) << both();
    EXPECT_EQ(link->sender_status, 0) << both();
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(read_whole_file(link->dir.at(GetParam().expected[i])), files[i].content)
            << GetParam().expected[i] << both();
}

// Targets are used up one per file, and later files keep their own names in the current directory,
// while a directory target takes them all. A target without an extension takes the sent file's:
// "in/new" for notes.txt becomes in/NEW.TXT. Only the file name is put in upper case; the
// directory part stays as written.
INSTANTIATE_TEST_SUITE_P(
    Targets, ReceiveNaming,
    ::testing::Values(
        Naming{"no_target", {}, {"NOTES.TXT", "DATA.BIN", "README"}},
        Naming{"directory", {"in/"}, {"in/NOTES.TXT", "in/DATA.BIN", "in/README"}},
        Naming{"name_without_ext", {"in/new"}, {"in/NEW.TXT", "DATA.BIN", "README"}},
        Naming{"two_names", {"in/a.zip", "in/b.zip"}, {"in/A.ZIP", "in/B.ZIP", "README"}}),
    [](const auto& info) { return std::string(info.param.what); });

// --- Abort paths: both sides end with the same reason, and no partial file is left.

class Abort : public Transfer {
  protected:
    // A receiver into `in`, a sender of one file big enough to be mid-way when the fault comes.
    void run_one(const std::vector<std::string>& cable_args, size_t size = 200000,
                 const std::vector<std::string>& receiver_env = {},
                 const std::vector<std::string>& sender_env = {}) {
        // At 115200 bit/s the default 200000 bytes last about 17 s, which leaves time to interrupt
        // the data. The call returns as soon as both programs are started, and the caller brings
        // on the fault and then calls finish().
        start(cable_args);
        content = random_bytes(size, 5);
        const auto paths = write_files({{"big.bin", content}});
        receive("", {in + "/"}, "", receiver_env);
        send("", paths, sender_env);
    }
    // The message must appear in both outputs, so the side that did not see the fault itself has
    // to have been told the reason by the other.
    void expect_both(const std::string& message) {
        EXPECT_EQ(link->receiver_status, 1) << both();
        EXPECT_EQ(link->sender_status, 1) << both();
        EXPECT_NE(link->receiver.output().find(message), std::string::npos) << both();
        EXPECT_NE(link->sender.output().find(message), std::string::npos) << both();
    }
    // Valid only where the test put nothing into the receiving directory itself.
    void expect_no_partial_file() { EXPECT_EQ(files_in(in), std::vector<std::string>{}) << both(); }
    // Waits until the receiver is taking the file's data.
    void await_data() { ASSERT_TRUE(link->receiver.wait_for_output("blocks of", 30)) << both(); }
    std::string content;
};

TEST_F(Abort, AnExistingNameEndsBothSidesWithCode13) {
    start({"--unpaced"});
    const auto paths = write_files({{"taken.txt", "new content"}});
    // Written under the upper-case name that the receiver will build from taken.txt, so the two
    // collide.
    const std::string existing = link->dir.write("in/TAKEN.TXT", "precious");
    receive("", {in + "/"});
    send("", paths);
    finish();
    expect_both("File already exist");
    // The old content must survive: the refusal has to come before the file is opened for writing.
    EXPECT_EQ(read_whole_file(existing), "precious");
    EXPECT_EQ(files_in(in), std::vector<std::string>{"TAKEN.TXT"});
}

// A real small file system: the room check refuses a file larger than its free space, before
// any data, and the peer is told. Mounting one needs privileges; without them the test says so.
TEST_F(Abort, NotEnoughRoomOnARealSmallFileSystemEndsBothSidesWithCode15) {
    start({"--unpaced"});
    const std::string small = link->dir.make_dir("small");
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here: " << std::strerror(errno);
    // The destructor unmounts on every way out, including a failed ASSERT. It runs before the
    // fixture goes, so the mount is gone when the scratch directory is cleaned up. MNT_DETACH
    // works even if something still has a file open there. It is declared after the mount has
    // succeeded, so a skipped test unmounts nothing.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    // 200000 bytes against the 65536 of the file system.
    const auto paths = write_files({{"big.bin", random_bytes(200000, 8)}});
    receive("", {small + "/"});
    send("", paths);
    finish();
    expect_both("Not enough disk space");
    EXPECT_EQ(files_in(small), std::vector<std::string>{}) << both();
}

TEST_F(Abort, EscAtTheSenderDuringTheData) {
    run_one({"--rate", "115200"});
    // Without this wait the key could arrive before the header exchange is over and test another
    // ending.
    await_data();
    link->sender.write_stdin("\x1b");
    finish();
    expect_both("ESC key pressed Break sent");
    expect_no_partial_file();
}

TEST_F(Abort, EscAtTheReceiverDuringTheData) {
    run_one({"--rate", "115200"});
    await_data();
    link->receiver.write_stdin("\x1b");
    finish();
    expect_both("ESC key pressed Break sent");
    expect_no_partial_file();
}

TEST_F(Abort, SigintAtTheReceiverDuringTheData) {
    run_one({"--rate", "115200"});
    await_data();
    // The signal has to end the transfer just as the key does, with the same message on both
    // sides.
    link->receiver.send_signal(SIGINT);
    finish();
    expect_both("ESC key pressed Break sent");
    expect_no_partial_file();
}

TEST_F(Abort, CarrierDroppedDuringTheData) {
    // The receiver's carrier drops once it has taken 50000 bytes of the 200000.
    start({"--rate", "115200", "--drop-carrier", "b@rx:50000"});
    const auto paths = write_files({{"big.bin", random_bytes(200000, 6)}});
    receive("", {in + "/"});
    // The drop needs no action from the test: at 115200 bit/s the cable reaches byte 50000 after a
    // little over 4 s.
    send("", paths);
    finish();
    EXPECT_EQ(link->receiver_status, 1) << both();
    EXPECT_NE(link->receiver.output().find("No carrier found"), std::string::npos) << both();
    // Not announced: the sender finds out from its own line (the receiver's DTR went with it).
    EXPECT_EQ(link->sender_status, 1) << both();
    EXPECT_NE(link->sender.output().find("No carrier found"), std::string::npos) << both();
    expect_no_partial_file();
}

// One injected fault: the cable option that causes it and the line the receiver must print for it.
struct LineFault {
    const char* what;
    const char* option;
    const char* message;
    // Unpaced, the link holds megabytes of the file when the receiver aborts; at a twentieth
    // of the ticks the sender waits only 0.2 s for the reason, so the receiver must get
    // through them quickly.
    bool unpaced = false;
    friend void PrintTo(const LineFault& p, std::ostream* os) { *os << p.what; }
};

class InjectedLineError : public Abort, public ::testing::WithParamInterface<LineFault> {};

TEST_P(InjectedLineError, EndsBothSidesWithCode28AndTheMessage) {
    const LineFault& fault = GetParam();
    if (fault.unpaced) {
        const std::vector<std::string> fast_ticks = {"ORVA_TICK_SCALE=20"};
        // The file is 8388608 bytes and the fault comes at 1000000, so more than 7 million bytes
        // are still to come. Both sides get the same tick scale, because a side left at the normal
        // rate would wait far longer than its peer.
        run_one({"--unpaced", fault.option, "a:1000000"}, 8 << 20, fast_ticks, fast_ticks);
    } else {
        // The fault falls a tenth of the way into the default file, after about 1.7 s of data.
        run_one({"--rate", "115200", fault.option, "a:20000"});
    }
    finish();
    expect_both("Error during transfer");
    // Only the receiver is asked for the detailed message: the fault is on the bytes it takes in,
    // and the sender learns just the general reason.
    EXPECT_NE(link->receiver.output().find(GetParam().message), std::string::npos) << both();
    expect_no_partial_file();
}

// The messages are matched as the program prints them, spelling included, and the leading newline
// requires each to start a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedLineError,
    ::testing::Values(LineFault{"framing", "--framing-error", "\nFramming error"},
                      LineFault{"parity", "--parity-error", "\nParity Error"},
                      LineFault{"framing_unpaced", "--framing-error", "\nFramming error", true},
                      LineFault{"parity_unpaced", "--parity-error", "\nParity Error", true}),
    [](const auto& info) { return std::string(info.param.what); });

// Byte 6 is the fifth of the header's 30 bytes, so the checksum fails on the header and not on the
// data. The sender has to repeat the header for the transfer to go on.
TEST_F(Abort, ACorruptedHeaderByteCostsOneHeaderBadThenSucceeds) {
    // Byte 1 from the sender is its SYNC; bytes 2 to 31 are the header.
    start({"--unpaced", "--corrupt", "a:6"});
    content = random_bytes(30000, 7);
    const auto paths = write_files({{"file.bin", content}});
    receive("", {in + "/"});
    send("", paths);
    finish();
    EXPECT_EQ(link->receiver_status, 0) << both();
    EXPECT_EQ(link->sender_status, 0) << both();
    const std::string& received = link->receiver.output();
    size_t bad = 0;
    // Each search starts one character after the last match, which counts every occurrence and
    // stops when none is left.
    for (size_t at = received.find(" CRC bad read "); at != std::string::npos;
         at = received.find(" CRC bad read ", at + 1))
        ++bad;
    // None would mean that the damage never reached the header; more than one would mean that the
    // repeated header was refused as well.
    EXPECT_EQ(bad, 1u) << both();
    EXPECT_EQ(read_whole_file(in + "/FILE.BIN"), content);
}

// With nobody on the other end, the sender gives up after its 38 SYNCs. The far end is a pty
// here, so that the test can count what arrives.
TEST(NoReceiver, TheSenderEndsWithCode9AfterThirtyEightSyncs) {
    test::ScratchDir dir;
    test::NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--unpaced", "--b", "pty", "--timeout", "120"}, error)) << error;
    // O_NONBLOCK makes a read on an empty line return at once, which the loop below relies on to
    // go back and look at the sender.
    const int far = ::open(cable.name(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far, 0);
    termios raw;
    // The far end must be raw: otherwise the terminal would hold bytes back until a newline,
    // translate some of them and echo them to the sender, which could take the echo for an answer.
    ASSERT_EQ(::tcgetattr(far, &raw), 0);
    ::cfmakeraw(&raw);
    ::tcsetattr(far, TCSANOW, &raw);

    const std::string file = dir.write("alone.txt", "nobody listens");
    OrvaProcess sender;
    // At a twentieth of the ticks the sender's waits between SYNCs are short enough for a test.
    // The log goes to the scratch directory.
    ASSERT_TRUE(sender.start(
        {"1", "S", file},
        {"ORVA_COM1=" + cable.name(0), "ORVA_TICK_SCALE=20", "OLOG=" + dir.at("send.log")}, error))
        << error;
    std::string arrived;
    std::optional<int> status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!status && std::chrono::steady_clock::now() < until) {
        // The status is asked for before the line is emptied, so bytes sent just before the exit
        // are still collected in the last round.
        status = sender.wait_exit(0.05);
        char buffer[256];
        ssize_t n;
        // Reads until the line is empty, when read returns -1. Emptying it in each round also
        // keeps the pty from filling up and blocking the cable.
        while ((n = ::read(far, buffer, sizeof buffer)) > 0)
            arrived.append(buffer, static_cast<size_t>(n));
    }
    ::close(far);
    ASSERT_TRUE(status) << sender.output();
    EXPECT_EQ(*status, 1) << sender.output();
    EXPECT_NE(sender.output().find("Error starting header"), std::string::npos) << sender.output();
    // Only the SYNC bytes are counted, so anything else the sender puts on the line while giving
    // up does not disturb the figure.
    EXPECT_EQ(std::count(arrived.begin(), arrived.end(), '\x12'), 38) << sender.output();
}

}  // namespace
}  // namespace orva
