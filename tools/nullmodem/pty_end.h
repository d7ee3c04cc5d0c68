#pragma once
// An end that is a pseudo-terminal. The program on it opens the slave; the cable keeps the
// master. A pty has no modem lines and no breaks: while the slave is held open, its program
// counts as having RTS and DTR on.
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
    bool ever_opened() const override { return ever_opened_; }
    bool rts() const override { return open_; }
    bool dtr() const override { return open_; }

    void set_modem_state(uint8_t) override {}
    size_t receive(const uint8_t* bytes, size_t n, uint8_t first_bits) override;
    bool can_receive() const override { return !open_ || !output_blocked_; }
    void hang_up() override;

    void add_poll_fds(std::vector<pollfd>& fds, bool want_input) override;
    void service(const std::vector<pollfd>& fds, EndSink& sink) override;
    Nanos check(Nanos now) override;

  private:
    void closed_by_program();

    char label_;
    LineFormat format_;
    int master_ = -1;
    int slot_ = -1;
    std::string slave_path_;
    bool open_ = false;
    bool ever_opened_ = false;
    bool output_blocked_ = false;
    bool hangup_seen_ = false;
    std::vector<uint8_t> in_;
};

}  // namespace nullmodem
