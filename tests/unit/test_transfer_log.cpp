// The log record of a completed file, and the time estimate that goes into it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "core/run_context.h"
#include "line/serial_port.h"
#include "run/file_steps.h"
#include "support/virtual_clock.h"
#include "transfer/transfer_log.h"

namespace orva {
namespace {

// One row for compute_estimate: the file size in bytes, the line rate divided by ten, and the
// resulting minutes as text. With ten bits to a character, rate_div10 is also the number of bytes
// the line carries in a second.
struct EstimateCase {
    uint32_t size;
    uint32_t rate_div10;
    const char* printed;  // "%6.3f"
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EstimateCase. A failing row then reads "1048576 at 5760" instead of a dump of raw bytes.
void PrintTo(const EstimateCase& c, std::ostream* os) {
    *os << c.size << " at " << c.rate_div10;
}

class Estimate : public ::testing::TestWithParam<EstimateCase> {};

// The expected value is compared as text, which hides differences beyond three decimals; the exact
// float is checked in the test after the table.
TEST_P(Estimate, WholeSecondsAtTenBitsACharacterInMinutesAtLeastOneThousandth) {
    RunContext ctx;
    ctx.batch.current_size = GetParam().size;
    ctx.port_setup.rate_div10 = GetParam().rate_div10;
    compute_estimate(ctx);
    char text[32];
    std::snprintf(text, sizeof text, "%6.3f", ctx.batch.estimate);
    EXPECT_STREQ(text, GetParam().printed);
}

// The division drops the remainder: 5759 / 5760 gives 0 seconds and falls to the floor of 0.001,
// while 5760 / 5760 gives 1 second, or 0.017 minutes. The largest 32-bit size gives 372827 seconds
// at 11520, so 6213.783 outgrows the six-character width.
INSTANTIATE_TEST_SUITE_P(Table, Estimate,
                         ::testing::Values(EstimateCase{0, 5760, " 0.001"},
                                           EstimateCase{5759, 5760, " 0.001"},
                                           EstimateCase{5760, 5760, " 0.017"},
                                           EstimateCase{1048576, 5760, " 3.033"},
                                           EstimateCase{4294967295u, 11520, "6213.783"},
                                           EstimateCase{1048576, 92160, " 0.183"}));

TEST(Estimate, TheFloorIsTheSinglePrecisionThousandth) {
    RunContext ctx;
    ctx.batch.current_size = 10;
    ctx.port_setup.rate_div10 = 11520;
    compute_estimate(ctx);
    uint32_t bits;
    std::memcpy(&bits, &ctx.batch.estimate, sizeof bits);
    // 10 / 11520 is 0 seconds, so the floor applies. Comparing bits pins the float nearest to
    // 0.001, which three printed decimals could not tell from its neighbours.
    EXPECT_EQ(bits, 0x3A83126Fu);
    // q = 182 seconds, divided as a float by 60 in double precision: exactly this float.
    ctx.batch.current_size = 1048576;
    ctx.port_setup.rate_div10 = 5760;
    compute_estimate(ctx);
    EXPECT_EQ(ctx.batch.estimate, static_cast<float>(182.0 / 60.0));
}

// Records go to a memory stream standing in for the OLOG file.
class LogRecord : public ::testing::Test {
  protected:
    LogRecord() {
        // The stream keeps these two addresses and updates buffer and size when it is flushed or
        // closed, so both members must outlive it.
        log = open_memstream(&buffer, &size);
        ctx.settings.log.adopt(log);
        ctx.settings.log_state = LogState::named;
        ctx.settings.block_size = 15000;
        ctx.settings.port_index = 1;
        ctx.port_setup.rate_div10 = 11520;
        ctx.batch.local_path = "C:\\TEMP\\DATA.ZIP";
        ctx.batch.current_size = 1048576;
        // Set by hand, and deliberately not what 11520 would give: 182 seconds belongs to a rate
        // of 5760. A record that worked out its own estimate would show 1.52 instead of 3.03.
        ctx.batch.estimate = static_cast<float>(182.0 / 60.0);
    }
    ~LogRecord() override {
        // Close first: closing still writes to the memory and sets buffer for the last time. The
        // memory belongs to the caller after that, hence the free.
        ctx.settings.log.close();
        std::free(buffer);
    }
    // The record as the data phase appends it, for the file described by ctx.
    void append(Direction direction, uint32_t throughput, float minutes) {
        // Built afresh on each call, so whatever a test has changed in ctx goes into the next
        // record. The port number is the index plus one: index 1 prints as com2.
        const Link link{nullptr, clock, nullptr, ctx.report, ctx.hold};
        const DataPhase phase{link, ctx.data_buffer, ctx.settings.block_size,
                              ctx.port_setup.rate_div10, ctx.settings.port_index + 1};
        const FileInHand file{ctx.batch.file, ctx.batch.current_size, ctx.batch.local_path,
                              ctx.batch.shown_name(), ctx.batch.estimate};
        append_log_record(phase, file, direction, throughput, minutes);
    }
    // What has reached the stream, without flushing it here: the record must flush itself.
    std::string written() const { return std::string(buffer, size); }

