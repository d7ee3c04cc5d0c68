// The receive loop over a scripted sender: naming, refusals, room, disk failures, the table's end.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "run/receive_loop.h"
#include "support/scratch_dir.h"
#include "support/scripted_sender.h"
#include "support/test_run.h"
#include "wait/stall_guard.h"

namespace orva {
namespace {

namespace fs = std::filesystem;
using test::ChangeDirectory;
using test::pattern_bytes;
using test::read_whole_file;
using test::ScratchDir;
using test::ScriptedSender;
using test::TestRun;

constexpr uint16_t kBlock = 1024;

// Directories are listed as well as files, and a symlink appears under its own name. A test that
// expects an exact tree must therefore name its directories too. The sort is needed because
// directory iteration has no defined order.
std::vector<std::string> files_under(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found.push_back(fs::relative(entry.path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

// Built from the iterator range, so zero bytes in the pattern are kept and the result compares
// directly with what read_whole_file returns.
std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class ReceiveLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        t.line.flow_controlled = true;
        t.ctx.settings.action = Action::receive;
        t.ctx.settings.block_size = kBlock;
        t.ctx.environment = {};
        t.open_port(3 * kBlock);
        t.ctx.port_setup.receive_mode = ReceiveMode::plain;
        t.ctx.port_setup.rate_div10 = 11520;
        t.ctx.batch.ring_size_text = "  3072";
    }
    void targets(const std::vector<std::string>& names) {
        for (size_t i = 0; i < names.size(); ++i) t.ctx.files.entries[i] = names[i];
        t.ctx.files.entry_count = static_cast<int>(names.size());
    }
    std::optional<int> receive() { return t.run_to_end(receive_loop); }

    ScratchDir dir;
    ChangeDirectory here{dir.path()};
    TestRun t;
    ScriptedSender sender{t.line};
};

struct Naming {
    const char* what;
    std::vector<std::string> targets;
    std::vector<std::string> made_dirs;
    // Needs exactly three entries in sending order, because the test indexes it in step with the
    // contents.
    std::vector<std::string> expected;  // where each of the three sent files lands
    friend void PrintTo(const Naming& p, std::ostream* os) { *os << p.what; }
};

class ReceiveNaming : public ReceiveLoop, public ::testing::WithParamInterface<Naming> {};

TEST_P(ReceiveNaming, EachFileLandsWhereItsTargetSays) {
    for (const auto& name : GetParam().made_dirs) dir.make_dir(name);
    targets(GetParam().targets);
    // The sizes cover a file shorter than a block, one of several blocks (2500 = 1024 + 1024 +
    // 452) and an empty one, which must still be created.
    const std::vector<std::vector<uint8_t>> contents = {pattern_bytes(5, 1), pattern_bytes(2500, 2),
                                                        pattern_bytes(0, 3)};
    sender.add_file("NOTES", ".TXT", contents[0], 3);
    sender.add_file("DATA", ".BIN", contents[1], 3);
    sender.add_file("README", "", contents[2], 3);
    sender.start();
    ASSERT_EQ(receive(), 0) << t.console();

    // The directories made beforehand also show up in the listing, so they join the wanted names.
    // Comparing the whole tree also catches a stray extra file.
    std::vector<std::string> want = GetParam().expected;
    for (const auto& name : GetParam().made_dirs) want.push_back(name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files_under(dir.path()), want);
    for (size_t i = 0; i < contents.size(); ++i)
        EXPECT_EQ(read_whole_file(dir.at(GetParam().expected[i])), text_of(contents[i])) << i;
    EXPECT_TRUE(sender.batch_end_answered);
}

// A target ending in a slash holds for the whole batch, while IN\A.ZIP places just the first file
// and the later ones land outside IN. A target without an extension takes the sender's: NEW
// becomes NEW.TXT for NOTES.TXT, and b becomes B.BIN for DATA.BIN. Files past the last target keep
// the sender's names.
INSTANTIATE_TEST_SUITE_P(
    Targets, ReceiveNaming,
    ::testing::Values(
        Naming{"no_target", {}, {}, {"NOTES.TXT", "DATA.BIN", "README"}},
        Naming{"directory", {"IN\\"}, {"IN"}, {"IN/NOTES.TXT", "IN/DATA.BIN", "IN/README"}},
        Naming{
            "lower_case_directory", {"in/"}, {"in"}, {"in/NOTES.TXT", "in/DATA.BIN", "in/README"}},
        Naming{"name_without_ext", {"NEW"}, {}, {"NEW.TXT", "DATA.BIN", "README"}},
        Naming{"two_names_then_senders", {"A.ZIP", "B.ZIP"}, {}, {"A.ZIP", "B.ZIP", "README"}},
        Naming{"directory_and_names", {"IN\\A.ZIP", "b"}, {"IN"}, {"IN/A.ZIP", "B.BIN", "README"}}),
    [](const auto& info) { return std::string(info.param.what); });

// The wait for a chunk of data is woken by what it waits for; between wake-ups it looks only
// for the stall guard, so it need not wake at every tick (18 times a second).
TEST_F(ReceiveLoop, TheDataWaitDoesNotWakeAtEveryTick) {
    // Only 1000 of the 2500 bytes are sent, so the receiver is left waiting in the middle of the
    // file.
    sender.add_file("DATA", ".BIN", pattern_bytes(2500, 2), 1).data_sent = 1000;
    sender.start();
    EXPECT_EQ(receive(), 1) << t.console();  // the rest never comes: the stall guard ends it
    // Equality guards both sides: waits cut down to single ticks would leave the maximum lower,
    // and a wait longer than the guard would raise it.
    EXPECT_EQ(t.clock.longest_wait_asked, kStallTicks);  // only the stall guard looks
}

// The total on the Reading line is the sender's file count, not the number of names given here.
TEST_F(ReceiveLoop, TheReadingLineShowsTheSendersCount) {
    // Two targets against a sender's count of three, so that the wrong total would show as "of 2".
    targets({"A.ZIP", "B.ZIP"});
    sender.add_file("X", ".1", pattern_bytes(3), 3);
    sender.add_file("Y", ".2", pattern_bytes(3), 3);
    sender.add_file("Z", ".3", pattern_bytes(3), 3);
    sender.start();
    ASSERT_EQ(receive(), 0) << t.console();
    const std::string console = t.console();
    EXPECT_NE(console.find("\rReading A.ZIP 1 of 3 \nSize 3 Est.time 0.001 RS:  3072 SD:0\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("\rReading B.ZIP 2 of 3 \n"), std::string::npos);
    EXPECT_NE(console.find("\rReading Z.3 3 of 3 \n"), std::string::npos);
}

// The count byte is a signed 8-bit number: a sender announcing 200 files shows as -56, and the
// receiver's own names still go to the files they were given for.
TEST_F(ReceiveLoop, ACountByteAbove127IsShownAsNegative) {
    targets({"A.ZIP"});
    sender.add_file("X", ".1", pattern_bytes(3), 200);
    sender.add_file("Y", ".2", pattern_bytes(4), 128);
    sender.start();
    ASSERT_EQ(receive(), 0) << t.console();
    const std::string console = t.console();
    EXPECT_NE(console.find("\rReading A.ZIP 1 of -56 \n"), std::string::npos) << console;
    EXPECT_NE(console.find("\rReading Y.2 2 of -128 \n"), std::string::npos) << console;
    EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"A.ZIP", "Y.2"}));
}

// The file number is the receiver's own count: it goes on past 127 whatever the header says.
TEST_F(ReceiveLoop, TheFileNumberCountsOnPast127) {
    for (int i = 1; i <= 129; ++i) sender.add_file("F" + std::to_string(i), "", {}, 129);
    sender.start();
    ASSERT_EQ(receive(), 0) << t.console();
    const std::string console = t.console();
    EXPECT_NE(console.find("\rReading F127 127 of -127 \n"), std::string::npos);
    EXPECT_NE(console.find("\rReading F128 128 of -127 \n"), std::string::npos);
    EXPECT_NE(console.find("\rReading F129 129 of -127 \n"), std::string::npos);
    EXPECT_EQ(files_under(dir.path()).size(), 129u);
}

TEST_F(ReceiveLoop, FilesBeyondTheTableFallBackToTheSendersNames) {
    targets({"FIRST.DAT"});
    constexpr int kFiles = 60;
    for (int i = 1; i <= kFiles; ++i)
        sender.add_file("F" + std::to_string(i), "", {}, static_cast<uint8_t>(kFiles));
    sender.start();
    ASSERT_EQ(receive(), 0) << t.console();
    EXPECT_TRUE(fs::exists(dir.at("FIRST.DAT")));
    EXPECT_FALSE(fs::exists(dir.at("F1")));
    // Starts at 2 because the first file went to FIRST.DAT. That one plus F2 to F60 makes the 60
    // entries checked below, which leaves no room for extras.
    for (int i = 2; i <= kFiles; ++i) EXPECT_TRUE(fs::exists(dir.at("F" + std::to_string(i)))) << i;
    EXPECT_EQ(files_under(dir.path()).size(), static_cast<size_t>(kFiles));
}

// With both flags false the name is taken by an ordinary file. The directory flag is looked at
// first.
struct Taken {
    const char* what;
    bool as_directory;
    bool as_dangling_link;
    friend void PrintTo(const Taken& p, std::ostream* os) { *os << p.what; }
};

class ExistingName : public ReceiveLoop, public ::testing::WithParamInterface<Taken> {};

// An existing name, even a directory or a symlink to nowhere, ends the run; nothing is changed.
TEST_P(ExistingName, EndsWithCode13AndLeavesItAlone) {
    if (GetParam().as_directory) {
        dir.make_dir("NOTES.TXT");
    } else if (GetParam().as_dangling_link) {
        // An existence check that follows links reports this name as free, and a plain create
        // would then make "elsewhere" through the link. The last check of the test looks for
        // exactly that.
        ASSERT_EQ(::symlink(dir.at("elsewhere").c_str(), dir.at("NOTES.TXT").c_str()), 0);
    } else {
        dir.write("NOTES.TXT", "precious");
    }
    sender.add_file("NOTES", ".TXT", pattern_bytes(100), 1);
    sender.start();
    EXPECT_EQ(receive(), 1);
    EXPECT_NE(t.console().find("File already exist"), std::string::npos) << t.console();
    EXPECT_EQ(sender.reason, 13);
    EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{"NOTES.TXT"});
    if (!GetParam().as_directory && !GetParam().as_dangling_link) {
        EXPECT_EQ(read_whole_file(dir.at("NOTES.TXT")), "precious");
    }
    EXPECT_FALSE(fs::exists(dir.at("elsewhere")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExistingName,
                         ::testing::Values(Taken{"file", false, false},
                                           Taken{"directory", true, false},
                                           Taken{"dangling_symlink", false, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(ReceiveLoop, AnExistingNameAlsoStopsTheBatchAfterEarlierFiles) {
    dir.write("SECOND.BIN", "precious");
    sender.add_file("FIRST", ".BIN", pattern_bytes(10), 2);
    sender.add_file("SECOND", ".BIN", pattern_bytes(10), 2);
    sender.start();
    EXPECT_EQ(receive(), 1);
    // A file completed before the refusal stays on disk with its full content; the refusal
    // concerns the current name alone.
    EXPECT_EQ(read_whole_file(dir.at("FIRST.BIN")), text_of(pattern_bytes(10)));
    EXPECT_EQ(read_whole_file(dir.at("SECOND.BIN")), "precious");
}

TEST_F(ReceiveLoop, AnUnmappedDriveCannotBeCreatedOn) {
    targets({"Q:\\OUT.DAT"});
    sender.add_file("NOTES", ".TXT", pattern_bytes(10), 1);
    sender.start();
    EXPECT_EQ(receive(), 1);
    EXPECT_NE(t.console().find("Error creating file"), std::string::npos) << t.console();
    // Code 14 marks a name that cannot be created, as distinct from 13 for one that is already
    // taken.
    EXPECT_EQ(sender.reason, 14);
    EXPECT_TRUE(files_under(dir.path()).empty());
}

struct Room {
    uint64_t free;
    bool fits;
    friend void PrintTo(const Room& p, std::ostream* os) { *os << "free " << p.free; }
};

class FreeSpace : public ReceiveLoop, public ::testing::WithParamInterface<Room> {};

TEST_P(FreeSpace, TooLittleRoomEndsWithCode15AndLeavesNoFile) {
    std::string asked_about;
    // The answer captures locals by reference, so it may be called only while this test is
    // running, as it is inside receive().
    t.disk.free_space_answer = [&](const std::string& name) -> std::optional<uint64_t> {
        asked_about = name;
        return GetParam().free;
    };
    sender.add_file("BIG", ".DAT", pattern_bytes(3000), 1);
    sender.start();
    if (GetParam().fits) {
        EXPECT_EQ(receive(), 0) << t.console();
        EXPECT_EQ(read_whole_file(dir.at("BIG.DAT")), text_of(pattern_bytes(3000)));
    } else {
        EXPECT_EQ(receive(), 1);
        EXPECT_NE(t.console().find("Not enough disk space"), std::string::npos) << t.console();
        EXPECT_EQ(sender.reason, 15);
        EXPECT_TRUE(files_under(dir.path()).empty());
    }
    // Checked in both outcomes: the question must be about the file to be created, under its final
    // name.
    EXPECT_EQ(asked_about, "BIG.DAT");
}

// The limit is exact: 2999 bytes free refuse a 3000-byte file and 3000 accept it. The last value
// does not fit in 32 bits; cut to that width it would become 0 and be refused.
INSTANTIATE_TEST_SUITE_P(Sizes, FreeSpace,
                         ::testing::Values(Room{0, false}, Room{2999, false}, Room{3000, true},
                                           Room{uint64_t{1} << 40, true}));

// A file system that cannot say how much room it has is not refused: a write that fails still
// ends the run.
TEST_F(ReceiveLoop, UnknownFreeSpaceIsNoRefusal) {
    // No answer differs from an answer of 0: the latter is refused with code 15 in the cases
    // above.
    t.disk.free_space_answer = [](const std::string&) -> std::optional<uint64_t> {
        return std::nullopt;
    };
    sender.add_file("BIG", ".DAT", pattern_bytes(3000), 1);
    sender.start();
    EXPECT_EQ(receive(), 0) << t.console();
    EXPECT_EQ(read_whole_file(dir.at("BIG.DAT")), text_of(pattern_bytes(3000)));
}

struct WriteFault {
    const char* what;
    int error;          // errno of the failing write, 0 for a short count
    int expected_code;  // the peer's reason
    friend void PrintTo(const WriteFault& p, std::ostream* os) { *os << p.what; }
};

class DiskWriteFault : public ReceiveLoop, public ::testing::WithParamInterface<WriteFault> {};

// The second chunk's write fails: the run ends at once, the partial file goes, the peer is told.
TEST_P(DiskWriteFault, EndsTheRunAndDeletesThePartialFile) {
    int writes = 0;
    // The first write really reaches the disk, so there is a partial file to delete. The second
    // either fails with the given errno or, for error 0, stores half the bytes and returns that
    // count.
    t.disk.write_answer = [&](int fd, const void* buffer, size_t n) -> ssize_t {
        if (++writes < 2) return ::write(fd, buffer, n);
        if (GetParam().error == 0) return ::write(fd, buffer, n / 2);
        errno = GetParam().error;
        return -1;
    };
    sender.add_file("PART", ".DAT", pattern_bytes(3 * kBlock), 2);
    sender.add_file("NEXT", ".DAT", pattern_bytes(10), 2);
    sender.start();
    EXPECT_EQ(receive(), 1);
    const std::string console = t.console();
    EXPECT_NE(console.find("\nError writing file"), std::string::npos) << console;
    EXPECT_EQ(sender.reason, GetParam().expected_code);
    // Exactly two calls show that neither a failed nor a short write is retried, and that nothing
    // is written for NEXT.DAT.
    EXPECT_EQ(writes, 2);
    EXPECT_TRUE(files_under(dir.path()).empty());
}

// Both ways of running out of room, a full disk and a quota, give the same code 15 as the check
// made before the transfer. Other errors and a short count give 28.
INSTANTIATE_TEST_SUITE_P(Errors, DiskWriteFault,
                         ::testing::Values(WriteFault{"disk_full", ENOSPC, 15},
                                           WriteFault{"quota", EDQUOT, 15},
                                           WriteFault{"io_error", EIO, 28},
                                           WriteFault{"short_write", 0, 28}),
                         [](const auto& info) { return std::string(info.param.what); });

// A real failing write, no seam: a file size limit makes the kernel refuse the write (EFBIG).
TEST_F(ReceiveLoop, ARealRefusedWriteEndsWithCode28) {
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // an error that the loop can handle.
    auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 1500 lies beyond the first 1024-byte block but short of the 3072-byte file, so writing
    // starts well and cannot finish. Lowering just the soft limit lets it be raised again
    // afterwards.
    small.rlim_cur = 1500;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    sender.add_file("PART", ".DAT", pattern_bytes(3 * kBlock), 1);
    sender.start();
    // The status is kept and checked later, so that the limit and the handler, which apply to the
    // whole process, are restored before any check and cannot affect later tests.
    const auto status = receive();

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sender.reason, 28);
    EXPECT_TRUE(files_under(dir.path()).empty());
}

struct HostileHeader {
    const char* what;
    uint8_t name_length;
    std::string name_field;
    friend void PrintTo(const HostileHeader& h, std::ostream* os) { *os << h.what; }
};

class HostileReceive : public ReceiveLoop, public ::testing::WithParamInterface<HostileHeader> {};

// Received into a directory below the scratch one: nothing appears anywhere in the scratch tree.
TEST_P(HostileReceive, CreatesNothingAnywhere) {
    // Two levels deep, so that "../X" would land in "in", still inside the tree that the final
    // listing covers.
    dir.make_dir("in/deep");
    ChangeDirectory deeper(dir.at("in/deep"));
    const auto& p = GetParam();
    sender.add_raw(test::raw_header(p.name_length, 0, p.name_field, "", 5, 1), pattern_bytes(5));
    sender.start();
    EXPECT_EQ(receive(), 1);
    EXPECT_NE(t.console().find("Error creating file"), std::string::npos) << t.console();
    EXPECT_EQ(sender.reason, 14);
    // The name must be refused before the sender sees a go, not after data has begun to flow.
    EXPECT_EQ(sender.go_seen, 0);
    EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"in", "in/deep"}));
}

// For "/TMP" the listing proves little, since that path lies outside the scratch tree; there the
// message and code 14 carry the test. The last name has nine letters, one more than a DOS name
// allows.
INSTANTIATE_TEST_SUITE_P(Names, HostileReceive,
                         ::testing::Values(HostileHeader{"parent", 4, "../X"},
                                           HostileHeader{"parent_backslash", 4, "..\\X"},
                                           HostileHeader{"absolute", 4, "/TMP"},
                                           HostileHeader{"drive", 3, "C:X"},
                                           HostileHeader{"dotdot", 2, ".."},
                                           HostileHeader{"too_long", 9, "ABCDEFGHI"}),
                         [](const auto& info) { return std::string(info.param.what); });

// A file that cannot be received is named on the line after the fixed text, with the system's
// reason, and the log keeps its line; nothing is created.
struct RefusedFile {
    const char* what;
    std::function<void(const ScratchDir&)> prepare;
    std::vector<std::string> targets;
    std::string name_field;  // the sender's name, with the extension .TXT
    const char* console;     // the fixed text and its cause line
    const char* log;
    int reason;
    friend void PrintTo(const RefusedFile& p, std::ostream* os) { *os << p.what; }
};

class RefusedReceive : public ReceiveLoop, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedReceive, TheCauseLineNamesThePathAndTheReason) {
    const RefusedFile& c = GetParam();
    c.prepare(dir);
    const auto before = files_under(dir.path());
    const std::string log_path = dir.at("transfer.log");
    t.ctx.settings.log_state = LogState::named;
    t.ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
    ASSERT_TRUE(t.ctx.settings.log.is_open());
    targets(c.targets);
    const auto length = static_cast<uint8_t>(c.name_field.size());
    sender.add_raw(test::raw_header(length, 4, c.name_field, ".TXT", 10, 1), pattern_bytes(10));
    sender.start();
    EXPECT_EQ(receive(), 1);
    const std::string console = t.console();
    EXPECT_NE(console.find(c.console), std::string::npos) << console;
    EXPECT_EQ(read_whole_file(log_path), c.log);
    EXPECT_EQ(sender.reason, c.reason);
    auto after = files_under(dir.path());
    after.erase(std::remove(after.begin(), after.end(), "transfer.log"), after.end());
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedReceive,
    ::testing::Values(
        RefusedFile{"existing_file",
                    [](const ScratchDir& d) { d.write("NOTES.TXT", "precious"); },
                    {},
                    "NOTES",
                    "File already exist        \nNOTES.TXT: File exists\n",
                    "\nFile already exist  NOTES.TXT",
                    13},
        RefusedFile{"existing_directory_in_target",
                    [](const ScratchDir& d) { d.make_dir("in/NOTES.TXT"); },
                    {"in\\"},
                    "NOTES",
                    "File already exist        \nIN\\NOTES.TXT: File exists\n",
                    "\nFile already exist  IN\\NOTES.TXT",
                    13},
        RefusedFile{"missing_directory",
                    [](const ScratchDir&) {},
                    {"NOWHERE\\"},
                    "NOTES",
                    "Error creating file       \nNOWHERE\\NOTES.TXT: No such file or directory\n",
                    "\nError creating file  NOWHERE\\NOTES.TXT",
                    14},
        RefusedFile{"a_file_where_the_directory_should_be",
                    [](const ScratchDir& d) { d.write("PLAIN", "a file"); },
                    {"PLAIN\\"},
                    "NOTES",
                    "Error creating file       \nPLAIN\\NOTES.TXT: Not a directory\n",
                    "\nError creating file  PLAIN\\NOTES.TXT",
                    14},
        RefusedFile{"unmapped_drive",
                    [](const ScratchDir&) {},
                    {"Q:\\OUT.DAT"},
                    "NOTES",
                    "Error creating file       \nQ:\\OUT.DAT: No such file or directory\n",
                    "\nError creating file  Q:\\OUT.DAT",
                    14},
        RefusedFile{"name_no_file_can_have",
                    [](const ScratchDir&) {},
                    {},
                    "../X",
                    "Error creating file       \nthe name in the sender's header is not a plain "
                    "file name\n",
                    "\nError creating file  ",
                    14}),
    [](const auto& info) { return std::string(info.param.what); });

// With no file added, the batch ends at once, and that counts as success with status 0.
TEST_F(ReceiveLoop, AnEmptyBatchCreatesNothing) {
    sender.start();
    EXPECT_EQ(receive(), 0);
    EXPECT_NE(t.console().find("N Normal End"), std::string::npos);
    EXPECT_TRUE(files_under(dir.path()).empty());
}

// The sender's BATCH_END hands the batch back as it ended, the received file complete and
// closed; the ending (the result text, the port's close) is the caller's.
TEST_F(ReceiveLoop, ReturnsTheReceivedBatchOnceTheSenderEndsIt) {
    const std::vector<uint8_t> data = pattern_bytes(2500, 2);
    sender.add_file("DATA", ".BIN", data, 1);
    sender.start();
    std::optional<RunOutcome> outcome;
    EXPECT_EQ(t.run([&](RunContext& ctx) { outcome = receive_loop(ctx); }), std::nullopt)
        << t.console();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 0);
    EXPECT_EQ(outcome->ended_by, EndedBy::batch_received);
    EXPECT_TRUE(sender.batch_end_answered);
    EXPECT_TRUE(t.line.is_open);
    EXPECT_FALSE(t.ctx.batch.file.is_open());
    EXPECT_EQ(read_whole_file(dir.at("DATA.BIN")), text_of(data));
    EXPECT_TRUE(t.console().ends_with("Waiting for header  ")) << t.console();
}

