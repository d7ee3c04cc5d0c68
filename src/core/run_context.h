#pragma once
// The run's records, all in one context that main owns and passes by reference.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/link.h"
#include "core/log_file.h"
#include "core/open_file.h"
#include "core/receive_mode.h"
#include "core/version.h"
#include "platform/disk.h"
#include "platform/keyboard.h"
#include "platform/line_device.h"
#include "platform/open_line_device.h"
#include "platform/tick_clock.h"

namespace orva {

// The port layer's record; the run only holds it.
struct SerialPort;

constexpr uint16_t kDefaultBlockSize = 15000;
constexpr int kMaxFiles = 50;

// The first letter of the action argument: S sends, R reads (receives), anything else
// transfers nothing and ends normally.
enum class Action { other, send, receive };

struct RunSettings {
    char port_digit = 0;      // first character of the first argument, as typed
    int16_t port_index = 0;   // 0..3 for COM1..COM4, set by port setup
    bool slow = false;        // the option S was given
    char block_letter = 'F';  // the character after the last option B, upper-cased
    uint16_t block_size = kDefaultBlockSize;
    Action action = Action::other;
    LogState log_state = LogState::not_named;
    std::string log_name;  // OLOG's value, upper-cased
    LogFile log;
    std::string log_open_error;  // why the log could not be opened: the path and the system's text
    std::string list_name;       // the @list file's name

    // Whether records and log texts are written: the log is named and open.
    bool logging() const { return log_in_use(log_state, log); }
};

struct FileList {
    std::array<std::string, kMaxFiles> entries;
    int entry_count = 0;

    // Entry i, or an empty text for any index outside the table or past the last entry.
    const std::string& entry(int i) const;
};

// How the receiver names the files of a batch.
enum class NamingMode {
    sender_names,  // every file keeps the sender's name (in the target directory, if any)
    list_names,    // file n is stored under the n-th name given on the command line
};

struct BatchState {
    int file_number = 1;
    // Receiving side: the file count the sender's last header gave.
    int files_announced = 0;
    // The file in hand as this machine names it. Sending: the listed name with its letters
    // upper-cased, which is opened and shown (a name refused before the batch keeps its listed
    // spelling). Receiving: the path the file is created under, empty until a header names it.
    std::string local_path;
    // Receiving side: the name this run was given for the file in hand, upper-cased: what the
    // header's name and extension complete. The console and the log show it until a header comes.
    std::string target;
    // Receiving side: local_path with the sender's part as the header spelled it, in the DOS
    // code page, which the console and the log show; empty until a header names the file.
    std::string wire_name;
    NamingMode naming_mode = NamingMode::sender_names;
    uint32_t current_size = 0;
    float estimate = 0.0f;       // minutes
    OpenFile file;               // the file being sent or received
    std::string ring_size_text;  // "%6u" of the big ring
    uint64_t free_bytes = 0;     // 64-bit: today's disks overflow the 32-bit product
    // Where a file being received lives until it is whole: the temporary file, which the
    // ending deletes after a failure. Empty once the file has its own name.
    std::string partial_path;
    // What is still queued for the line ends a file that was reported sent: an abort lets it
    // go out instead of discarding it, so that the peer keeps the file as the log says.
    bool output_ends_whole_file = false;

    // The name the console and the log give the file in hand: the header's spelling once one
    // has come, the target before that, and the sender's own file otherwise.
    const std::string& shown_name() const {
        if (!wire_name.empty()) return wire_name;
        if (!target.empty()) return target;
        return local_path;
    }
};

struct NameParts {
    std::string drive_part;  // "C:" or empty
    std::string dir_part;    // up to and including the last separator, or empty
    std::string name_part;   // at most 8 characters
    std::string ext_part;    // the dot and at most 3 characters, or empty
};

// Which parts a split name has, and the lengths of its name and extension.
struct NameFlags {
    bool has_drive = false;
    bool has_directory = false;
    bool has_name = false;
    bool has_extension = false;
    uint8_t name_length = 0;
    uint8_t ext_length = 0;  // with its dot
};

struct PortSetup {
    bool port_is_open = false;
    ReceiveMode receive_mode = ReceiveMode::slow;
    uint32_t rate_div10 = 0;  // 32-bit: 921600 bit/s does not fit 16 bits
    bool break_done = false;
    bool break_received =
        false;  // a break came from the peer: the run is a failure, whatever reason follows
};

struct RunContext {
    RunContext() = default;
    // The reporter and the disk refer to the context's own members.
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    RunSettings settings;
    FileList files;
    BatchState batch;
    NameParts name_parts;
    NameFlags name_flags;
    PortSetup port_setup;
    TransmitHold hold;
    // Allocated by port setup. Shared only so that these records need not see the port layer's
    // type; the run is its one owner.
    std::shared_ptr<SerialPort> port;
    // Receiving side: when the current header was accepted (TickClock::precise_seconds).
    double start_time = 0;
    std::array<uint8_t, kDefaultBlockSize> data_buffer{};
    // Why the run is ending, where the fixed text alone would mislead ("No such file or
    // directory" behind "File not found"); the ending shows it on a line after the text.
    std::string end_cause;

    // What the run reads from and talks to. main fills these with the real ones; tests with fakes.
    std::vector<std::string> args;         // the arguments after the program name
    std::vector<std::string> environment;  // "NAME=value" strings, in order
    Console console;
    // Where every layer below the run reports: this console and the log in `settings`.
    RunReporter report{console, settings.log, settings.log_state};
    Keyboard* keyboard = nullptr;
    TickClock* clock = nullptr;
    DeviceOpener open_device = open_line_device;
    // The disk as the receiver sees it: the real one unless a test puts another in its place.
    DosDisk real_disk{environment};
    Disk* disk = &real_disk;

    // Looks a variable up by its exact name; empty when absent.
    std::string getenv(const std::string& name) const;
};

}  // namespace orva
