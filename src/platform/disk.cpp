#include "platform/disk.h"

#include "platform/dos_files.h"

namespace orva {

std::optional<uint64_t> DosDisk::free_space(const std::string& dos_name) {
    return DosFiles(environment_).free_space(dos_name);
}

ssize_t DosDisk::write(int fd, const void* buffer, size_t n) {
    return dos_write(fd, buffer, n);
}

int DosDisk::sync(int fd) {
    return dos_sync(fd);
}

int DosDisk::give_name(const std::string& path, const std::string& dos_name) {
    return DosFiles(environment_).give_name(path, dos_name);
}

}  // namespace orva