TEST_F(ReceiveLoop, EachFileGetsOneLogRecordUnderItsCreatedName) {
    const std::string log_path = dir.at("transfer.log");
    t.ctx.settings.log_state = LogState::named;
    t.ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
    ASSERT_TRUE(t.ctx.settings.log.is_open());
    targets({"A.ZIP"});
    sender.add_file("X", ".1", pattern_bytes(5), 2);
    sender.add_file("Y", ".2", pattern_bytes(0), 2);
    sender.start();
    ASSERT_EQ(receive(), 0) << t.console();
    // Received at once: the line's own time for the bytes, and its rate (none for no bytes).
    EXPECT_EQ(read_whole_file(log_path),
              "\nO      5115200 bps 11520 cps   0 errors     0 1024 A.ZIP 00001 com1 Est=  0.00 "
              "Act=  0.00 Ver=4.18 Read"
              "\nO      0115200 bps    0 cps   0 errors     0 1024 Y.2 00001 com1 Est=  0.00 "
              "Act=  0.00 Ver=4.18 Read");
}

// A DOS name's bytes beyond ASCII are code page 437 characters: the file is stored under them
// in UTF-8, in a target directory or under a target name of the receiver's own (which are local
// names and stay as they are). The console and the log show the name as it came.
struct DosName {
    const char* what;
    std::string name;
    std::string ext;
    std::vector<std::string> targets;
    std::vector<std::string> made_dirs;
    std::string stored;
    std::string shown;  // on the Reading line and in the record
    friend void PrintTo(const DosName& p, std::ostream* os) { *os << p.what; }
};

