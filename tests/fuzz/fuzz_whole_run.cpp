// The whole run, both actions, on the fake line. The input becomes a scenario: the action and
// its options, a few files to send (or a receiving directory with files already in it), a far
// end that plays the protocol or keeps quiet, and a timeline of line events at virtual ticks
// (bytes, headers, breaks, bytes with parity, framing or overrun errors, CTS and DCD changes,
// keys, a hang-up). run_orva runs it in a scratch directory. Checks:
//   - the run ends within a bound of virtual ticks taken from the program's time-outs, and soon
//     after a hang-up; the sender's wait for the answer to BATCH_END is the one wait without a
//     bound, so a sender still in it a minute after the script's end is hung up on;
//   - virtual time never stands still: the program does not poll the line without waiting;
//   - nothing outside the receiving directory changes but the log, and the log is only appended
//     to; the files sent are unchanged; files already in the receiving directory are unchanged;
//   - a failed run leaves no partial file: every received file left is one whose completion
//     line was shown, of that size;
//   - with a far end that plays fair and no faults, the run ends normally and every file arrives
//     identical; with no bytes injected, every received file left is one the peer sent.
// ORVA_FUZZ_VERBOSE=1 shows each run's scenario, console and result on stderr (for a replay).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_context.h"
#include "fuzz_input.h"
#include "line/serial_port.h"
#include "platform/key_sequence.h"
#include "protocol/wire.h"
#include "run/batch_driver.h"
#include "support/fake_line.h"
#include "support/scripted_keyboard.h"
#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"
#include "support/virtual_clock.h"

namespace fs = std::filesystem;
using orva::fuzz::FuzzInput;
using orva::test::FakeLine;
using orva::test::ScriptedKeyboard;
using orva::test::ScriptedReceiver;
using orva::test::ScriptedSender;
using orva::test::VirtualClock;

namespace {

// --- The bound, from the program's waits (a try of n tenths of a second is n * 9 / 5 ticks).
constexpr uint64_t kStall = 1092;  // any wait that watches progress gives up after a still minute
// Sending a file: 38 SYNC tries of 3 s, the header out, 14 verdict tries of 4 s; five attempts;
// then the waits for ring space and for the drain.
constexpr uint64_t kSendAttempt = 38 * 54 + kStall + 14 * 72;
constexpr uint64_t kSendFile = 5 * kSendAttempt + 2 * kStall;
// Receiving a file: 37 SYNC tries of 1.5 s and the header bytes; 11 bad headers and the good
// one; the data; the pause after BATCH_END.
constexpr uint64_t kReceiveAttempt = 37 * 27 + kStall;
constexpr uint64_t kReceiveFile = 12 * kReceiveAttempt + kStall + 36;
constexpr uint64_t kPerFile = std::max(kSendFile, kReceiveFile);
// The ending: the peer's reason asked for and awaited (0.2 s and 4 s, and the quiet line after
// a byte that came in them); our break: the pause, CTS, 21 tries of a second for the request
// (each with its quiet ticks), the reason out (no longer than the asking side waits for it).
constexpr uint64_t kEnding = 3 + 72 + 9 + 18 + 1 + kStall + 21 * (18 + 2) + 72;
// A line that is gone ends every wait at once; only a full receive ring on a flow-controlled
// line leaves the hang-up unread behind the bytes before it. A sender held by CTS reads nothing
// while it waits for ring space or the drain, so that wait runs to its still minute; the ending
// then empties the ring, but the bytes still queued fill it again. The break's CTS wait counts
// its minute from the last byte that moved, so it adds none: the minute, the pause before the
// break, and slack.
constexpr uint64_t kAfterHangUp = kStall + 18 + 64;

// Reads of the line between two ticks. Every pass of a wait that brings no news blocks until the
// next tick; passes with news are bounded by what the script and the peer deliver (a few
// thousand at one byte a write). Far more means the program polls without ever waiting.
constexpr uint64_t kReadsWithoutTick = 1'000'000;

constexpr size_t kMaxFileSize = 2600;  // a few blocks of 1 KiB, well inside the smallest rings

// --- The scratch tree, made once and emptied for each run.
fs::path scratch_root;

void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(scratch_root, ignored);
}

