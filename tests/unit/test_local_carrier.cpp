// The option "local": the carrier always reads present, and everything else is the line's own.
#include <gtest/gtest.h>

#include "platform/local_carrier.h"

namespace orva {
namespace {

// Answers every question with a value of its own, so that a call the wrapper does not pass on
// shows up as the interface's default.
class DistinctLine final : public LineDevice {
  public:
    int read_fd() const override { return 11; }
    int write_fd() const override { return 12; }
    LineInput read(uint8_t*, size_t) override { return {}; }
    ssize_t write(const uint8_t*, size_t) override { return 0; }
    bool output_pending() const override { return true; }
    int output_retry_ms() const override { return 7; }
    bool flow_controlled() const override { return true; }
    int modem_poll_ms() const override { return 33; }
    bool set_input_low_water(size_t bytes) override { return bytes == 200; }
    int input_batch_ms(size_t bytes) const override { return static_cast<int>(bytes / 10); }
    int mark_look_ms() const override { return 190; }
    ModemLines modem_status() override { return ModemLines::cts; }  // no carrier
    void set_rts(bool) override {}
    void set_dtr(bool) override {}
    void set_break(bool) override {}
    bool can_break() const override { return false; }
    void flush_input() override {}
    void flush_output() override {}
    void drain(int) override {}
    std::string gone_reason() const override { return "gone its own way"; }
    std::string line_params() override { return "250000N81"; }
    bool has_fifo() override { return true; }
};

TEST(LocalCarrier, ShowsTheCarrierAndPassesEverythingElseOn) {
    auto line = with_local_carrier(std::make_unique<DistinctLine>());
    EXPECT_EQ(line->modem_status(), ModemLines::cts | ModemLines::dcd);
    EXPECT_EQ(line->read_fd(), 11);
    EXPECT_EQ(line->write_fd(), 12);
    EXPECT_TRUE(line->output_pending());
    // A line that holds its driver's queue short must still be retried on its timer, and a
    // tty's long wait read on the timer, with "local" as without.
    EXPECT_EQ(line->output_retry_ms(), 7);
    EXPECT_EQ(line->input_batch_ms(3000), 300);
    EXPECT_TRUE(line->flow_controlled());
    EXPECT_EQ(line->modem_poll_ms(), 33);
    EXPECT_TRUE(line->set_input_low_water(200));
    EXPECT_FALSE(line->set_input_low_water(100));
    // A socket's mark is looked below as seldom with "local" as without.
    EXPECT_EQ(line->mark_look_ms(), 190);
    EXPECT_FALSE(line->can_break());
    EXPECT_EQ(line->gone_reason(), "gone its own way");
    EXPECT_EQ(line->line_params(), "250000N81");
    EXPECT_TRUE(line->has_fifo());
}

}  // namespace
}  // namespace orva
