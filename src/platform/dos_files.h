#pragma once
// The DOS file services the program calls, on a POSIX file system. DOS-style names (either
// separator, any case) are resolved component by component without regard to case: an exact
// match first, then the first case-insensitive match in sorted order. A drive letter X: maps to
// the directory named by ORVA_DRIVE_X; an unmapped drive letter resolves to nothing.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva {

class DosFiles {
  public:
    // `environment` holds "NAME=value" strings (for ORVA_DRIVE_X).
    explicit DosFiles(const std::vector<std::string>& environment);

    // The POSIX path for a DOS-style name; nullopt when its drive letter is unmapped. For a name
    // that does not exist yet, the existing leading directories are matched and the rest kept.
    std::optional<std::string> resolve(const std::string& dos_name) const;

    // Open for reading in binary mode: a descriptor, or -1 with errno set.
    int open_read(const std::string& dos_name) const;
    // Create a new file, never overwriting and never following a symlink (O_CREAT|O_EXCL|
    // O_NOFOLLOW): a descriptor, or -1 with errno set (EEXIST when the name is taken).
    int create_new(const std::string& dos_name) const;
    // Whether a file or directory of that name exists, compared without regard to case.
    bool exists(const std::string& dos_name) const;
    // Deletes a file; false when it could not be deleted.
    bool remove(const std::string& dos_name) const;
    // Free bytes, in 64 bits, on the file system where the name lives (or would live).
    std::optional<uint64_t> free_space(const std::string& dos_name) const;
    // The current drive as a number (1 = A); the current directory is on it.
    uint16_t current_drive() const;
    // DOS-style wildcard expansion (* and ?, any case) of the last component: regular files
    // only, no hidden files, no directories; each result keeps the pattern's leading directory
    // part as written. Sorted. Empty when nothing matches.
    std::vector<std::string> expand_wildcard(const std::string& pattern) const;

  private:
    std::vector<std::string> environment_;
};

// Raw descriptor services.
ssize_t dos_read(int fd, void* buffer, size_t n);         // count, 0 at end, -1 on error
ssize_t dos_write(int fd, const void* buffer, size_t n);  // count stored, -1 on error (errno)
std::optional<uint64_t> dos_file_length(int fd);
int dos_close(int fd);  // 0, or -1 on error

}  // namespace orva