struct Scratch {
    fs::path root;
    fs::path home =
        fs::current_path();  // given back after each run: libFuzzer's paths are relative
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orva-fuzz-run-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        root = scratch_root = pattern;
        std::atexit(remove_scratch);
    }
};

bool verbose() {
    static const bool on = [] {
        const char* v = std::getenv("ORVA_FUZZ_VERBOSE");
        return v && *v && *v != '0';
    }();
    return on;
}

// --- The scenario.
enum class EventKind { bytes, data, header, brk, error_byte, cts, dcd, key, hang_up, count };

struct Event {
    uint64_t tick;
    EventKind kind;
    std::vector<uint8_t> bytes;
    orva::LineConditions bits = orva::LineConditions::none;
    bool on = false;
    int key = 0;
};

struct SourceFile {
    std::string disk_name;
    std::vector<uint8_t> content;
};

struct Scenario {
    bool send = true;
    std::vector<std::string> args;
    bool log = false;
    std::string log_before;
    // The line.
    bool cts = true, dcd = true, fifo = false, flow_controlled = false;
    size_t accept_limit = SIZE_MAX;
    // Sending: the files in the source directory, and for each argument which of them it names.
    std::vector<SourceFile> sources;
    std::vector<size_t> named;  // indices into sources, in the order the arguments name them
    bool all_named_exist = true;
    // Receiving: files already in the receiving directory.
    std::vector<std::string> decoys;
    // The far end.
    bool peer = false;
    // ... receiving from it (the far end sends).
    struct PeerFile {
        orva::HeaderBytes header;
        std::vector<uint8_t> data;
        std::vector<orva::HeaderBytes> bad;
        std::optional<size_t> sent;
        bool sane = true;
    };
    std::vector<PeerFile> peer_files;
    uint64_t peer_start = 0;
    // ... sending to it (the far end receives).
    bool answer_sync = true, answer_batch_end = true, asks_reason = true;
    std::vector<int> verdicts;
    std::vector<std::vector<uint8_t>> sync_replies;
    int reason = ScriptedReceiver::kSilent;
    // The timeline, sorted by tick; a hang-up is always the last event.
    std::vector<Event> events;
    uint64_t last_tick = 0;
    bool target_names = false;  // the receiver was given names to store under
};

const char* const kSourceNames[] = {"f0.txt", "F1.DAT", "g2", "h3.bin"};
struct SaneName {
    const char* name;
    const char* ext;
};
const SaneName kSaneNames[] = {
    {"A", ".TXT"}, {"B", ".DAT"}, {"LONGNAME", ".BIN"}, {"C", ""}, {"X1", ".Z"}};
const char* const kDecoys[] = {"A.TXT", "b.dat", "OUT1.TXT", "c"};
const char* const kTargetNames[] = {"OUT1.TXT", "SUB\\OUT2", "D:\\OUT3.DAT", "sub\\a.txt"};
const uint8_t kControls[] = {orva::SYNC, orva::BATCH_END, orva::GO, orva::HEADER_BAD,
                             orva::REASON_REQUEST};
const int kKeys[] = {orva::kEscKey, 'x', orva::kSequenceKey, orva::kEscKey};

std::vector<uint8_t> patterned(FuzzInput& in, size_t size) {
    auto pattern = in.bytes(1 + in.below(8));
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = pattern.empty() ? static_cast<uint8_t>(i) : pattern[i % pattern.size()];
    return out;
}

std::string fuzz_field(FuzzInput& in, size_t n) {
    static const char kAlphabet[] = "A.\\/:\0\1b ~Z";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kAlphabet[in.below(sizeof kAlphabet - 1)];
    return s;
}

void decode_options(FuzzInput& in, Scenario& s) {
    s.send = in.flag();
    std::string port(1, static_cast<char>('1' + in.below(4)));
    if (in.flag()) port += in.flag() ? "S" : "s";
    switch (in.below(4)) {
        case 1:
            port += "B1";
            break;
        case 2:
            port += "b2";
            break;
        case 3:
            port += "BE";
            break;
        default:
            break;
    }
    const char* actions_send[] = {"S", "s", "Send"};
    const char* actions_receive[] = {"R", "r", "Read"};
    s.args = {port, (s.send ? actions_send : actions_receive)[in.below(3)]};

    const uint8_t lines = in.byte();
    s.cts = (lines & 3) != 0;
    s.dcd = (lines & 12) != 0;
    s.fifo = lines & 16;
    s.flow_controlled = lines & 32;
    const size_t limits[] = {SIZE_MAX, 1, 7, 64};
    s.accept_limit = limits[(lines >> 6) & 3];

    const size_t log = in.below(3);
    s.log = log != 0;
    if (log == 2) s.log_before = "an earlier line\n";
}

