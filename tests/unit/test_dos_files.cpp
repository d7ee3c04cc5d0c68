#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos_files.h"
#include "support/scratch_dir.h"

namespace orva {
namespace {

using test::ChangeDirectory;
using test::read_whole_file;
using test::ScratchDir;

// A small tree with the awkward kinds of entries a directory search meets.
class DosFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("Data/Sub/File.TXT", "inner");
        dir.write("data.zip", "zip");
        dir.write("a.c", "a");
        dir.write("B.C", "b");
        dir.write(".hidden.c", "h");
        dir.write("README", "r");
        dir.write("Mixed.Ab", "upper first");
        dir.write("mixed.ab", "lower");
        dir.make_dir("dir.c");
        ASSERT_EQ(::mkfifo(dir.at("fifo.c").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("a.c", dir.at("link.c").c_str()), 0);
        ASSERT_EQ(::symlink("missing", dir.at("dangling.c").c_str()), 0);
    }

    DosFiles drives() const { return DosFiles({"ORVA_DRIVE_D=" + dir.path(), "OTHER=1"}); }

    ScratchDir dir;
};

TEST_F(DosFilesTest, ResolvesEachComponentWithoutRegardToCase) {
    DosFiles files = drives();
    struct Case {
        std::string dos_name;
        std::string expected;
    } cases[] = {
        {dir.path() + "/DATA/SUB/FILE.TXT", dir.at("Data/Sub/File.TXT")},
        {dir.path() + "\\data\\sub\\file.txt", dir.at("Data/Sub/File.TXT")},
        {"D:\\DATA\\SUB\\FILE.TXT", dir.at("Data/Sub/File.TXT")},
        {"d:data/Sub\\file.TXT", dir.at("Data/Sub/File.TXT")},
        {"D:\\DATA.ZIP", dir.at("data.zip")},
        // An exact match wins; otherwise the first in sorted order ("M" sorts before "m").
        {"D:\\mixed.ab", dir.at("mixed.ab")},
        {"D:\\MIXED.AB", dir.at("Mixed.Ab")},
        // What does not exist yet: existing directories matched, the rest kept as written.
        {"D:\\DATA\\NEW\\FILE.X", dir.at("Data/NEW/FILE.X")},
        {"D:\\DATA\\SUB\\", dir.at("Data/Sub/")},
        {"D:\\DATA\\..\\README", dir.at("Data/../README")},
    };
    for (const auto& c : cases) EXPECT_EQ(files.resolve(c.dos_name), c.expected) << c.dos_name;
}

TEST_F(DosFilesTest, NamesWithoutADriveAreRelativeToTheCurrentDirectory) {
    ChangeDirectory here(dir.path());
    DosFiles files({});
    EXPECT_EQ(files.resolve("DATA\\SUB\\FILE.TXT"), "Data/Sub/File.TXT");
    EXPECT_EQ(files.resolve("NEW.BIN"), "NEW.BIN");
    EXPECT_TRUE(files.exists("readme"));
    int fd = files.open_read("data\\sub\\FILE.txt");
    ASSERT_GE(fd, 0);
    char buffer[16];
    EXPECT_EQ(dos_read(fd, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "inner");
    EXPECT_EQ(dos_close(fd), 0);
}

TEST_F(DosFilesTest, AnUnmappedDriveResolvesToNothing) {
    DosFiles files = drives();
    for (const char* name : {"Q:\\DATA.ZIP", "e:data.zip", "1:X"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(files.resolve(name), std::nullopt);
        EXPECT_FALSE(files.exists(name));
        EXPECT_EQ(files.open_read(name), -1);
        EXPECT_EQ(files.create_new(name), -1);
        EXPECT_FALSE(files.remove(name));
        EXPECT_EQ(files.free_space(name), std::nullopt);
        EXPECT_TRUE(files.expand_wildcard(std::string(name) + "*").empty());
    }
    // An empty mapping is no mapping.
    EXPECT_EQ(DosFiles({"ORVA_DRIVE_D="}).resolve("D:X"), std::nullopt);
}

TEST_F(DosFilesTest, ExistsIgnoresCaseAndCountsDirectoriesAndLinks) {
    DosFiles files = drives();
    EXPECT_TRUE(files.exists("D:\\DATA.ZIP"));
    EXPECT_TRUE(files.exists("D:\\DATA"));
    EXPECT_TRUE(files.exists("D:\\DATA\\SUB\\FILE.TXT"));
    EXPECT_TRUE(files.exists("D:\\DANGLING.C"));
    EXPECT_FALSE(files.exists("D:\\DATA.ZI"));
    EXPECT_FALSE(files.exists("D:\\NOPE\\DATA.ZIP"));
}

TEST_F(DosFilesTest, CreateNewNeverOverwritesNorFollowsALink) {
    DosFiles files = drives();
    struct Case {
        const char* name;
        const char* existing;  // the entry the name meets on disk
    } taken[] = {{"D:\\DATA.ZIP", "data.zip"}, {"D:\\LINK.C", "a.c"}, {"D:\\Dir.C", nullptr}};
    for (const auto& c : taken) {
        errno = 0;
        EXPECT_EQ(files.create_new(c.name), -1) << c.name;
        EXPECT_EQ(errno, EEXIST) << c.name;
    }
    EXPECT_EQ(read_whole_file(dir.at("data.zip")), "zip");
    EXPECT_EQ(read_whole_file(dir.at("a.c")), "a");
    // A dangling link must not become the file it points to.
    EXPECT_EQ(files.create_new("D:\\DANGLING.C"), -1);
    struct stat info;
    EXPECT_NE(::lstat(dir.at("missing").c_str(), &info), 0);
}

TEST_F(DosFilesTest, CreateWriteReadLengthAndRemove) {
    DosFiles files = drives();
    mode_t old_mask = ::umask(022);
    int fd = files.create_new("D:\\DATA\\NEW.BIN");
    ::umask(old_mask);
    ASSERT_GE(fd, 0);
    std::string content(100000, 'x');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    EXPECT_EQ(dos_write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(dos_file_length(fd), content.size());
    EXPECT_EQ(dos_close(fd), 0);

    struct stat info;
    ASSERT_EQ(::stat(dir.at("Data/NEW.BIN").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(read_whole_file(dir.at("Data/NEW.BIN")), content);

    fd = files.open_read("d:\\data\\new.bin");
    ASSERT_GE(fd, 0);
    std::string back(content.size() + 10, '\0');
    size_t got = 0;
    while (true) {
        ssize_t n = dos_read(fd, back.data() + got, back.size() - got);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(back.substr(0, got), content);
    EXPECT_EQ(dos_close(fd), 0);

    EXPECT_TRUE(files.remove("D:\\data\\NEW.BIN"));
    EXPECT_FALSE(files.exists("D:\\DATA\\NEW.BIN"));
    EXPECT_FALSE(files.remove("D:\\DATA\\NEW.BIN"));
}

TEST_F(DosFilesTest, OpenReadRefusesDirectoriesAndMissingFiles) {
    DosFiles files = drives();
    errno = 0;
    EXPECT_EQ(files.open_read("D:\\DATA"), -1);
    EXPECT_EQ(errno, EISDIR);
    errno = 0;
    EXPECT_EQ(files.open_read("D:\\NOTHERE.TXT"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(files.open_read(""), -1);
}

TEST(DosDescriptors, ErrorsComeBackAsMinusOneWithErrno) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(dos_close(pipe_ends[0]), 0);
    errno = 0;
    EXPECT_EQ(dos_close(pipe_ends[0]), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(dos_read(pipe_ends[0], nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(dos_file_length(pipe_ends[0]), std::nullopt);
    // No reader left: the write fails rather than counting bytes nobody stored.
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(dos_write(pipe_ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    dos_close(pipe_ends[1]);
}

TEST_F(DosFilesTest, FreeSpaceIsAskedWhereTheNameWouldLive) {
    DosFiles files = drives();
    for (const char* name : {"D:", "D:\\DATA.ZIP", "D:\\NOT\\YET\\THERE.BIN"}) {
        auto space = files.free_space(name);
        ASSERT_TRUE(space.has_value()) << name;
        EXPECT_GT(*space, 0u) << name;
    }
}

TEST_F(DosFilesTest, CurrentDriveIsTheLetterMappedToTheCurrentDirectory) {
    ChangeDirectory here(dir.path());
    EXPECT_EQ(DosFiles({}).current_drive(), 0) << "0 stands for the current directory itself";
    EXPECT_EQ(
        DosFiles({"ORVA_DRIVE_B=" + dir.at("Data"), "ORVA_DRIVE_E=" + dir.path()}).current_drive(),
        5);
    EXPECT_EQ(DosFiles({"ORVA_DRIVE_B=" + dir.at("Data")}).current_drive(), 0);
}

TEST_F(DosFilesTest, WildcardsMatchRegularVisibleFilesAndKeepTheLeadingPart) {
    DosFiles files = drives();
    const std::string root = dir.path();
    struct Case {
        std::string pattern;
        std::vector<std::string> expected;
    } cases[] = {
        // Skipped: the hidden file, the directory, the fifo and the dangling link.
        {root + "/*.c", {root + "/B.C", root + "/a.c", root + "/link.c"}},
        {"D:\\*.C", {"D:\\B.C", "D:\\a.c", "D:\\link.c"}},
        {"D:*.C", {"D:B.C", "D:a.c", "D:link.c"}},
        {"d:\\DATA\\sub\\*.txt", {"d:\\DATA\\sub\\File.TXT"}},
        {"D:\\?.c", {"D:\\B.C", "D:\\a.c"}},
        {"D:\\mix*", {"D:\\Mixed.Ab", "D:\\mixed.ab"}},
        {"D:\\*.*",
         {"D:\\B.C", "D:\\Mixed.Ab", "D:\\README", "D:\\a.c", "D:\\data.zip", "D:\\link.c",
          "D:\\mixed.ab"}},
        {"D:\\READ*.*", {"D:\\README"}},
        {"D:\\*.ZZ", {}},
        {"D:\\NOWHERE\\*.C", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(files.expand_wildcard(c.pattern), c.expected) << c.pattern;

    ChangeDirectory here(root);
    EXPECT_EQ(DosFiles({}).expand_wildcard("*.C"),
              (std::vector<std::string>{"B.C", "a.c", "link.c"}));
}

// --- Receiving under a temporary name.

std::vector<std::string> entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DosFilesTest, ATemporaryFileLivesInTheTargetsDirectoryUnderANameNoPeerCanSend) {
    DosFiles files = drives();
    std::string path;
    const int fd = files.create_temporary("D:\\DATA\\SUB\\NEW.BIN", path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(path.rfind(dir.at("Data/Sub/.orva-"), 0), 0u) << path;
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(is_temporary_name(name)) << name;
    EXPECT_EQ(name.size(), 17u);  // a leading dot and far more than 8.3
    struct stat info;
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 0);
    ::close(fd);
    // Into a directory that does not exist, nothing is created.
    EXPECT_EQ(files.create_temporary("D:\\NOWHERE\\NEW.BIN", path), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DosFilesTest, GivingTheNameNeverReplacesWhatIsThere) {
    DosFiles files = drives();
    struct Case {
        const char* target;    // DOS name
        int error;             // what give_name answers
        const char* existing;  // the entry that must stay as it was, or nullptr
    } cases[] = {
        {"D:\\README", EEXIST, "README"},          // a file, exactly
        {"D:\\readme", EEXIST, "README"},          // a file, in another case
        {"D:\\DANGLING.C", EEXIST, "dangling.c"},  // a link to nothing: not followed
        {"D:\\DIR.C", EEXIST, "dir.c"},            // a directory
        {"D:\\NOWHERE\\X.BIN", ENOENT, nullptr},   // a directory that is not there
        {"D:\\FRESH.BIN", 0, nullptr},             // free: the file gets the name
    };
    for (const Case& c : cases) {
        std::string path;
        const int fd = files.create_temporary("D:\\X", path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "received", 8), 8);
        ::close(fd);
        EXPECT_EQ(files.give_name(path, c.target), c.error) << c.target;
        if (c.error == 0) {
            EXPECT_EQ(read_whole_file(dir.at("FRESH.BIN")), "received");
            EXPECT_FALSE(std::filesystem::exists(path)) << "the temporary name is gone";
        } else {
            EXPECT_EQ(read_whole_file(path), "received") << c.target;
            EXPECT_TRUE(files.remove_temporary(path));
        }
    }
    EXPECT_EQ(read_whole_file(dir.at("README")), "r");
    struct stat info;
    EXPECT_EQ(::lstat(dir.at("dangling.c").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_FALSE(std::filesystem::exists(dir.at("missing")));
}

TEST_F(DosFilesTest, StaleTemporaryFilesGoAndAHeldOneAndLookAlikesStay) {
    DosFiles files = drives();
    const std::string inner = dir.at("Data/Sub");
    // Left by a run that was killed: nobody holds them.
    dir.write("Data/Sub/.orva-AbC123.part", "stale");
    dir.write("Data/Sub/.orva-zzzzzz.part", "stale");
    // Not ours: the pattern is exact.
    for (const char* name : {".orva-abc12.part", ".orva-abc1234.part", ".orva-abc12!.part",
                             ".orva-abc123.partx", "orva-abc123.part", ".ORVA-abc123.PART"})
        dir.write(std::string("Data/Sub/") + name, "keep");
    ASSERT_EQ(::mkdir((inner + "/.orva-dir123.part").c_str(), 0755), 0);
    // A run under way in the same directory.
    std::string held;
    const int fd = files.create_temporary("D:\\DATA\\SUB\\NEW.BIN", held);
    ASSERT_GE(fd, 0);
    const std::string held_name = held.substr(held.rfind('/') + 1);
    // Elsewhere: another directory is not looked at.
    dir.write(".orva-AbC123.part", "elsewhere");

    files.remove_stale_temporaries("D:\\DATA\\SUB\\NEW.BIN");
    std::vector<std::string> expected = {
        ".ORVA-abc123.PART",  ".orva-abc12!.part",  ".orva-abc12.part",
        ".orva-abc123.partx", ".orva-abc1234.part", ".orva-dir123.part",
        "File.TXT",           "orva-abc123.part",   held_name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(inner), expected);
    EXPECT_TRUE(std::filesystem::exists(dir.at(".orva-AbC123.part")));
    // Once the run that held it has gone, its file is stale too.
    ::close(fd);
    files.remove_stale_temporaries("D:\\DATA\\SUB\\NEW.BIN");
    EXPECT_FALSE(std::filesystem::exists(held));
}

// Two receivers in one directory: one's clean-up may run while the other is between creating its
// temporary file and locking it. The file a run goes on with must still be there, and its own.
TEST_F(DosFilesTest, AnotherRunsCleanUpNeverTakesTheFileBeingCreated) {
    const DosFiles files = drives();
    std::atomic<bool> stop{false};
    std::thread cleaner([&] {
        while (!stop.load()) files.remove_stale_temporaries("D:\\DATA\\SUB\\NEW.BIN");
    });
    int lost = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string path;
        const int fd = files.create_temporary("D:\\DATA\\SUB\\NEW.BIN", path);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat info;
        if (::fstat(fd, &info) != 0 || info.st_nlink == 0 || !std::filesystem::exists(path)) ++lost;
        ::close(fd);
        ::unlink(path.c_str());
    }
    stop = true;
    cleaner.join();
    EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace orva
