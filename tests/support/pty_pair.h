#pragma once
// A pseudo-terminal pair for tests: the program under test opens the slave by name (or takes
// its descriptor), and the test plays the far end on the master.
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orva::test {

class PtyPair {
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slave_name() const { return slave_name_; }

    // Sets the slave's line before the kit opens it, as another program would have.
    void set_line(speed_t speed, tcflag_t cflag_bits);
    // The slave's settings as whoever has it open leaves them.
    termios slave_settings() const;
    // Everything the master can read, until `want` bytes or `ms` of quiet.
    std::vector<uint8_t> read_master(size_t want, int ms = 2000);
    void write_master(const std::vector<uint8_t>& bytes);
    // The far end hangs up.
    void close_master();
    // Drops the test's own slave descriptor, so that only the program holds the line.
    void close_slave();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
};

}  // namespace orva::test
