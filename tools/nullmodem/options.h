#pragma once
// The command line of the null-modem: its two ends, the line, how long it serves and the faults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_format.h"

namespace nullmodem {

enum class EndKind { kRfc2217, kPty };

struct EndSpec {
    EndKind kind = EndKind::kRfc2217;
    uint16_t port = 0;  // 0: any free port
};

// A period in seconds after the link first came up (both ends open).
struct Period {
    double start = 0;
    double duration = 0;
};

struct ByteChange {
    uint64_t byte = 0;             // 1 = the first data byte of the direction
    std::optional<uint8_t> value;  // none: flip the lowest bit
};

struct ByteRange {
    uint64_t first = 0;
    uint64_t count = 1;
};

// Faults of the data that one end sends (direction a->b for end a).
struct DirectionFaults {
    std::vector<ByteChange> corrupt;
    std::vector<uint64_t> parity_errors;
    std::vector<uint64_t> framing_errors;
    std::vector<ByteRange> drops;
    std::vector<Period> stalls;
};

// Faults of what one end sees of the modem lines.
struct EndFaults {
    std::optional<uint64_t> carrier_drop_sent;      // after this many bytes the end sent
    std::optional<uint64_t> carrier_drop_received;  // after this many bytes the end received
    std::optional<double> carrier_drop_time;        // seconds after the link came up
    std::vector<Period> cts_holds;
};

struct Config {
    EndSpec ends[2];
    LineFormat format;
    bool unpaced = false;
    double timeout = 0;  // 0: no limit
    bool once = false;   // end after the first session
    bool verbose = false;
    bool help = false;
    bool version = false;
    DirectionFaults direction[2];  // [0]: a->b, [1]: b->a
    EndFaults end[2];
};

// Fills `config` from the arguments. False with a reason in `error` on bad input.
bool parse_options(const std::vector<std::string>& args, Config& config, std::string& error);
const char* help_text();

}  // namespace nullmodem
