"""Writes an initramfs (the kernel's "newc" cpio format) from a list of entries."""

import os
import stat

TRAILER = "TRAILER!!!"


def _header(ino, mode, size, name_len, nlink=1):
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, 0, 0, name_len, 0]
    return b"070701" + b"".join(b"%08X" % f for f in fields)


def _pad(n):
    return b"\0" * ((4 - n % 4) % 4)


class Archive:
    """Collects directories, files and symbolic links; write() lays them out in order."""

    def __init__(self):
        self.entries = []  # (name, mode, data)
        self.dirs = set()

    def directory(self, name):
        name = name.strip("/")
        if not name or name in self.dirs:
            return
        self.directory(os.path.dirname(name))
        self.dirs.add(name)
        self.entries.append((name, stat.S_IFDIR | 0o755, b""))

    def file(self, name, data, mode=0o644):
        name = name.strip("/")
        self.directory(os.path.dirname(name))
        self.entries.append((name, stat.S_IFREG | mode, data))

    def host_file(self, name, path, mode=None):
        with open(path, "rb") as f:
            data = f.read()
        self.file(name, data, mode if mode is not None else os.stat(path).st_mode & 0o777)

    def symlink(self, name, target):
        name = name.strip("/")
        self.directory(os.path.dirname(name))
        self.entries.append((name, stat.S_IFLNK | 0o777, target.encode()))

    def write(self, path):
        out = bytearray()
        for ino, (name, mode, data) in enumerate(self.entries + [(TRAILER, 0, b"")], start=1):
            encoded = name.encode() + b"\0"
            head = _header(ino, mode, len(data), len(encoded))
            out += head + encoded + _pad(len(head) + len(encoded)) + data + _pad(len(data))
        with open(path, "wb") as f:
            f.write(out)