void decode_sending(FuzzInput& in, Scenario& s) {
    const size_t count = in.below(5);
    for (size_t i = 0; i < count; ++i) s.sources.push_back({kSourceNames[i], {}});
    for (auto& source : s.sources) source.content = patterned(in, in.below(kMaxFileSize + 1));
    const size_t arguments = in.below(5);
    for (size_t i = 0; i < arguments; ++i) {
        const size_t pick = in.below(8);
        if (pick < 4 && pick < s.sources.size()) {
            std::string name = s.sources[pick].disk_name;
            if (in.flag())
                for (char& c : name) c = static_cast<char>(std::toupper(c));
            if (in.flag()) name = "D:\\" + name;
            s.args.push_back(name);
            s.named.push_back(pick);
        } else if (pick == 4 || pick == 5) {
            s.args.push_back(pick == 4 ? "*.*" : "D:\\*.*");
            // Sorted by the program; the checks compare as sets.
            if (s.sources.empty()) s.all_named_exist = false;
            for (size_t k = 0; k < s.sources.size(); ++k) s.named.push_back(k);
        } else {
            s.args.push_back("MISSING.TXT");
            s.all_named_exist = false;
        }
    }

    s.peer = in.flag();
    if (!s.peer) return;
    s.answer_sync = in.below(8) != 0;
    s.answer_batch_end = in.below(8) != 0;
    s.asks_reason = in.flag();
    const int verdicts[] = {orva::GO, orva::HEADER_BAD, ScriptedReceiver::kSilent};
    const size_t verdict_count = in.below(4);
    for (size_t i = 0; i < verdict_count; ++i) s.verdicts.push_back(verdicts[in.below(3)]);
    const size_t replies = in.below(4) == 0 ? in.below(3) : 0;
    for (size_t i = 0; i < replies; ++i) {
        auto raw = in.bytes(in.below(3));
        std::vector<uint8_t> reply(raw.begin(), raw.end());
        if (in.flag()) reply.push_back(orva::SYNC);
        s.sync_replies.push_back(reply);
    }
    if (in.flag()) s.reason = in.byte();
}

void decode_receiving(FuzzInput& in, Scenario& s) {
    switch (in.below(4)) {
        case 1:
            s.args.push_back("SUB\\");
            break;
        case 2:
            s.args.push_back("D:\\");
            break;
        case 3: {
            const size_t names = 1 + in.below(3);
            for (size_t i = 0; i < names; ++i) s.args.push_back(kTargetNames[in.below(4)]);
            s.target_names = true;
            break;
        }
        default:
            break;
    }
    const size_t decoys = in.below(4) == 0 ? 1 + in.below(2) : 0;
    for (size_t i = 0; i < decoys; ++i) s.decoys.push_back(kDecoys[in.below(4)]);

    s.peer = in.flag();
    if (!s.peer) return;
    s.peer_start = in.below(64);
    const size_t files = in.below(5);
    for (size_t i = 0; i < files; ++i) {
        Scenario::PeerFile file;
        file.data = patterned(in, in.below(kMaxFileSize + 1));
        const auto size = static_cast<uint32_t>(file.data.size());
        const auto count = static_cast<uint8_t>(in.below(8) == 0 ? in.byte() : files);
        if (in.below(4) != 0) {
            const SaneName& name = kSaneNames[in.below(std::size(kSaneNames))];
            file.header = orva::test::header_for(name.name, name.ext, size, count);
        } else {
            // Names that no sender would send, with a correct CRC.
            const auto name_length = static_cast<uint8_t>(in.below(10));
            const auto ext_length = static_cast<uint8_t>(in.below(6));
            const std::string name = fuzz_field(in, 9);
            const std::string ext = fuzz_field(in, 6);
            file.header = orva::test::raw_header(name_length, ext_length, name, ext, size, count);
            file.sane = false;
        }
        const size_t bad = in.below(4) == 0 ? 1 + in.below(2) : 0;
        for (size_t k = 0; k < bad; ++k) {
            orva::HeaderBytes broken = file.header;
            broken[in.below(orva::kHeaderSize)] ^= static_cast<uint8_t>(1 + in.below(255));
            file.bad.push_back(broken);
        }
        if (in.below(8) == 0) file.sent = in.below(file.data.size() + 1);
        s.peer_files.push_back(file);
    }
}

