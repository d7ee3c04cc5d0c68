// The command line in a scratch directory: the list file, wildcards expanded here, the 50-name
// limit, and the split and merge of every name. Nothing outside the scratch directory is named:
// arguments never climb out of it and the one drive letter maps into it.
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/run_context.h"
#include "core/run_ending.h"
#include "fuzz_input.h"
#include "run/command_line.h"
#include "run/names.h"

namespace fs = std::filesystem;
using orva::fuzz::FuzzInput;

namespace {

fs::path scratch_root;

void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(scratch_root, ignored);
}

// A fresh directory under $TMPDIR, made the current one, and removed when the process ends
// normally (a crash leaves it behind with the reproducer).
struct Scratch {
    fs::path root;
    std::FILE* console = nullptr;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orva-fuzz-cl-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        root = scratch_root = pattern;
        std::atexit(remove_scratch);
        console = std::fopen("/dev/null", "w");
        // Relative names in the arguments are taken from here.
        FUZZ_CHECK(::chdir(pattern.c_str()) == 0);
    }
};

// The directory part of a wildcard argument, and where it really is (empty: nowhere).
struct Leading {
    const char* text;
    const char* dir;
};
const Leading kLeadings[] = {
    {"", "."},       {"sub\\", "sub"},  {"SUB/", "sub"},      {"sub/deep\\", "sub/deep"},
    {"d:", "drive"}, {"D:\\", "drive"}, {"nosuch\\", nullptr}};

std::string text_from(FuzzInput& in, const char* alphabet, size_t limit) {
    const size_t n = in.below(limit + 1);
    const size_t letters = std::strlen(alphabet);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[in.below(letters)];
    return s;
}

// A name for an argument that cannot leave the scratch directory: no "..", no leading
// separator, and no drive but D:.
std::string contained(std::string s) {
    for (size_t at; (at = s.find("..")) != std::string::npos;) s[at + 1] = '_';
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == ':' && !(i == 1 && (s[0] == 'd' || s[0] == 'D'))) s[i] = '_';
    size_t body = s.size() >= 2 && s[1] == ':' ? 2 : 0;
    size_t first = s.find_first_not_of(' ');
    if (body == 0 && first != std::string::npos && (s[first] == '/' || s[first] == '\\'))
        s[first] = '_';
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

void make_files(FuzzInput& in) {
    for (const char* dir : {".", "sub", "sub/deep", "drive"}) {
        fs::create_directories(dir);  // names made below cannot take these
        const size_t count = in.below(8);
        for (size_t i = 0; i < count; ++i) {
            std::string name = text_from(in, "abAB1.x", 6);
            if (name.empty() || name == "." || name == "..") continue;
            fs::path path = fs::path(dir) / name;
            std::error_code taken;
            if (in.below(6) == 0)
                fs::create_directory(path, taken);  // a directory never matches a wildcard
            else if (!fs::exists(path))
                std::fclose(std::fopen(path.c_str(), "w"));
        }
    }
}

// Regular, visible files of `dir` that a DOS pattern matches, sorted.
std::vector<std::string> expected_matches(const char* dir, const std::string& pattern) {
    std::vector<std::string> found;
    if (!dir || !fs::is_directory(dir)) return found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name[0] == '.' || !entry.is_regular_file()) continue;
        bool match = fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
        // "X.*" also takes names without a dot, as "*.*" takes all of them.
        if (!match && pattern.size() >= 2 && pattern.ends_with(".*") &&
            name.find('.') == std::string::npos)
            match = fnmatch(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str(),
                            FNM_CASEFOLD | FNM_NOESCAPE) == 0;
        if (match) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The names of a list file: whatever lies between blanks, tabs, commas, line ends and NULs, up