class ReceiveDosName : public ReceiveLoop, public ::testing::WithParamInterface<DosName> {};

TEST_P(ReceiveDosName, IsStoredUnderItsCharactersInUtf8) {
    const DosName& c = GetParam();
    for (const auto& name : c.made_dirs) dir.make_dir(name);
    targets(c.targets);
    ScratchDir logs;
    const std::string log_path = logs.at("transfer.log");
    t.ctx.settings.log_state = LogState::named;
    t.ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
    sender.add_raw(test::raw_header(static_cast<uint8_t>(c.name.size()),
                                    static_cast<uint8_t>(c.ext.size()), c.name, c.ext, 5, 1),
                   pattern_bytes(5));
    sender.start();
    ASSERT_EQ(receive(), 0) << t.console();
    std::vector<std::string> want = c.made_dirs;
    want.push_back(c.stored);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files_under(dir.path()), want);
    EXPECT_EQ(read_whole_file(dir.at(c.stored)), text_of(pattern_bytes(5)));
    EXPECT_NE(t.console().find("\rReading " + c.shown + " 1 of 1 \n"), std::string::npos)
        << t.console();
    t.ctx.settings.log.close();
    EXPECT_NE(read_whole_file(log_path).find(" 1024 " + c.shown + " 00001 com1 "),
              std::string::npos)
        << read_whole_file(log_path);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReceiveDosName,
    ::testing::Values(
        DosName{"e_acute", "CAF\x90", ".TXT", {}, {}, "CAF\u00C9.TXT", "CAF\\x90.TXT"},
        DosName{"umlaut_and_cent",
                "\x9A"
                "BER",
                ".\x9B",
                {},
                {},
                "\u00DCBER.\u00A2",
                "\\x9ABER.\\x9B"},
        DosName{"sharp_s_and_no_break_space", "\xE1\xFF", "", {}, {}, "\u00DF\u00A0", "\xE1\xFF"},
        DosName{"plain_ascii", "PLAIN", ".TXT", {}, {}, "PLAIN.TXT", "PLAIN.TXT"},
        DosName{"into_a_utf8_directory",
                "CAF\x90",
                ".TXT",
                {"d\u00E9j\u00E0/"},
                {"d\u00E9j\u00E0"},
                "d\u00E9j\u00E0/CAF\u00C9.TXT",
                "D\xC3\xA9J\xC3\xA0/CAF\\x90.TXT"},
        DosName{"utf8_name_dos_extension",
                "CAF\x90",
                ".\x82",
                {"r\u00E9sum\u00E9"},
                {},
                "R\u00E9SUM\u00E9.\u00E9",
                "R\xC3\xA9SUM\xC3\xA9.\\x82"}),
    [](const auto& info) { return std::string(info.param.what); });