void decode_timeline(FuzzInput& in, Scenario& s) {
    const size_t count = in.below(25);
    uint64_t tick = 0;
    for (size_t i = 0; i < count && !in.empty(); ++i) {
        const uint8_t step = in.byte();
        tick += step < 240 ? step : (step - 239) * 200u;
        Event e{tick, static_cast<EventKind>(in.below(static_cast<size_t>(EventKind::count))), {}};
        switch (e.kind) {
            case EventKind::bytes: {
                const size_t n = 1 + in.below(16);
                for (size_t k = 0; k < n; ++k)
                    e.bytes.push_back(in.below(2) ? kControls[in.below(std::size(kControls))]
                                                  : in.byte());
                break;
            }
            case EventKind::data:
                e.bytes = patterned(in, 1 + in.below(kMaxFileSize));
                break;
            case EventKind::header: {
                const SaneName& name = kSaneNames[in.below(std::size(kSaneNames))];
                const auto h = orva::test::header_for(name.name, name.ext,
                                                      static_cast<uint32_t>(in.below(kMaxFileSize)),
                                                      static_cast<uint8_t>(1 + in.below(3)));
                e.bytes.assign(h.begin(), h.end());
                break;
            }
            case EventKind::error_byte: {
                const orva::LineConditions bits[] = {orva::LineConditions::parity,
                                                     orva::LineConditions::framing,
                                                     orva::LineConditions::overrun};
                e.bits = bits[in.below(3)];
                e.bytes = {in.byte()};
                break;
            }
            case EventKind::cts:
            case EventKind::dcd:
                e.on = in.flag();
                break;
            case EventKind::key:
                e.key = kKeys[in.below(std::size(kKeys))];
                break;
            case EventKind::brk:
            case EventKind::hang_up:
            case EventKind::count:
                break;
        }
        s.events.push_back(e);
        if (e.kind == EventKind::hang_up) break;  // nothing comes after it
    }
    // Otherwise the script may end with a hang-up, or in silence.
    if ((s.events.empty() || s.events.back().kind != EventKind::hang_up) && in.flag())
        s.events.push_back({tick + in.below(256), EventKind::hang_up, {}});
    s.last_tick = s.events.empty() ? 0 : s.events.back().tick;
}

// Whether anything but modem changes, keys and the hang-up is on the timeline.
bool injects_bytes(const Scenario& s) {
    return std::any_of(s.events.begin(), s.events.end(), [](const Event& e) {
        return e.kind == EventKind::bytes || e.kind == EventKind::data ||
               e.kind == EventKind::header || e.kind == EventKind::brk ||
               e.kind == EventKind::error_byte;
    });
}