// to a ^Z.
std::vector<std::string> list_names(const std::string& content) {
    std::vector<std::string> names;
    std::string current;
    for (char c : content.substr(0, content.find('\x1a')) + ' ') {
        if (c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r' || c == '\0') {
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return names;
}

// What the header carries for a name: the last component in upper case, its name cut to eight
// characters and its extension to the dot and three; "." and ".." carry nothing.
bool ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// The last component, upper-cased, after the drive (a colon second) and the last separator.
std::string last_component(const std::string& path) {
    size_t start = path.find_first_not_of(' ');
    const std::string trimmed = start == std::string::npos ? "" : upper(path.substr(start));
    size_t cut = trimmed.find_last_of("\\/");
    size_t body = trimmed.size() >= 2 && trimmed[1] == ':' ? 2 : 0;
    return trimmed.substr(cut == std::string::npos ? body : std::max(cut + 1, body));
}

std::string travels_as(const std::string& path) {
    const std::string last = last_component(path);
    // Beyond ASCII the DOS code page decides, whose table has tests of its own; here the
    // command line must act on its verdict (empty: the name cannot travel).
    if (!ascii(last)) return orva::header_name(path);
    if (last == "." || last == "..") return {};
    size_t dot = last.rfind('.');
    if (dot == std::string::npos) return last.substr(0, 8);
    return last.substr(0, std::min<size_t>(dot, 8)) + last.substr(dot, 4);
}

// A name whose last component the DOS code page cannot carry is refused in a send batch.
bool sendable(const std::string& path) {
    return ascii(last_component(path)) || !travels_as(path).empty();
}

// A send batch with two names that travel as one is refused.
bool has_clash(const std::vector<std::string>& names) {
    std::vector<std::string> travelling;
    for (const auto& name : names)
        if (std::string t = travels_as(name); !t.empty()) travelling.push_back(t);
    std::sort(travelling.begin(), travelling.end());
    return std::adjacent_find(travelling.begin(), travelling.end()) != travelling.end();
}

std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(".")) {
        std::string content;
        if (entry.is_regular_file()) {
            std::FILE* f = std::fopen(entry.path().c_str(), "r");
            char buffer[512];
            size_t n;
            while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                content.append(buffer, n);
            if (f) std::fclose(f);
        }
        files[entry.path().string()] = content;
    }
    return files;
}

// Split and merge: the parts stay within DOS lengths and hold no separators, a name that was
// not cut merges back as written, and splitting again changes nothing.
void check_names(const std::string& path) {
    const orva::NameParts parts = orva::split_path(path).parts;
    FUZZ_CHECK(parts.name_part.size() <= 8 && parts.ext_part.size() <= 4);
    for (const std::string* part : {&parts.name_part, &parts.ext_part})
        FUZZ_CHECK(part->find_first_of("\\/") == std::string::npos);
    FUZZ_CHECK(parts.ext_part.empty() ||
               (parts.ext_part[0] == '.' && parts.ext_part.find('.', 1) == std::string::npos));
    FUZZ_CHECK(parts.drive_part.empty() ||
               (parts.drive_part.size() == 2 && parts.drive_part[1] == ':'));

    const std::string merged = orva::merge_file_name(parts);
    const orva::NameParts again = orva::split_path(merged).parts;
    FUZZ_CHECK(again.drive_part == parts.drive_part && again.name_part == parts.name_part &&
               again.ext_part == parts.ext_part);

    size_t start = path.find_first_not_of(' ');
    const std::string trimmed = start == std::string::npos ? "" : path.substr(start);
    size_t cut = trimmed.find_last_of("\\/");
    size_t body = trimmed.size() >= 2 && trimmed[1] == ':' ? 2 : 0;
    std::string last = trimmed.substr(cut == std::string::npos ? body : std::max(cut + 1, body));
    size_t dot = last.rfind('.');
    size_t name_length = dot == std::string::npos ? last.size() : dot;
    size_t ext_length = dot == std::string::npos ? 0 : last.size() - dot;
    if (last != "." && last != ".." && name_length <= 8 && ext_length <= 4)
        FUZZ_CHECK(merged == trimmed);
}

