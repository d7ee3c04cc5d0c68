#pragma once
// An end that is a pseudo-terminal. The program on it opens the slave; the cable keeps the
// master. A pty has no modem lines and no breaks: while the slave is held open, its program
// counts as having RTS and DTR on. Its rate and stop bits are the slave's termios, which the
// cable reads through the master; Linux keeps a pty at 8 data bits without parity, so those
// two come from the cable's format.
#include <string>
#include <vector>

#include "end.h"
#include "line_format.h"

namespace nullmodem {

class PtyEnd : public End {
  public:
    PtyEnd(char label, const LineFormat& format, bool unpaced);
    ~PtyEnd() override;

    bool setup(std::string& error) override;
    std::string name() const override { return slave_path_; }
    bool is_open() const override { return open_; }
    uint64_t connections() const override { return connections_; }
    bool rts() const override { return open_; }
    bool dtr() const override { return open_; }

    // As the slave's termios was at the relay's last pass (read in check()).
    LineFormat format() const override { return current_; }
    void set_modem_state(uint8_t) override {}
    size_t receive(const uint8_t* bytes, size_t n, uint8_t first_bits) override;
    bool can_receive() const override { return !open_ || !output_blocked_; }
    void hang_up() override;
    Nanos closed_at(Nanos now) const override { return hung_up_at_ == kNever ? now : hung_up_at_; }

    void add_poll_fds(std::vector<pollfd>& fds, bool want_input) override;
    void service(const std::vector<pollfd>& fds, EndSink& sink) override;
    Nanos check(Nanos now) override;

  private:
    // The program has gone and the cable has read all it wrote.
    void closed_by_program();
    // Raw mode and the cable's rate and stop bits, through `fd` (the slave or the master).
    void apply_start_settings(int fd);
    void read_format();

    char label_;
    LineFormat format_;   // the cable's starting format
    LineFormat current_;  // the slave's
    int master_ = -1;
    int slot_ = -1;
    std::string slave_path_;
    bool open_ = false;
    uint64_t connections_ = 0;
    unsigned set_speed_ = 0;  // the speed_t written by apply_start_settings
    bool output_blocked_ = false;
    bool hangup_seen_ = false;  // the program has closed the slave
    Nanos hung_up_at_ = kNever;
    std::vector<uint8_t> in_;
};

}  // namespace nullmodem
