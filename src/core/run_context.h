#pragma once
// The run's records, all in one context that main owns and passes by reference.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/line_device.h"
#include "platform/tick_clock.h"

namespace orva {

// The port layer's record; the run only holds it.
struct SerialPort;

constexpr const char* kVersionText = "4.18";
constexpr uint16_t kDefaultBlockSize = 15000;
constexpr int kMaxFiles = 50;

struct RunSettings {
    char port_digit = 0;      // first character of the first argument, as typed
    int16_t port_index = 0;   // 0..3 for COM1..COM4, set by port setup
    char slow_flag = '0';     // '1' when the option S was given
    char block_letter = 'F';  // the character after the last option B, upper-cased
    uint16_t block_size = kDefaultBlockSize;
    char action = 0;        // 'S' send, 'R' read; anything else transfers nothing
    uint8_t log_state = 0;  // 0 no log named, 1 named (open once opened), 2 failed to open
    std::string log_name;   // OLOG's value, upper-cased
    std::FILE* log_file = nullptr;
    std::string list_name;  // the @list file's name
};

struct FileList {
    std::array<std::string, kMaxFiles> entries;
    int8_t entry_count = 0;

    // Entry i, or an empty text for any index outside the table or past the last entry.
    const std::string& entry(int i) const;
};

struct BatchState {
    int8_t file_number = 1;
    std::string current_name;
    std::string target_name;
    uint16_t naming_mode = 0;  // 0 every file keeps the sender's name, 1 file n takes entry n-1
    uint32_t current_size = 0;
    float estimate = 0.0f;  // minutes
    int file_handle = -1;   // POSIX descriptor of the open file
    bool file_is_open = false;
    std::string ring_size_text;  // "%6u" of the big ring
    uint64_t free_bytes = 0;     // 64-bit: today's disks overflow the 32-bit product
};

struct NameParts {
    std::string drive_part;     // "C:" or empty
    std::string dir_part;       // up to and including the last separator, or empty
    std::string name_part;      // at most 8 characters
    std::string ext_part;       // the dot and at most 3 characters, or empty
    uint16_t drive_number = 0;  // 1 = A ... 26 = Z, 0 = current drive
    uint16_t split_flags = 0;   // kSplit* bits
};

constexpr uint16_t kSplitExtension = 2;
constexpr uint16_t kSplitName = 4;
constexpr uint16_t kSplitDirectory = 8;
constexpr uint16_t kSplitDrive = 16;

// Six positions: drive, directory, name, extension present ('0'/'1'); name length and extension
// length as raw byte values.
struct NameFlags {
    std::array<char, 7> pos{'0', '0', '0', '0', '0', '0', '\0'};
};

struct PortSetup {
    bool port_is_open = false;
    uint8_t receive_mode = 0;  // 1, 2 plain receive loop; 0 slow (RTS-toggling) loop
    uint32_t rate_div10 = 0;   // 32-bit: 921600 bit/s does not fit 16 bits
    bool break_done = false;
    bool break_received =
        false;  // a break came from the peer: the run is a failure, whatever reason follows
};

struct RunContext {
    RunSettings settings;
    FileList files;
    BatchState batch;
    NameParts name_parts;
    NameFlags name_flags;
    PortSetup port_setup;
    // Allocated by port setup. Shared only so that these records need not see the port layer's
    // type; the run is its one owner.
    std::shared_ptr<SerialPort> port;
    int64_t start_time = 0;            // receiving side: when the current header was accepted
    std::array<uint8_t, kDefaultBlockSize> data_buffer{};
    bool ending = false;  // exit_with_code has begun; a call from inside it hands its code back

    // What the run reads from and talks to. main fills these with the real ones; tests with fakes.
    std::vector<std::string> args;         // the arguments after the program name
    std::vector<std::string> environment;  // "NAME=value" strings, in order
    std::FILE* console = stdout;
    Keyboard* keyboard = nullptr;
    TickClock* clock = nullptr;
    DeviceOpener open_device = open_line_device;
    // The disk as the receiver sees it; empty means the real one (DosFiles::free_space,
    // dos_write). Tests set them to stand in for a full or failing disk.
    std::function<std::optional<uint64_t>(const std::string& dos_name)> free_space;
    std::function<ssize_t(int fd, const void* buffer, size_t n)> write_file;

    // Looks a variable up by its exact name; empty when absent.
    std::string getenv(const std::string& name) const;
};

}  // namespace orva
