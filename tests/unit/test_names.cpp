#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "run/names.h"

namespace orva {
namespace {

struct SplitCase {
    const char* path;
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
    const char* present;  // NameFlags positions 0-3
    int name_length;
    int ext_length;
};

const SplitCase kSplitCases[] = {
    {"C:\\TEMP\\DATA.ZIP", "C:", "\\TEMP\\", "DATA", ".ZIP", "1111", 4, 4},
    {"README", "", "", "README", "", "0010", 6, 0},
    {"FOO.", "", "", "FOO", ".", "0011", 3, 1},
    {"DIR\\.", "", "DIR\\.", "", "", "0100", 0, 0},
    {"DIR\\..", "", "DIR\\..", "", "", "0100", 0, 0},
    {".", "", ".", "", "", "0100", 0, 0},
    {"..", "", "..", "", "", "0100", 0, 0},
    {"D:..", "D:", "..", "", "", "1100", 0, 0},
    {"VERYLONGNAME.TEXT", "", "", "VERYLONG", ".TEX", "0011", 8, 4},
    {"INDEX.HTML", "", "", "INDEX", ".HTM", "0011", 5, 4},
    {"D:", "D:", "", "", "", "1000", 0, 0},
    {"D:FILE.TXT", "D:", "", "FILE", ".TXT", "1011", 4, 4},
    {"G:\\TEMP\\", "G:", "\\TEMP\\", "", "", "1100", 0, 0},
    {"G:\\TEMP", "G:", "\\", "TEMP", "", "1110", 4, 0},
    {"\\", "", "\\", "", "", "0100", 0, 0},
    {"   A.B", "", "", "A", ".B", "0011", 1, 2},
    {"A.B.C", "", "", "A.B", ".C", "0011", 3, 2},
    {"DIR.EXT\\FILE", "", "DIR.EXT\\", "FILE", "", "0110", 4, 0},
    {"/tmp/in/data.zip", "", "/tmp/in/", "data", ".zip", "0111", 4, 4},
    {"MIXED/SUB\\F.C", "", "MIXED/SUB\\", "F", ".C", "0111", 1, 2},
    {".PROFILE", "", "", "", ".PRO", "0001", 0, 4},
    // A colon past the second position is an ordinary character.
    {"AB:C.D", "", "", "AB:C", ".D", "0011", 4, 2},
    // Any character before a colon in the second position makes a drive part.
    {"1:X", "1:", "", "X", "", "1010", 1, 0},
    {"", "", "", "", "", "0000", 0, 0},
    {"   ", "", "", "", "", "0000", 0, 0},
};

// Which parts are present, drive first, as '0'/'1' for the table.
std::string presence(const NameFlags& flags) {
    std::string text;
    for (bool present : {flags.has_drive, flags.has_directory, flags.has_name, flags.has_extension})
        text += present ? '1' : '0';
    return text;
}

void expect_split(const SplitName& split, const SplitCase& c) {
    EXPECT_EQ(split.parts.drive_part, c.drive);
    EXPECT_EQ(split.parts.dir_part, c.dir);
    EXPECT_EQ(split.parts.name_part, c.name);
    EXPECT_EQ(split.parts.ext_part, c.ext);
    EXPECT_EQ(presence(split.flags), c.present);
    EXPECT_EQ(split.flags.name_length, c.name_length);
    EXPECT_EQ(split.flags.ext_length, c.ext_length);
}

TEST(SplitPath, TableOfPaths) {
    for (const auto& c : kSplitCases) {
        SCOPED_TRACE(c.path);
        expect_split(split_path(c.path), c);
    }
}

TEST(SplitPath, LongLocalPathsAreKeptWhole) {
    // Cutting the directory would put the file somewhere else.
    std::string dir = "/" + std::string(120, 'd') + "/" + std::string(40, 'e') + "/";
    const NameParts parts = split_path(dir + "LONGFILENAME.TEXT").parts;
    EXPECT_EQ(parts.dir_part, dir);
    EXPECT_EQ(parts.name_part, "LONGFILE");
    EXPECT_EQ(parts.ext_part, ".TEX");
    EXPECT_EQ(merge_file_name(parts), dir + "LONGFILE.TEX");
}

TEST(SplitFileName, UpperCasesLettersOnly) {
    const SplitName split = split_file_name("c:\\temp\\data.zip");
    expect_split(split, kSplitCases[0]);

    const SplitName beyond = split_file_name("m\xc3\xbcll_1.t~t");  // bytes beyond ASCII stay
    EXPECT_EQ(beyond.parts.name_part, "M\xc3\xbcLL_1");
    EXPECT_EQ(beyond.parts.ext_part, ".T~T");
}

TEST(SplitFileName, EveryDriveLetterIsUpperCased) {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        for (char typed : {letter, static_cast<char>(letter - 'A' + 'a')}) {
            const SplitName split = split_file_name(std::string(1, typed) + ":\\x.y");
            EXPECT_EQ(split.parts.drive_part, std::string(1, letter) + ":") << typed;
            EXPECT_TRUE(split.flags.has_drive) << typed;
        }
    }
}

struct MergeCase {
    const char* drive;
    const char* dir;
    const char* name;
    const char* ext;
    const char* merged;
};

TEST(MergeFileName, JoinsThePartsWithOneSeparator) {
    const MergeCase cases[] = {
        {"C:", "\\TEMP\\", "DATA", ".ZIP", "C:\\TEMP\\DATA.ZIP"},
        {"C:", "\\TEMP", "DATA", ".ZIP", "C:\\TEMP\\DATA.ZIP"},
        {"", "OUT/", "A", ".B", "OUT/A.B"},
        {"", "DIR\\..", "A", "", "DIR\\..\\A"},
        {"D:", "", "FILE", ".", "D:FILE."},
        {"d:", "", "X", "", "d:X"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        NameParts parts;
        parts.drive_part = c.drive;
        parts.dir_part = c.dir;
        parts.name_part = c.name;
        parts.ext_part = c.ext;
        EXPECT_EQ(merge_file_name(parts), c.merged) << c.merged;
    }
}

// A received file's name: the target's parts, with the sender's name and extension where the
// target gives none.
std::string received_name(const std::string& target, const std::string& sender_name,
                          const std::string& sender_ext) {
    SplitName split = split_file_name(target);
    if (!split.flags.has_name) split.parts.name_part = sender_name;
    if (!split.flags.has_extension) split.parts.ext_part = sender_ext;
    return merge_file_name(split.parts);
}

TEST(ReceivedName, TargetPartsWinAndTheSenderFillsTheRest) {
    struct Case {
        const char* target;
        const char* expected;
    } cases[] = {
        {"G:\\TEMP\\", "G:\\TEMP\\DATA.ZIP"},
        {"G:\\TEMP", "G:\\TEMP.ZIP"},
        {"K:\\TEST\\TEST.ZIP", "K:\\TEST\\TEST.ZIP"},
        {"D:", "D:DATA.ZIP"},
        {"", "DATA.ZIP"},
        {"new", "NEW.ZIP"},
        {"c:\\in\\", "C:\\IN\\DATA.ZIP"},
        {"in\\..", "IN\\..\\DATA.ZIP"},
        {"out/sub/", "OUT/SUB/DATA.ZIP"},
        {"FOO.", "FOO."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(received_name(c.target, "DATA", ".ZIP"), c.expected) << c.target;
}

// What the header makes of a sender's name, and whether the sender has to say so: only a change
// beyond upper case is worth a line.
TEST(HeaderName, EightThreeUpperCaseAndWhetherItChanged) {
    struct Case {
        const char* path;
        const char* travels;
        bool said;  // the name changed beyond upper case
    } cases[] = {
        {"this_is_a_very_long_file_name.data", "THIS_IS_.DAT", true},
        {"out/report_2024.txt", "REPORT_2.TXT", true},
        {"report.txt", "REPORT.TXT", false},
        {"D:\\TEMP\\Data.zip", "DATA.ZIP", false},  // drive and directory never travel
        {"/tmp/x/README", "README", false},
        {"12345678.123", "12345678.123", false},
        {"123456789.123", "12345678.123", true},
        {"INDEX.HTML", "INDEX.HTM", true},
        {"archive.tar.gz", "ARCHIVE..GZ", true},  // the name is cut inside its own dot
        {"a.b.c", "A.B.C", false},
        {".profile", ".PRO", true},
        {"FOO.", "FOO.", false},
        {"  lead.txt", "LEAD.TXT", false},
        {"C:name_longer.txt", "NAME_LON.TXT", true},
        {"d:\\long_directory_name\\A.TXT", "A.TXT", false},
        {"dir/", "", false},  // no name to send: nothing to say either
        // Beyond ASCII a name travels in the DOS code page: 8.3 counts its characters there, and
        // only ASCII letters are upper-cased.
        {"caf\u00E9.txt", "CAF\u00E9.TXT", false},
        {"CAF\u00C9.TXT", "CAF\u00C9.TXT", false},
        {"\u00DCber_gr\u00F6\u00DFe.dat", "\u00DCBER_GR\u00F6.DAT", true},
        {"\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4.\u00BD\u00BD\u00BD\u00BD",
         "\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4.\u00BD\u00BD\u00BD", true},
        {"d\u00E9j\u00E0/\u6587/a.txt", "A.TXT", false},  // the directory never travels
        {"\u20AC.txt", "", false},  // no DOS name: refused before the batch, nothing to say
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(header_name(c.path), c.travels);
        const std::optional<std::string> said = changed_in_header(c.path);
        EXPECT_EQ(said.has_value(), c.said);
        if (said) {
            EXPECT_EQ(*said, c.travels);
        }
    }
}

TEST(NameClash, TheFirstPairThatTravelsUnderOneName) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::optional<NameClash> clash;
    } cases[] = {
        {"cut_to_one", {"report_2024.txt", "report_2025.txt"}, NameClash{0, 1, "REPORT_2.TXT"}},
        {"distinct", {"a.txt", "B.TXT", "a.doc"}, std::nullopt},
        {"case_and_directory", {"d1/a.txt", "D2\\A.TXT"}, NameClash{0, 1, "A.TXT"}},
        {"extension_cut", {"x.txt", "a.html", "b.htm", "a.htm"}, NameClash{1, 3, "A.HTM"}},
        {"same_name_twice", {"one", "two", "one"}, NameClash{0, 2, "ONE"}},
        // (0, 2) is met before (1, 3): the second name decides which pair is first.
        {"first_in_order",
         {"abcdefgh1.txt", "b.txt", "abcdefgh2.txt", "b.txt"},
         NameClash{0, 2, "ABCDEFGH.TXT"}},
        {"no_names", {"dir1/", "dir2/"}, std::nullopt},
        // Eight DOS characters are more than eight bytes of UTF-8.
        {"cut_in_the_code_page",
         {"\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C41.txt",
          "\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C42.TXT"},
         NameClash{0, 1, "\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4\u00C4.TXT"}},
        {"apart_in_the_code_page",
         {"\u00C4\u00C4\u00C4\u00C41.txt", "\u00C4\u00C4\u00C4\u00C42.txt"},
         std::nullopt},
        {"lower_case_beyond_ascii_is_apart", {"\u00E9.txt", "\u00C9.txt"}, std::nullopt},
        {"one_name", {"only.txt"}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<NameClash> found = find_name_clash(c.names);
        ASSERT_EQ(found.has_value(), c.clash.has_value());
        if (!found) continue;
        EXPECT_EQ(found->first, c.clash->first);
        EXPECT_EQ(found->second, c.clash->second);
        EXPECT_EQ(found->header_name, c.clash->header_name);
    }
}

}  // namespace
}  // namespace orva
