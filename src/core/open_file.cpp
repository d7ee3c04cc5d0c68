#include "core/open_file.h"

#include "platform/dos_files.h"

namespace orva {

OpenFile::~OpenFile() {
    close();
}

void OpenFile::adopt(int fd) {
    close();
    fd_ = fd;
}

int OpenFile::close() {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    return dos_close(fd);
}

}  // namespace orva
