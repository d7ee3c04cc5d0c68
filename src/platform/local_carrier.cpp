#include "platform/local_carrier.h"

namespace orva {
namespace {

class LocalCarrier : public LineDevice {
  public:
    explicit LocalCarrier(std::unique_ptr<LineDevice> inner) : inner_(std::move(inner)) {}
    int read_fd() const override { return inner_->read_fd(); }
    int write_fd() const override { return inner_->write_fd(); }
    LineInput read(uint8_t* dst, size_t cap) override { return inner_->read(dst, cap); }
    ssize_t write(const uint8_t* src, size_t n) override { return inner_->write(src, n); }
    bool output_pending() const override { return inner_->output_pending(); }
    size_t output_queued() override { return inner_->output_queued(); }
    bool flow_controlled() const override { return inner_->flow_controlled(); }
    int modem_poll_ms() const override { return inner_->modem_poll_ms(); }
    bool set_input_low_water(size_t bytes) override { return inner_->set_input_low_water(bytes); }
    int mark_look_ms() const override { return inner_->mark_look_ms(); }
    int input_batch_ms(size_t bytes) const override { return inner_->input_batch_ms(bytes); }
    int output_retry_ms() const override { return inner_->output_retry_ms(); }
    ModemLines modem_status() override { return inner_->modem_status() | ModemLines::dcd; }
    void set_rts(bool on) override { inner_->set_rts(on); }
    void set_dtr(bool on) override { inner_->set_dtr(on); }
    void set_break(bool on) override { inner_->set_break(on); }
    bool can_break() const override { return inner_->can_break(); }
    void flush_input() override { inner_->flush_input(); }
    void flush_output() override { inner_->flush_output(); }
    void drain(int limit_ms) override { inner_->drain(limit_ms); }
    std::string line_params() override { return inner_->line_params(); }
    std::string gone_reason() const override { return inner_->gone_reason(); }
    bool has_fifo() override { return inner_->has_fifo(); }

  private:
    std::unique_ptr<LineDevice> inner_;
};

}  // namespace

std::unique_ptr<LineDevice> with_local_carrier(std::unique_ptr<LineDevice> device) {
    return std::make_unique<LocalCarrier>(std::move(device));
}

}  // namespace orva
