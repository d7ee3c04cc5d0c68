#include "run/command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "core/shown_text.h"
#include "line/serial_port.h"
#include "platform/ascii_case.h"
#include "platform/cp437.h"
#include "platform/dos_files.h"
#include "run/names.h"

namespace orva {

namespace {

// DOS editors end a text file with ^Z; what follows it is no text.
constexpr int kDosEndOfText = 0x1A;

bool has_wildcard(const std::string& name) {
    return name.find_first_of("*?") != std::string::npos;
}

void read_options(RunContext& ctx, const std::string& first) {
    RunSettings& settings = ctx.settings;
    settings.port_digit = first.empty() ? '\0' : first[0];
    settings.slow = false;
    settings.block_letter = 'F';
    for (size_t i = 1; i < first.size(); ++i) {
        char option = upper_ascii(first[i]);
        if (option == 'S') {
            settings.slow = true;
        } else if (option == 'B') {
            if (i + 1 >= first.size()) break;
            settings.block_letter = upper_ascii(first[++i]);
        }
    }
}

void find_log_name(RunContext& ctx) {
    for (const auto& item : ctx.environment) {
        std::string text = upper_ascii(item);
        size_t equals = text.find('=');
        std::string name = text.substr(0, equals);
        if (name != "OLOG") continue;
        std::string value;
        if (equals != std::string::npos) {
            size_t end = text.find('=', equals + 1);
            value = text.substr(equals + 1,
                                end == std::string::npos ? std::string::npos : end - equals - 1);
        }
        ctx.settings.log_name = value;
        ctx.settings.log_state = LogState::named;
        return;
    }
}

// The names of the arguments, with wildcards the shell left alone expanded here.
std::vector<std::string> names_from_arguments(RunContext& ctx, const DosFiles& files) {
    std::vector<std::string> names;
    for (size_t i = 2; i < ctx.args.size(); ++i) {
        const std::string& argument = ctx.args[i];
        std::vector<std::string> matches;
        if (has_wildcard(argument)) matches = files.expand_wildcard(argument);
        if (matches.empty()) matches.push_back(argument);
        for (auto& name : matches) names.push_back(upper_ascii(name));
    }
    return names;
}

// Every name is counted; only those that fit the table are kept. A NUL separates like a blank.
void split_list_line(const char* line, size_t length, std::vector<std::string>& names,
                     size_t& count) {
    std::string current;
    for (size_t i = 0; i <= length; ++i) {
        char c = i < length ? line[i] : '\0';
        bool separator = c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == ',' || c == '\r';
        if (!separator) {
            current += c;
            continue;
        }
        if (!current.empty() && ++count <= static_cast<size_t>(kMaxFiles)) names.push_back(current);
        current.clear();
    }
}

[[noreturn]] void refuse_too_many(RunContext& ctx, size_t count) {
    say(ctx.report, "\nToo many files: at most %d names, %zu given\n", kMaxFiles, count);
    end_run_directly(1);
}

// The receiver would refuse the second of two files under one name, after the first had gone:
// better said before anything is sent.
void refuse_name_clashes(RunContext& ctx, const std::vector<std::string>& names) {
    const std::optional<NameClash> clash = find_name_clash(names);
    if (!clash) return;
    say(ctx.report, "\nName clash: %s and %s would both be sent as %s\n",
        escape_controls(names[clash->first]).c_str(), escape_controls(names[clash->second]).c_str(),
        escape_controls(clash->header_name).c_str());
    say(ctx.report,
        "A name travels as 8 characters, a dot and 3, in upper case; rename one of them or "
        "send it in another batch\n");
    end_run_directly(1);
}

// A name travels in the DOS code page; one it cannot carry would end the batch at its turn.
void refuse_unsendable_names(RunContext& ctx, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        Cp437Refusal why;
        if (header_name_parts(name, &why)) continue;
        say(ctx.report, "\nName cannot be sent: %s %s\n", escape_controls(name).c_str(),
            refusal_text(why).c_str());
        say(ctx.report,
            "DOS names carry the characters of code page 437 only; rename the file to send it\n");
        end_run_directly(1);
    }
}

// Names from the list file keep their case and are never expanded.
std::vector<std::string> names_from_list(RunContext& ctx, const DosFiles& files, size_t& count) {
    ctx.settings.list_name = ctx.args[2].substr(1);
    say(ctx.report, "File list is %s", escape_controls(ctx.settings.list_name).c_str());
    std::FILE* list = nullptr;
    if (auto path = files.resolve(ctx.settings.list_name); path && !path->empty())
        list = std::fopen(path->c_str(), "rb");  // binary: the ^Z below ends it on every system
    struct stat info;
    if (list && (::fstat(fileno(list), &info) != 0 || S_ISDIR(info.st_mode))) {
        std::fclose(list);
        list = nullptr;
    }
    if (!list) end_run(kCodeListFile);

    std::vector<std::string> names;
    // Whole lines: a name is never cut in two however long its line is.
    std::string line;
    int c;
    while ((c = std::getc(list)) != EOF && c != kDosEndOfText) {
        line += static_cast<char>(c);
        if (c != '\n') continue;
        split_list_line(line.data(), line.size(), names, count);
        line.clear();
    }
    if (!line.empty()) split_list_line(line.data(), line.size(), names, count);
    // A list that cannot be read to its end is refused like one that cannot be opened.
    bool failed = std::ferror(list);
    std::fclose(list);
    if (failed) end_run(kCodeListFile);
    return names;
}

void open_log(RunContext& ctx, const DosFiles& files) {
    RunSettings& settings = ctx.settings;
    if (settings.log_state != LogState::named) return;
    auto path = files.resolve(settings.log_name);
    if (!path || path->empty()) {
        settings.log_state = LogState::failed;
        settings.log_open_error = settings.log_name + ": no such drive or name";
    } else if (!settings.log.open_append(*path)) {
        settings.log_state = LogState::failed;
        settings.log_open_error = *path + ": " + std::strerror(errno);
    }
}

}  // namespace