// A peer's name may hold bytes that are C1 controls elsewhere (0x9B is CSI, which starts a
// terminal's escape sequence): the file is stored under their DOS characters (0x9B is a cent
// sign), and the console and the log show the bytes that came, escaped.
class PeerNameShown : public ReceiveLoop {
  protected:
    void SetUp() override {
        ReceiveLoop::SetUp();
        t.ctx.settings.log_state = LogState::named;
        t.ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
        ASSERT_TRUE(t.ctx.settings.log.is_open());
    }
    std::string log() { return read_whole_file(log_path); }
    static bool raw_control(const std::string& text) {
        return std::any_of(text.begin(), text.end(), [](char c) {
            const auto b = static_cast<uint8_t>(c);
            return b >= 0x80 && b <= 0x9F;
        });
    }
    const std::string name =
        "A\x9b"
        "2J";
    const std::string ext = ".\x9bX";
    const std::string shown = "A\\x9B2J.\\x9BX";
    const std::string stored = "A\u00A22J.\u00A2X";
    std::string log_path = dir.at("transfer.log");
};

TEST_F(PeerNameShown, OnTheReadingLineAndInTheRecord) {
    sender.add_raw(test::raw_header(4, 3, name, ext, 5, 1), pattern_bytes(5));
    sender.start();
    ASSERT_EQ(receive(), 0) << t.console();
    EXPECT_EQ(read_whole_file(dir.at(stored)), text_of(pattern_bytes(5)));
    EXPECT_NE(t.console().find("\rReading " + shown + " 1 of 1 \n"), std::string::npos)
        << t.console();
    EXPECT_FALSE(raw_control(t.console())) << t.console();
    EXPECT_NE(log().find(" 1024 " + shown + " 00001 com1 "), std::string::npos) << log();
    EXPECT_FALSE(raw_control(log())) << log();
}

