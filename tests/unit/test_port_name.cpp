// Port names as ORVA_COMn gives them, "-" (standard input and output) among them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/port_name.h"

namespace orva {
namespace {

// A row with ok false has only its error_part compared, and an accepted row has all but its
// error_part compared.
struct NameCase {
    const char* name;
    bool ok;
    PortKind kind;
    const char* target;
    bool local;
    std::optional<uint32_t> rate;
    const char* error_part;  // a part of the refusal
};

class PortNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortNames, SplitAsGiven) {
    const NameCase& c = GetParam();
    PortName port;
    std::string error;
    ASSERT_EQ(parse_port_name(c.name, port, error), c.ok) << error;
    // A refused name returns here, so the kind and target that the refusal rows carry are
    // placeholders and say nothing about what the parser leaves in port.
    if (!c.ok) {
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(port.kind, c.kind);
    EXPECT_EQ(port.target, c.target);
    EXPECT_EQ(port.options.local, c.local);
    // Compared as an optional, so a name without a rate option must leave nullopt; a zero in its
    // place would fail.
    EXPECT_EQ(port.options.rate, c.rate);
}

constexpr auto kStd = PortKind::Standard;
constexpr auto kPath = PortKind::DevicePath;
constexpr auto kTcp = PortKind::Tcp;

INSTANTIATE_TEST_SUITE_P(
    Table, PortNames,
    ::testing::Values(NameCase{"-", true, kStd, "-", false, std::nullopt, ""},
                      NameCase{"-?local", true, kStd, "-", true, std::nullopt, ""},
                      NameCase{"-?rate=57600", true, kStd, "-", false, 57600u, ""},
                      NameCase{"-?rate=9600&local", true, kStd, "-", true, 9600u, ""},
                      // Only "-" itself: a name that begins with it is a path like any other.
                      NameCase{"-x", true, kPath, "-x", false, std::nullopt, ""},
                      NameCase{"./-", true, kPath, "./-", false, std::nullopt, ""},
                      NameCase{"tcp://h:1?rate=2400", true, kTcp, "h:1", false, 2400u, ""},
                      NameCase{"-?unpaced", false, kStd, "", false, std::nullopt, "unpaced"},
                      NameCase{"-?rate=0", false, kStd, "", false, std::nullopt, "needs a rate"},
                      NameCase{"-?bogus", false, kStd, "", false, std::nullopt,
                               "unknown option \"bogus\""},
                      NameCase{"/dev/ttyS0?rate=9600", false, kPath, "", false, std::nullopt,
                               "applies to tcp:// and - only"}));

}  // namespace
}  // namespace orva