    test::VirtualClock clock;
    RunContext ctx;
    std::FILE* log;
    char* buffer = nullptr;
    size_t size = 0;
};

TEST_F(LogRecord, SendingAndReceivingFormatsFieldByField) {
    append(Direction::sending, 11397, 1.5f / 60.0f * 92.0f);
    EXPECT_EQ(
        written(),
        "\nO1048576115200 bps 11397 cps   0 errors     0 15000 C:\\TEMP\\DATA.ZIP 000002 com2 "
        "Est=  3.03 Act=  2.30 Ver=4.18 Read");
    append(Direction::receiving, 11397, 1.5f / 60.0f * 92.0f);
    // The stream holds both records by now. A record starts with a line feed and ends in "Read"
    // without one, so cutting just past the first "Read" leaves the second record whole.
    EXPECT_EQ(written().substr(written().find("Read") + 4),
              "\nO1048576115200 bps 11397 cps   0 errors     0 15000 C:\\TEMP\\DATA.ZIP 00001 com2 "
              "Est=  3.03 Act=  2.30 Ver=4.18 Read");
}

// Size fills seven places and the rate six, which is why they touch in the test above but stand
// apart here.
TEST_F(LogRecord, NarrowValuesArePaddedToTheirWidths) {
    ctx.batch.current_size = 0;
    ctx.batch.local_path = "A";
    ctx.batch.estimate = 0.001f;
    ctx.port_setup.rate_div10 = 240;
    ctx.settings.block_size = 1024;
    ctx.settings.port_index = 0;
    append(Direction::sending, 0, 1.0f / 60.0f);
    EXPECT_EQ(written(),
              "\nO      0  2400 bps    0 cps   0 errors     0 1024 A 000002 com1 Est=  0.00 "
              "Act=  0.02 Ver=4.18 Read");
}

TEST_F(LogRecord, SizesOfTenMillionAndMoreWidenTheFieldAndShiftTheRest) {
    ctx.batch.current_size = 9999999;
    append(Direction::receiving, 1, 1.0f);
    std::string seven = written();
    ctx.batch.current_size = 10000000;
    append(Direction::receiving, 1, 1.0f);
    std::string eight = written().substr(seven.size());
    // Line feed, "O", seven digits and the first five characters of 115200 make 14; the eighth
    // size digit makes it 15. Nothing separates size from rate, so a reader cannot split them by a
    // fixed column once the size widens.
    EXPECT_EQ(seven.substr(0, 14), "\nO999999911520");
    EXPECT_EQ(eight.substr(0, 15), "\nO1000000011520");
    EXPECT_EQ(eight.size(), seven.size() + 1);
}

TEST_F(LogRecord, TheSendingRecordIsOneCharacterLonger) {
    append(Direction::sending, 500, 0.5f);
    size_t sending = written().size();
    append(Direction::receiving, 500, 0.5f);
    // The total less the first record is the length of the receiving one. The difference comes
    // from the fixed digits before the port: 000002 when sending, 00001 when receiving.
    EXPECT_EQ(written().size() - sending + 1, sending);
}

}  // namespace
}  // namespace orva