TEST_F(PeerNameShown, InTheLogTextOfAnExistingName) {
    dir.write(stored, "precious");
    sender.add_raw(test::raw_header(4, 3, name, ext, 5, 1), pattern_bytes(5));
    sender.start();
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(sender.reason, 13);
    EXPECT_EQ(read_whole_file(dir.at(stored)), "precious");
    EXPECT_NE(log().find("\nFile already exist  " + shown), std::string::npos) << log();
    EXPECT_FALSE(raw_control(log())) << log();
    EXPECT_FALSE(raw_control(t.console())) << t.console();
}

// Until a header names the file in hand, the log text of an ending shows the target this run
// was given for it, upper-cased: never the file received before it.
struct HeaderStall {
    const char* what;
    std::vector<std::string> targets;
    int files_before;  // received whole before the header that stops halfway
    const char* shown;
    friend void PrintTo(const HeaderStall& p, std::ostream* os) { *os << p.what; }
};

class ShownBeforeTheHeader : public ReceiveLoop,
                             public ::testing::WithParamInterface<HeaderStall> {};

TEST_P(ShownBeforeTheHeader, IsTheTargetForThatFile) {
    const HeaderStall& c = GetParam();
    dir.make_dir("in");
    const std::string log_path = dir.at("transfer.log");
    t.ctx.settings.log_state = LogState::named;
    t.ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
    ASSERT_TRUE(t.ctx.settings.log.is_open());
    targets(c.targets);
    for (int i = 0; i < c.files_before; ++i)
        sender.add_file("F" + std::to_string(i), ".DAT", pattern_bytes(3), 3);
    sender.add_file("LAST", ".DAT", pattern_bytes(3), 3).header_sent = 10;
    sender.start();
    ASSERT_EQ(receive(), 1) << t.console();
    const std::string log = read_whole_file(log_path);
    EXPECT_TRUE(log.ends_with(std::string("\nTimed out   ") + c.shown)) << log;
}

INSTANTIATE_TEST_SUITE_P(Targets, ShownBeforeTheHeader,
                         ::testing::Values(HeaderStall{"no_target_first_file", {}, 0, ""},
                                           HeaderStall{"no_target_after_a_file", {}, 1, ""},
                                           HeaderStall{"directory", {"in\\"}, 1, "IN\\"},
                                           HeaderStall{"first_name", {"a.zip", "b"}, 0, "A.ZIP"},
                                           HeaderStall{"second_name", {"a.zip", "b"}, 1, "B"},
                                           HeaderStall{"past_the_names", {"a.zip"}, 1, ""}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace orva
