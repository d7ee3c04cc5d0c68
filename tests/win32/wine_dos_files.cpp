// The Windows file services, run under Wine on the prefix's own file system.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/dos_files.h"
#include "platform/win32/wide_text.h"

namespace orva {
namespace {

// A fresh directory under the prefix's temp directory, removed with its files at the end.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        path = win32::utf8_from_wide(temp) + "orva-test-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryW(win32::wide_from_utf8(path).c_str(), nullptr);
    }
    ~ScratchDir() {
        WIN32_FIND_DATAW entry;
        HANDLE search = FindFirstFileW(win32::wide_from_utf8(path + "\\*").c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = win32::wide_from_utf8(path + "\\") + entry.cFileName;
                if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveDirectoryW(name.c_str());
                else
                    DeleteFileW(name.c_str());
            } while (FindNextFileW(search, &entry));
            FindClose(search);
        }
        RemoveDirectoryW(win32::wide_from_utf8(path).c_str());
    }
    std::string operator/(const std::string& name) const { return path + "\\" + name; }
    void file(const std::string& name, const std::string& text = "x") const {
        HANDLE h = CreateFileW(win32::wide_from_utf8(*this / name).c_str(), GENERIC_WRITE, 0,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD put = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
        CloseHandle(h);
    }
};

TEST(Win32DosFiles, CreateNewNeverOverwritesAndTheBytesComeBack) {
    ScratchDir dir;
    DosFiles files({});
    int fd = files.create_new(dir / "DATA.BIN");
    ASSERT_GE(fd, 0) << errno;
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    EXPECT_EQ(dos_write(fd, bytes.data(), bytes.size()), 256);
    EXPECT_EQ(dos_close(fd), 0);

    errno = 0;
    EXPECT_EQ(files.create_new(dir / "data.bin"), -1) << "the name is taken in any case";
    EXPECT_EQ(errno, EEXIST);

    fd = files.open_read(dir / "Data.Bin");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dos_file_length(fd), 256u);
    std::string back(300, '\0');
    EXPECT_EQ(dos_read(fd, back.data(), back.size()), 256);
    back.resize(256);
    EXPECT_EQ(back, bytes) << "binary mode: no CR/LF or ^Z translation";
    EXPECT_EQ(dos_read(fd, back.data(), back.size()), 0);
    dos_close(fd);
    EXPECT_TRUE(files.exists(dir / "DATA.BIN"));
    EXPECT_TRUE(files.remove(dir / "DATA.BIN"));
    EXPECT_FALSE(files.exists(dir / "DATA.BIN"));
}

TEST(Win32DosFiles, DeviceNamesAndTrimmedNamesAreNoNewFiles) {
    ScratchDir dir;
    DosFiles files({});
    for (const char* name : {"NUL", "con.txt", "COM1", "lpt3.log", "REPORT.", "REPORT "}) {
        errno = 0;
        EXPECT_EQ(files.create_new(dir / name), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_FALSE(files.exists(dir / "REPORT"));
}

TEST(Win32DosFiles, WildcardsGiveRegularVisibleFilesSortedAsOnLinux) {
    ScratchDir dir;
    dir.file("b.txt");
    dir.file("A.TXT");
    dir.file("c.dat");
    dir.file(".hidden.txt");
    dir.file("README");
    CreateDirectoryW(win32::wide_from_utf8(dir / "d.txt").c_str(), nullptr);
    DosFiles files({});
    EXPECT_EQ(files.expand_wildcard(dir.path + "\\*.TXT"),
              (std::vector<std::string>{dir / "A.TXT", dir / "b.txt"}));
    EXPECT_EQ(
        files.expand_wildcard(dir.path + "/?.*"),
        (std::vector<std::string>{dir.path + "/A.TXT", dir.path + "/b.txt", dir.path + "/c.dat"}));
    EXPECT_EQ(files.expand_wildcard(dir.path + "\\READ*.*"),
              (std::vector<std::string>{dir / "README"}));
    EXPECT_TRUE(files.expand_wildcard(dir.path + "\\*.zip").empty());
}

TEST(Win32DosFiles, DrivesAreRealAndOrvaDriveStillMapsOne) {
    ScratchDir dir;
    dir.file("IN.TXT");
    DosFiles files({"ORVA_DRIVE_Q=" + dir.path});
    EXPECT_EQ(files.resolve("Q:\\IN.TXT"), dir / "IN.TXT");
    EXPECT_EQ(files.resolve("q:IN.TXT"), dir / "IN.TXT");
    EXPECT_TRUE(files.exists("Q:\\in.txt"));
    EXPECT_EQ(files.resolve("C:\\X.TXT"), "C:\\X.TXT") << "an unmapped letter is the real drive";
    EXPECT_GT(files.current_drive(), 0);
    auto space = files.free_space(dir / "NOT\\YET\\THERE.TXT");
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(*space, 0u);
    errno = 0;
    EXPECT_EQ(files.open_read(dir.path), -1);
    EXPECT_EQ(errno, EISDIR);
}

}  // namespace
}  // namespace orva