// A fair far end, a healthy line and nothing on the timeline: the run must succeed.
bool fair(const Scenario& s) {
    if (!s.peer || !s.events.empty() || !s.cts || !s.dcd) return false;
    if (s.send) {
        // A file named twice would travel twice under one name: refused before the port opens.
        std::vector<size_t> named = s.named;
        std::sort(named.begin(), named.end());
        if (std::adjacent_find(named.begin(), named.end()) != named.end()) return false;
        return s.all_named_exist && s.answer_sync && s.answer_batch_end && s.verdicts.empty() &&
               s.sync_replies.empty();
    }
    if (s.target_names || !s.decoys.empty()) return false;
    std::vector<std::string> names;
    for (const auto& f : s.peer_files) {
        if (!f.sane || !f.bad.empty() || f.sent) return false;
        names.emplace_back(f.header.begin() + 2, f.header.begin() + 17);
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// --- The tree before and after.
struct Entry {
    bool dir;
    std::string content;
};
using Tree = std::map<std::string, Entry>;

std::string read_file(const fs::path& path) {
    std::string content;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    char buffer[4096];
    size_t n;
    while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
    if (f) std::fclose(f);
    return content;
}

Tree snapshot(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The iterator's paths start with root: cutting it off costs no look-up (relative() reads
        // every component's links).
        const std::string rel = entry.path().string().substr(root.string().size() + 1);
        if (entry.is_directory())
            tree[rel] = {true, {}};
        else
            tree[rel] = {false, read_file(entry.path())};
    }
    return tree;
}

void write_file(const fs::path& path, const void* data, size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (n) FUZZ_CHECK(std::fwrite(data, 1, n, f) == n);
    std::fclose(f);
}

void build_tree(const fs::path& root, const Scenario& s) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry, ignored);
    for (const char* dir : {"src", "target/sub", "outside", "log"})
        fs::create_directories(root / dir);
    write_file(root / "outside" / "KEEP.TXT", "outside", 7);
    for (const auto& source : s.sources)
        write_file(root / "src" / source.disk_name, source.content.data(), source.content.size());
    for (const auto& decoy : s.decoys) write_file(root / "target" / decoy, "decoy", 5);
    if (s.log) write_file(root / "log" / "ORVA.LOG", s.log_before.data(), s.log_before.size());
}

// Console texts as the run wrote them.
std::vector<unsigned long> completed_sizes(const std::string& console, const char* line) {
    std::vector<unsigned long> sizes;
    for (size_t at = console.find(line); at != std::string::npos; at = console.find(line, at + 1))
        sizes.push_back(std::strtoul(console.c_str() + at + std::strlen(line), nullptr, 10));
    return sizes;
}

// The sender's wait for the answer to BATCH_END: it has said "Sending end" and nothing since,
// but for the note about a transmitter held by CTS (once for each hold).
bool in_batch_end_wait(std::string_view console) {
    constexpr std::string_view kEnd = "\nSending end     ";
    constexpr std::string_view kHeld = "\nCTS low: the peer is holding transmission\n";
    while (console.ends_with(kHeld)) console.remove_suffix(kHeld.size());
    return console.ends_with(kEnd);
}

class Console {
  public:
    Console() { stream_ = open_memstream(&buffer_, &size_); }
    ~Console() {
        std::fclose(stream_);
        std::free(buffer_);
    }
    std::FILE* stream() const { return stream_; }
    std::string text() { return std::string(view()); }
    // What has been written so far, without a copy; valid until the next write.
    std::string_view view() {
        std::fflush(stream_);
        return std::string_view(buffer_, size_);
    }

