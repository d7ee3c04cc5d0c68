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

    // A file is received under a temporary name in its target's directory and gets its own name
    // only once it is whole: the final name never holds a partial file. The temporary names
    // (kTemporaryPrefix, six characters, kTemporarySuffix) start with a dot and are longer than
    // 8.3, so they clash with no name a peer can send.
    //
    // Creates a new temporary file in the directory `dos_name` resolves into, kept under an
    // exclusive lock while its descriptor is open; its path in `path`. -1 with errno set.
    int create_temporary(const std::string& dos_name, std::string& path) const;
    // Gives the file at `path` the name `dos_name`, never replacing a file already there: 0, or
    // the errno value of the failure (EEXIST when the name is taken).
    int give_name(const std::string& path, const std::string& dos_name) const;
    // Deletes a temporary file by the path create_temporary gave; only one of ours.
    bool remove_temporary(const std::string& path) const;
    // Deletes the temporary files in the directory `dos_name` resolves into that no run holds
    // any more (left by a kill or a power cut).
    void remove_stale_temporaries(const std::string& dos_name) const;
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

inline constexpr const char* kTemporaryPrefix = ".orva-";
inline constexpr const char* kTemporarySuffix = ".part";
// Whether a file name (no directory) is one of the temporary names.
bool is_temporary_name(const std::string& name);

// Raw descriptor services.
ssize_t dos_read(int fd, void* buffer, size_t n);         // count, 0 at end, -1 on error
ssize_t dos_write(int fd, const void* buffer, size_t n);  // count stored, -1 on error (errno)
std::optional<uint64_t> dos_file_length(int fd);
int dos_close(int fd);  // 0, or -1 on error
int dos_sync(int fd);   // to stable storage: 0, or -1 on error (errno)

}  // namespace orva