void one_run(const Scratch& scratch, FuzzInput& in) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(scratch.root)) fs::remove_all(entry, ignored);
    make_files(in);

    orva::RunContext ctx;
    ctx.console.stream = scratch.console;
    ctx.environment.push_back("ORVA_DRIVE_D=" + (scratch.root / "drive").string());
    const char* logs[] = {"log", "LOG.TXT", "d:\\log", "sub\\LOG", "nosuch\\log"};
    if (in.flag()) ctx.environment.push_back(std::string("olog=") + logs[in.below(5)]);
    const size_t arg_count = in.below(64);
    for (size_t i = 0; i < arg_count && i < 2; ++i)
        ctx.args.push_back(text_from(in, "1234SsBbaE9x", 4));

    std::vector<std::string> expected;
    bool from_list = arg_count > 2 && in.below(3) == 0;
    bool list_readable = false;
    if (from_list) {
        const char* lists[] = {"list", "LIST", "sub\\list2", "missing", "sub"};
        const size_t pick = in.below(5);
        auto raw = in.bytes(in.below(2048));
        const std::string content(raw.begin(), raw.end());
        const char* real[] = {"list", "list", "sub/list2", nullptr, nullptr};
        if (real[pick]) {
            std::FILE* f = std::fopen(real[pick], "w");
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
            list_readable = true;
        }
        ctx.args.push_back(std::string("@") + lists[pick]);
        expected = list_names(content);
    }
    while (ctx.args.size() < arg_count) {
        std::string arg;
        if (in.flag()) {
            const Leading& leading = kLeadings[in.below(std::size(kLeadings))];
            std::string pattern = text_from(in, "abAB1.x*?", 6);
            arg = std::string(leading.text) + pattern;
            if (!from_list) {
                bool wild = pattern.find_first_of("*?") != std::string::npos;
                auto matches =
                    wild ? expected_matches(leading.dir, pattern) : std::vector<std::string>{};
                for (auto& m : matches) expected.push_back(upper(leading.text + m));
                if (matches.empty()) expected.push_back(upper(arg));
            }
        } else {
            arg = contained(text_from(in, "aB.\\/ :,d_1", 12));
            if (!from_list) expected.push_back(upper(arg));
        }
        ctx.args.push_back(arg);
    }

    const auto before = snapshot();
    // An ending with its steps still to run carries the code; a direct one the exit status.
    std::optional<int> code, direct;
    try {
        orva::read_command_line(ctx);
    } catch (const orva::EndRequested& ended) {
        code = ended.code;
    } catch (const orva::DirectEndRequested& ended) {
        direct = ended.status;
    }
    const bool log_opened = ctx.settings.log.is_open();
    ctx.settings.log.close();

    // Nothing in the scratch directory changed, but for a log file appended to (with nothing).
    auto after = snapshot();
    for (const auto& [name, content] : before) {
        FUZZ_CHECK(after.count(name) && after[name] == content);
        after.erase(name);
    }
    for (const auto& [name, content] : after) {
        FUZZ_CHECK(content.empty());
        FUZZ_CHECK(upper(fs::path(name).filename().string()).rfind("LOG", 0) == 0);
    }

    if (ctx.args.size() < 2) {
        FUZZ_CHECK(code == 1 && !direct);  // the usage text
        return;
    }
    if (from_list && !list_readable) {
        FUZZ_CHECK(code == 50 && !direct);  // the list file cannot be opened
        return;
    }
    if (expected.size() > 50) {
        // Refused before anything is opened: no log, no entries.
        FUZZ_CHECK(direct == 1 && !code && ctx.files.entry_count == 0);
        FUZZ_CHECK(!log_opened);
        return;
    }
    const bool sending = (ctx.args[1][0] | 0x20) == 's';
    if (sending && has_clash(expected)) {
        // Refused before anything is opened, like too many names.
        FUZZ_CHECK(direct == 1 && !code && ctx.files.entry_count == 0);
        FUZZ_CHECK(!log_opened);
        return;
    }
    if (sending && !std::all_of(expected.begin(), expected.end(), sendable)) {
        FUZZ_CHECK(direct == 1 && !code && ctx.files.entry_count == 0);
        FUZZ_CHECK(!log_opened);
        return;
    }
    FUZZ_CHECK(!code && !direct);
    FUZZ_CHECK(ctx.files.entry_count == static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(ctx.files.entries[i] == expected[i]);
        check_names(expected[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch scratch;
    FuzzInput in(data, size);
    if (in.below(4) == 0) {
        auto raw = in.rest();
        check_names(std::string(raw.begin(), raw.end()));
        return 0;
    }
    one_run(scratch, in);
    return 0;
}