Action action_for(const std::string& argument) {
    const char letter = argument.empty() ? '\0' : upper_ascii(argument[0]);
    if (letter == 'S') return Action::send;
    if (letter == 'R') return Action::receive;
    return Action::other;
}

uint16_t block_size_for(char block_letter) {
    char letter = upper_ascii(block_letter);
    if (letter >= '1' && letter <= '9') return static_cast<uint16_t>((letter - '0') * 1024);
    if (letter >= 'A' && letter <= 'E') return static_cast<uint16_t>((letter - 'A' + 10) * 1024);
    return kDefaultBlockSize;
}

void read_command_line(RunContext& ctx) {
    if (ctx.args.size() < 2) end_run(kCodeUsage);
    read_options(ctx, ctx.args[0]);
    ctx.settings.action = action_for(ctx.args[1]);
    find_log_name(ctx);

    const DosFiles files(ctx.environment);
    bool from_list = ctx.args.size() > 2 && !ctx.args[2].empty() && ctx.args[2][0] == '@';
    size_t count = 0;
    std::vector<std::string> names;
    if (from_list) {
        names = names_from_list(ctx, files, count);
    } else {
        names = names_from_arguments(ctx, files);
        count = names.size();
    }
    // Refused before the log is opened, so that nothing needs closing.
    if (count > static_cast<size_t>(kMaxFiles)) refuse_too_many(ctx, count);
    if (ctx.settings.action == Action::send) {
        refuse_name_clashes(ctx, names);
        refuse_unsendable_names(ctx, names);
    }
    ctx.files.entry_count = 0;
    for (auto& name : names) ctx.files.entries[static_cast<size_t>(ctx.files.entry_count++)] = name;

    open_log(ctx, files);
}

}  // namespace orva
