// The DOS file services on Windows. Names are native here: either separator, any case, real drive
// letters. ORVA_DRIVE_X still maps a drive letter when it is set. Descriptors are the C
// runtime's, over handles opened with CreateFileW.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "platform/ascii_case.h"
#include "platform/dos_files.h"
#include "platform/dos_wildcard.h"
#include "platform/win32/reserved_names.h"
#include "platform/win32/wide_text.h"

namespace orva {
namespace {

using win32::utf8_from_wide;
using win32::wide_from_utf8;

void set_errno_from(DWORD code) {
    switch (code) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        default:
            errno = EIO;
            break;
    }
}

std::string last_component(const std::string& path) {
    size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

int descriptor_for(HANDLE handle, int flags) {
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from(GetLastError());
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

// The directory part of a path, with its last separator; empty for the current directory.
std::string directory_of(const std::string& path) {
    size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The deepest existing directory on the way to a path, for asking about its volume.
std::wstring existing_directory_of(std::wstring path) {
    while (!path.empty()) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return path;
        size_t cut = path.find_last_of(L"\\/");
        if (cut == std::wstring::npos) break;
        path.erase(cut == 2 && path[1] == L':' ? 3 : cut);  // keep "C:\" whole
        if (path.size() == 3 && path[1] == L':') return path;
    }
    return L".";
}

}  // namespace

DosFiles::DosFiles(const std::vector<std::string>& environment) : environment_(environment) {}

std::optional<std::string> DosFiles::resolve(const std::string& dos_name) const {
    if (dos_name.size() < 2 || dos_name[1] != ':') return dos_name;
    char letter = upper_ascii(dos_name[0]);
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    const std::string key = std::string("ORVA_DRIVE_") + letter + "=";
    for (const auto& item : environment_) {
        if (item.compare(0, key.size(), key) != 0 || item.size() == key.size()) continue;
        std::string rest = dos_name.substr(2);
        while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.erase(0, 1);
        std::string root = item.substr(key.size());
        if (rest.empty()) return root;
        return root.back() == '\\' || root.back() == '/' ? root + rest : root + "\\" + rest;
    }
    return dos_name;  // a real drive
}

int DosFiles::open_read(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    if (!path || path->empty()) {
        errno = ENOENT;
        return -1;
    }
    DWORD attributes = GetFileAttributesW(wide_from_utf8(*path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return -1;
    }
    HANDLE handle = CreateFileW(wide_from_utf8(*path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return descriptor_for(handle, _O_RDONLY);
}

int DosFiles::create_new(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    if (!path || path->empty()) {
        errno = ENOENT;
        return -1;
    }
    // A device name would open the device, and a trailing dot or blank is trimmed to another
    // name: neither is a new file.
    if (win32::is_unsafe_file_name(last_component(*path))) {
        errno = EINVAL;
        return -1;
    }
    HANDLE handle = CreateFileW(wide_from_utf8(*path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return descriptor_for(handle, _O_RDWR);
}

int DosFiles::create_temporary(const std::string& dos_name, std::string& path) const {
    auto resolved = resolve(dos_name);
    if (!resolved || resolved->empty()) {
        errno = ENOENT;
        return -1;
    }
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = kTemporaryPrefix;
        for (int i = 0; i < 6; ++i) name += letters[pick() % (sizeof letters - 1)];
        name += kTemporarySuffix;
        const std::string candidate = directory_of(*resolved) + name;
        // Kept open while the data comes (deletion is shared only for the rename that gives it
        // its name): a later run takes for stale only a file it can open with no sharing.
        HANDLE handle =
            CreateFileW(wide_from_utf8(candidate).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
        const int fd = descriptor_for(handle, _O_RDWR);
        if (fd >= 0) path = candidate;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int DosFiles::give_name(const std::string& path, const std::string& dos_name) const {
    auto target = resolve(dos_name);
    if (!target || target->empty()) return ENOENT;
    if (win32::is_unsafe_file_name(last_component(*target))) return EINVAL;
    // Without MOVEFILE_REPLACE_EXISTING: a name that is taken is refused, never replaced.
    if (MoveFileExW(wide_from_utf8(path).c_str(), wide_from_utf8(*target).c_str(), 0)) return 0;
    set_errno_from(GetLastError());
    return errno;
}

bool DosFiles::remove_temporary(const std::string& path) const {
    return is_temporary_name(last_component(path)) && DeleteFileW(wide_from_utf8(path).c_str());
}

void DosFiles::remove_stale_temporaries(const std::string& dos_name) const {
    auto resolved = resolve(dos_name);
    if (!resolved) return;
    const std::string directory = directory_of(*resolved);
    WIN32_FIND_DATAW entry;
    const std::string pattern = directory + kTemporaryPrefix + "*" + kTemporarySuffix;
    HANDLE search = FindFirstFileW(wide_from_utf8(pattern).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const std::string name = utf8_from_wide(entry.cFileName);
        if (!is_temporary_name(name)) continue;
        // A run under way holds it open, so that this open fails; one that was killed does not.
        HANDLE handle =
            CreateFileW(wide_from_utf8(directory + name).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

bool DosFiles::exists(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    return path && !path->empty() &&
           GetFileAttributesW(wide_from_utf8(*path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DosFiles::remove(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    return path && !path->empty() && DeleteFileW(wide_from_utf8(*path).c_str());
}

std::optional<uint64_t> DosFiles::free_space(const std::string& dos_name) const {
    auto path = resolve(dos_name);
    if (!path) return std::nullopt;
    std::wstring wide = wide_from_utf8(path->empty() ? "." : *path);
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(existing_directory_of(wide).c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

uint16_t DosFiles::current_drive() const {
    wchar_t here[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, here);
    if (n < 2 || n > MAX_PATH || here[1] != L':') return 0;  // a UNC path has no drive
    wchar_t letter = here[0] >= L'a' ? here[0] - (L'a' - L'A') : here[0];
    return letter >= L'A' && letter <= L'Z' ? static_cast<uint16_t>(letter - L'A' + 1) : 0;
}

std::vector<std::string> DosFiles::expand_wildcard(const std::string& pattern) const {
    size_t cut = pattern.find_last_of("\\/");
    if (cut == std::string::npos && pattern.size() >= 2 && pattern[1] == ':') cut = 1;
    const std::string leading =
        cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
    const std::string last = pattern.substr(leading.size());

    std::vector<std::string> found;
    std::string directory = leading;
    if (!leading.empty()) {
        auto path = resolve(leading);
        if (!path) return found;
        directory = *path;
        if (!directory.empty() && directory.back() != '\\' && directory.back() != '/' &&
            directory.back() != ':')
            directory += '\\';
    }
    // Every entry, matched here rather than by the system, whose patterns also match the short
    // 8.3 names and treat "*.*" differently.
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(wide_from_utf8(directory + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    std::vector<std::string> names;
    do {
        if (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE))
            continue;
        std::string name = utf8_from_wide(entry.cFileName);
        if (name.empty() || name.front() == '.' || !dos_pattern_matches(last, name)) continue;
        names.push_back(std::move(name));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(names.begin(), names.end());  // byte order, as on Linux
    for (auto& name : names) found.push_back(leading + name);
    return found;
}

ssize_t dos_read(int fd, void* buffer, size_t n) {
    return _read(fd, buffer, static_cast<unsigned>(std::min<size_t>(n, 0x7FFFFFFF)));
}

ssize_t dos_write(int fd, const void* buffer, size_t n) {
    const char* bytes = static_cast<const char*>(buffer);
    size_t stored = 0;
    while (stored < n) {
        int put = _write(fd, bytes + stored,
                         static_cast<unsigned>(std::min<size_t>(n - stored, 0x7FFFFFFF)));
        if (put < 0) return -1;
        if (put == 0) break;  // the disk takes nothing more: report the short count
        stored += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(stored);
}

std::optional<uint64_t> dos_file_length(int fd) {
    __int64 length = _filelengthi64(fd);
    if (length < 0) return std::nullopt;
    return static_cast<uint64_t>(length);
}

int dos_close(int fd) {
    return _close(fd);
}

int dos_sync(int fd) {
    return _commit(fd);
}

}  // namespace orva
