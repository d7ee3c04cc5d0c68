// How names travel, between real orva processes over a real orva-nullmodem: the sender says
// what the 8.3 header makes of a name and refuses two that would arrive as one before it opens
// its port; a receiver shows a peer's control bytes escaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"
#include "support/nullmodem_process.h"
#include "support/orva_process.h"
#include "support/scratch_dir.h"
#include "support/scripted_sender.h"
#include "support/transfer_link.h"

namespace orva {
namespace {

using test::NullModemProcess;
using test::OrvaProcess;
using test::read_whole_file;
using test::ScratchDir;
using test::TransferLink;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The line that follows the one holding `where`, without its line end; empty when none does.
std::string line_after(const std::string& text, const std::string& where) {
    const size_t at = text.find(where);
    if (at == std::string::npos) return {};
    const size_t start = text.find('\n', at + where.size());
    if (start == std::string::npos) return {};
    const size_t end = text.find('\n', start + 1);
    return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

bool holds_c1(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<uint8_t>(c);
        return b >= 0x80 && b <= 0x9F;
    });
}

// The far end of the cable as a pty in raw mode, read without blocking.
class FarEnd {
  public:
    explicit FarEnd(const std::string& name) : fd_(::open(name.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) return;
        termios raw;
        ::tcgetattr(fd_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd_, TCSANOW, &raw);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~FarEnd() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    void send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
            if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Reads what has come; true when `byte` came within `seconds`.
    bool await(uint8_t byte, double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        do {
            take();
            if (std::find(arrived.begin() + static_cast<long>(looked_), arrived.end(), byte) !=
                arrived.end()) {
                looked_ = arrived.size();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (Clock::now() < until);
        return false;
    }
    void take() {
        uint8_t buffer[256];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0)
            arrived.insert(arrived.end(), buffer, buffer + n);
    }
    std::vector<uint8_t> arrived;

  private:
    int fd_;
    size_t looked_ = 0;
};

// A name the header cuts is shown, after its Sending line, as the receiver will store it.
TEST(NamesOverNullModem, TheSenderShowsANameAsTheHeaderCarriesIt) {
    TransferLink link;
    const std::string in = link.dir.make_dir("in");
    std::string error;
    ASSERT_TRUE(link.start_cable({"--unpaced", "--timeout", "120"}, error)) << error;
    const std::string long_name = link.dir.write("out/this_is_a_very_long_file_name.data", "long");
    const std::string plain = link.dir.write("out/plain.txt", "plain");
    ASSERT_TRUE(link.start_receiver("", {in + "/"}, error)) << error;
    ASSERT_TRUE(link.start_sender("", {long_name, plain}, error)) << error;
    ASSERT_TRUE(link.wait_both(120)) << link.sender.output();
    const std::string& said = link.sender.output();
    EXPECT_EQ(link.sender_status, 0) << said;
    EXPECT_EQ(link.receiver_status, 0) << link.receiver.output();
    EXPECT_EQ(line_after(said, " 1 of 2 \nSize 4 "), "sent as THIS_IS_.DAT") << said;
    EXPECT_EQ(line_after(said, " 2 of 2 \nSize 5 ").rfind("\r", 0), 0u) << said;
    EXPECT_EQ(said.find("sent as"), said.rfind("sent as")) << "one line, for the cut name only";
    EXPECT_EQ(read_whole_file(in + "/THIS_IS_.DAT"), "long");
    EXPECT_EQ(read_whole_file(in + "/PLAIN.TXT"), "plain");
}

// Beyond ASCII a name travels in the DOS code page and is stored under its characters again:
// two names that differ only in a letter's case beyond ASCII stay two files.
TEST(NamesOverNullModem, NamesBeyondAsciiArriveUnderTheirOwnCharacters) {
    TransferLink link;
    const std::string in = link.dir.make_dir("in");
    std::string error;
    ASSERT_TRUE(link.start_cable({"--unpaced", "--timeout", "120"}, error)) << error;
    const std::string upper_e = link.dir.write("out/CAF\u00C9.TXT", "upper");
    const std::string lower_e = link.dir.write("out/caf\u00E9.txt", "lower");
    const std::string long_name = link.dir.write("out/\u00DCber_gr\u00F6\u00DFe.dat", "long");
    ASSERT_TRUE(link.start_receiver("", {in + "/"}, error)) << error;
    ASSERT_TRUE(link.start_sender("", {upper_e, lower_e, long_name}, error)) << error;
    ASSERT_TRUE(link.wait_both(120)) << link.sender.output();
    EXPECT_EQ(link.sender_status, 0) << link.sender.output();
    EXPECT_EQ(link.receiver_status, 0) << link.receiver.output();
    EXPECT_EQ(read_whole_file(in + "/CAF\u00C9.TXT"), "upper");
    EXPECT_EQ(read_whole_file(in + "/CAF\u00E9.TXT"), "lower");
    EXPECT_EQ(read_whole_file(in + "/\u00DCBER_GR\u00F6.DAT"), "long");
    std::vector<std::string> stored;
    for (const auto& entry : fs::directory_iterator(in))
        stored.push_back(entry.path().filename().string());
    EXPECT_EQ(stored.size(), 3u);
}

// Names that cannot be sent (two that would arrive as one, one the DOS code page cannot carry)
// are refused before the port is opened, so the far end of the cable sees nothing at all.
TEST(NamesOverNullModem, NamesThatCannotBeSentNeverReachThePort) {
    struct Case {
        std::vector<std::string> files;
        std::string said;  // {dir}: the upper-cased directory the files are in
    } cases[] = {
        {{"report_2024.txt", "report_2025.txt"},
         "\nName clash: {dir}REPORT_2024.TXT and {dir}REPORT_2025.TXT would both be sent as "
         "REPORT_2.TXT\n"},
        {{"ok.txt", "\u20AC.txt"},
         "\nName cannot be sent: {dir}\xE2\\x82\xAC.TXT holds U+20AC, which DOS names cannot "
         "carry\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        ScratchDir dir;
        NullModemProcess cable;
        std::string error;
        ASSERT_TRUE(cable.start({"--unpaced", "--b", "pty", "--timeout", "120"}, error)) << error;
        FarEnd far(cable.name(1));
        ASSERT_TRUE(far.is_open());

        std::vector<std::string> args = {"1", "S"};
        for (const auto& name : c.files) args.push_back(dir.write(name, name));
        OrvaProcess sender;
        ASSERT_TRUE(sender.start(
            args,
            {"ORVA_COM1=" + cable.name(0), "ORVA_TICK_SCALE=20", "OLOG=" + dir.at("send.log")},
            error))
            << error;
        std::optional<int> status;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!status && Clock::now() < until) {
            status = sender.wait_exit(0.05);
            far.take();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        far.take();
        ASSERT_TRUE(status) << sender.output();
        EXPECT_EQ(*status, 1) << sender.output();
        std::string said = c.said;
        const std::string directory = upper(dir.path() + "/");
        for (size_t at; (at = said.find("{dir}")) != std::string::npos;)
            said.replace(at, 5, directory);
        EXPECT_NE(sender.output().find(said), std::string::npos) << sender.output();
        EXPECT_EQ(sender.output().find("Using Com1"), std::string::npos) << sender.output();
        EXPECT_TRUE(far.arrived.empty()) << far.arrived.size() << " bytes reached the far end";
        EXPECT_FALSE(fs::exists(dir.at("SEND.LOG"))) << "the log is not opened";
    }
}

// A peer that announces a name with C1 bytes (0x9B is CSI, a terminal's escape): the file is
// stored under its name, the console and the log show the bytes escaped.
TEST(NamesOverNullModem, APeersControlBytesAreShownEscaped) {
    ScratchDir dir;
    const std::string in = dir.make_dir("in");
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--unpaced", "--b", "pty", "--timeout", "120"}, error)) << error;
    FarEnd far(cable.name(1));
    ASSERT_TRUE(far.is_open());

    OrvaProcess receiver;
    ASSERT_TRUE(receiver.start({"2", "R", in + "/"},
                               {"ORVA_COM2=" + cable.name(0), "OLOG=" + dir.at("receive.log")},
                               error))
        << error;
    ASSERT_TRUE(receiver.wait_for_output("Waiting for header  ", 20)) << receiver.output();

    bool echoed = false;
    for (int tries = 0; tries < 50 && !echoed; ++tries) {
        far.send({SYNC});
        echoed = far.await(SYNC, 0.2);
    }
    ASSERT_TRUE(echoed) << receiver.output();
    const std::string data = "hello";
    const HeaderBytes header = test::raw_header(4, 3,
                                                "A\x9b"
                                                "2J",
                                                ".\x9bX", static_cast<uint32_t>(data.size()), 1);
    far.send(std::vector<uint8_t>(header.begin(), header.end()));
    ASSERT_TRUE(far.await(GO, 10)) << receiver.output();
    far.send(std::vector<uint8_t>(data.begin(), data.end()));
    ASSERT_TRUE(receiver.wait_for_output("Completed bytes read 5", 20)) << receiver.output();
    bool ended = false;
    for (int tries = 0; tries < 20 && !ended; ++tries) {
        far.send({BATCH_END});
        ended = far.await(BATCH_END, 0.5);
    }
    ASSERT_TRUE(ended) << receiver.output();
    EXPECT_EQ(receiver.wait_exit(20), 0) << receiver.output();

    const std::string shown = "A\\x9B2J.\\x9BX";
    const std::string& console = receiver.output();
    EXPECT_NE(console.find("\rReading " + upper(in) + "/" + shown + " 1 of 1 \n"),
              std::string::npos)
        << console;
    EXPECT_FALSE(holds_c1(console)) << console;
    const std::string log = read_whole_file(dir.at("RECEIVE.LOG"));
    EXPECT_NE(log.find(" " + upper(in) + "/" + shown + " 00001 com2 "), std::string::npos) << log;
    EXPECT_FALSE(holds_c1(log)) << log;
    // On disk the bytes are their DOS characters: 0x9B is a cent sign.
    EXPECT_EQ(read_whole_file(in + "/A\u00A22J.\u00A2X"), data);
}

}  // namespace
}  // namespace orva