  private:
    std::FILE* stream_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

void describe(const Scenario& s) {
    std::fprintf(stderr, "scenario: %s, args:", s.send ? "send" : "receive");
    for (const auto& a : s.args) std::fprintf(stderr, " [%s]", a.c_str());
    std::fprintf(stderr, "\n  line: cts %d dcd %d fifo %d flow %d accept %zu; log %d; peer %d",
                 s.cts, s.dcd, s.fifo, s.flow_controlled, s.accept_limit, s.log, s.peer);
    std::fprintf(stderr, " (%zu files); fair %d\n  events:", s.peer_files.size(), fair(s));
    static const char* kNames[] = {"bytes", "data", "header", "break",  "error",
                                   "cts",   "dcd",  "key",    "hang-up"};
    for (const auto& e : s.events)
        std::fprintf(stderr, " %llu:%s", static_cast<unsigned long long>(e.tick),
                     kNames[static_cast<int>(e.kind)]);
    std::fprintf(stderr, "\n  receiver: sync %d batch_end %d asks_reason %d reason %d verdicts",
                 s.answer_sync, s.answer_batch_end, s.asks_reason, s.reason);
    for (int v : s.verdicts) std::fprintf(stderr, " %d", v);
    std::fprintf(stderr, "; sync replies");
    for (const auto& r : s.sync_replies) {
        std::fprintf(stderr, " [");
        for (uint8_t b : r) std::fprintf(stderr, " %02x", b);
        std::fprintf(stderr, " ]");
    }
    std::fprintf(stderr, "\n");
}

void one_run(const Scratch& scratch, const Scenario& s) {
    const fs::path& root = scratch.root;
    build_tree(root, s);
    const Tree before = snapshot(root);
    const fs::path here = s.send ? root / "src" : root / "target";
    FUZZ_CHECK(::chdir(here.c_str()) == 0);

    VirtualClock clock;
    ScriptedKeyboard keyboard(&clock);
    FakeLine line(&clock);
    line.modem = orva::ModemLines::dsr | (s.cts ? orva::ModemLines::cts : orva::ModemLines::none) |
                 (s.dcd ? orva::ModemLines::dcd : orva::ModemLines::none);
    line.fifo = s.fifo;
    line.flow_controlled = s.flow_controlled;
    line.accept_limit = s.accept_limit;

    // The far end, before the context that uses the line.
    std::optional<ScriptedSender> sender;
    std::optional<ScriptedReceiver> receiver;
    bool reason_asked = false;
    if (s.peer && !s.send) {
        sender.emplace(line);
        for (const auto& f : s.peer_files) {
            auto& file = sender->add_raw(f.header, f.data);
            file.bad_headers = f.bad;
            file.data_sent = f.sent;
        }
    } else if (s.peer) {
        receiver.emplace(line);
        receiver->answer_sync = s.answer_sync;
        receiver->answer_batch_end = s.answer_batch_end;
        receiver->verdicts.assign(s.verdicts.begin(), s.verdicts.end());
        receiver->sync_replies.assign(s.sync_replies.begin(), s.sync_replies.end());
        receiver->reason = s.reason;
        // Stray bytes before an echo cost the sender a try and one more SYNC, which reaches the
        // far end as the first header byte: like a real receiver, it must refuse that header.
        receiver->refuses_bad_crc = true;
        // A receiver that sees our break asks once for the reason.
        line.on_break = [&](FakeLine& l, bool on) {
            if (on || !s.asks_reason || reason_asked) return;
            reason_asked = true;
            l.deliver({orva::REASON_REQUEST});
        };
    }

    Console console;
    auto ctx = std::make_unique<orva::RunContext>();
    ctx->console.stream = console.stream();
    ctx->keyboard = &keyboard;
    ctx->clock = &clock;
    ctx->open_device = [&line](const std::string& name, std::string& error) {
        return line.open(name, error);
    };
    ctx->args = s.args;
    ctx->environment = {"ORVA_DRIVE_D=" + here.string(), "ORVA_DRIVE_L=" + (root / "log").string()};
    if (s.log) ctx->environment.push_back("OLOG=L:\\ORVA.LOG");

    // The timeline, played as time passes; the bound checked at every tick.
    const uint64_t files = std::max(s.peer_files.size(), s.named.size()) + 1;
    const uint64_t bound = s.last_tick + files * kPerFile + kEnding;
    uint64_t elapsed = 0;
    size_t next = 0;
    std::optional<uint64_t> hung_at;
    bool unbounded_wait_ended = false;
    uint64_t reads_since_tick = 0;
    line.on_read = [&] {
        if (++reads_since_tick <= kReadsWithoutTick) return;
        if (verbose()) describe(s);
        FUZZ_CHECK(!"the program polls the line without waiting: virtual time stands still");
    };
    clock.on_tick = [&](uint32_t) {
        reads_since_tick = 0;
        ++elapsed;
        if (sender && elapsed == s.peer_start + 1) sender->start();
        for (; next < s.events.size() && s.events[next].tick < elapsed; ++next) {
            const Event& e = s.events[next];
            switch (e.kind) {
                case EventKind::bytes:
                case EventKind::data:
                case EventKind::header:
                    line.deliver(e.bytes);
                    break;
                case EventKind::brk:
                    line.deliver_break();
                    break;
                case EventKind::error_byte:
                    line.deliver_error_byte(e.bytes[0], e.bits);
                    break;
                case EventKind::cts:
                    line.set_cts(e.on);
                    break;
                case EventKind::dcd:
                    line.set_dcd(e.on);
                    break;
                case EventKind::key:
                    keyboard.press(e.key);
                    break;
                case EventKind::hang_up:
                    line.hang_up();
                    hung_at = elapsed;
                    break;
                case EventKind::count:
                    break;
            }
        }
        if (s.send && !hung_at && elapsed > s.last_tick + kStall &&
            in_batch_end_wait(console.view())) {
            line.hang_up();
            hung_at = elapsed;
            unbounded_wait_ended = true;
        }
        if (hung_at && elapsed > *hung_at + kAfterHangUp) {
            if (verbose()) {
                describe(s);
                if (ctx->port)
                    std::fprintf(stderr, "--- receive ring free: %u\n",
                                 unsigned{ctx->port->rx_free.load()});
                std::fprintf(stderr, "--- console so far (tick %llu)\n%s\n",
                             static_cast<unsigned long long>(elapsed),
                             std::string(console.view()).c_str());
            }
            FUZZ_CHECK(!"the run went on after the line was gone");
        }
        if (!hung_at && elapsed > bound) {
            if (verbose()) describe(s);
            FUZZ_CHECK(!"no end within the bound of virtual ticks");
        }
    };

    const int status = orva::run_orva(*ctx);
    const bool port_left_open = line.is_open;
    ctx.reset();
    const std::string text = console.text();
    FUZZ_CHECK(::chdir(scratch.home.c_str()) == 0);

    if (verbose()) {
        describe(s);
        std::fprintf(stderr, "--- console\n%s\n--- status %d after %llu ticks%s\n", text.c_str(),
                     status, static_cast<unsigned long long>(elapsed),
                     unbounded_wait_ended ? " (hung up in the wait for BATCH_END's answer)" : "");
    }

    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(!port_left_open);  // the run closes its port, whatever ended it
    FUZZ_CHECK(status != 0 || text.find("Normal End") != std::string::npos);

    // What changed in the tree.
    const Tree after = snapshot(root);
    std::vector<std::string> received;
    for (const auto& [name, entry] : before) {
        auto it = after.find(name);
        FUZZ_CHECK(it != after.end());  // nothing is removed that was there
        FUZZ_CHECK(it->second.dir == entry.dir);
        if (name == "log/ORVA.LOG")
            FUZZ_CHECK(it->second.content.rfind(entry.content, 0) == 0);  // appended to only
        else
            FUZZ_CHECK(it->second.content == entry.content);  // files sent, decoys, the rest
    }
    for (const auto& [name, entry] : after) {
        if (before.count(name)) continue;
        FUZZ_CHECK(!s.send);                        // a sender writes no file
        FUZZ_CHECK(!entry.dir);                     // nor does a receiver make directories
        FUZZ_CHECK(name.rfind("target/", 0) == 0);  // only inside the receiving directory
        received.push_back(entry.content);
    }

    if (!s.send) {
        // Every file left is one whose completion was shown, at that size.
        std::vector<unsigned long> expected = completed_sizes(text, "Completed bytes read ");
        std::vector<unsigned long> got;
        for (const auto& content : received) got.push_back(content.size());
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        FUZZ_CHECK(got == expected);
        if (s.peer && !injects_bytes(s)) {
            for (const auto& content : received) {
                bool sent = std::any_of(s.peer_files.begin(), s.peer_files.end(), [&](auto& f) {
                    return std::string(f.data.begin(), f.data.end()) == content;
                });
                FUZZ_CHECK(sent);
            }
        }
        if (fair(s)) {
            FUZZ_CHECK(status == 0);
            FUZZ_CHECK(received.size() == s.peer_files.size());
        }
    } else if (s.peer && !injects_bytes(s) && status == 0) {
        // Every file named arrived whole.
        std::vector<std::string> expected, got;
        for (size_t i : s.named)
            expected.emplace_back(s.sources[i].content.begin(), s.sources[i].content.end());
        for (const auto& f : receiver->files) got.emplace_back(f.begin(), f.end());
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        FUZZ_CHECK(got == expected);
    }
    if (s.send && fair(s)) FUZZ_CHECK(status == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch scratch;
    FuzzInput in(data, size);
    Scenario s;
    decode_options(in, s);
    if (s.send)
        decode_sending(in, s);
    else
        decode_receiving(in, s);
    decode_timeline(in, s);
    one_run(scratch, s);
    return 0;
}
