#!/usr/bin/env python3
"""version_resource.py EXE VERSION: the PE file's version resource says VERSION.

Reads the resource section as Windows does (no Wine, no tool that builds resources): the
RT_VERSION entry, its fixed file info (file and product version numbers) and the strings of its
StringFileInfo table. Prints what it found; exit status 0 when FileVersion and ProductVersion
are VERSION and the fixed numbers are its major and minor parts, 1 otherwise.
"""
import struct
import sys

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, optional_size = struct.unpack_from("<2xH12xH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        # Data directory 2 is the resource table.
        self.rsrc_rva, self.rsrc_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            at = table + 40 * i
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((rva, max(vsize, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resource_entries(self, directory):
        """(id or name, is_directory, offset within the resource section) of one directory."""
        base = self.offset(self.rsrc_rva)
        named, numbered = struct.unpack_from("<12xHH", self.data, base + directory)
        for i in range(named + numbered):
            ident, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
            yield ident, bool(target & 0x80000000), target & 0x7FFFFFFF

    def version_blocks(self):
        """The bytes of every RT_VERSION resource."""
        if not self.rsrc_rva:
            return []
        found = []
        base = self.offset(self.rsrc_rva)
        for ident, is_dir, at in self.resource_entries(0):
            if ident != RT_VERSION or not is_dir:
                continue
            for _, name_is_dir, name_at in self.resource_entries(at):
                for _, lang_is_dir, entry in (self.resource_entries(name_at) if name_is_dir else []):
                    if lang_is_dir:
                        continue
                    rva, size = struct.unpack_from("<II", self.data, base + entry)
                    start = self.offset(rva)
                    found.append(self.data[start:start + size])
        return found


def align4(n):
    return (n + 3) & ~3


def parse_block(data, at):
    """One VS_VERSIONINFO-style node: (key, value bytes, is_text, children, end offset)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_bytes]
    children = []
    child = align4(value_at + value_bytes)
    while child < end:
        node = parse_block(data, child)
        children.append(node)
        child = align4(node[4])
    return key, value, kind == 1, children, end


def read_version(block):
    key, fixed, _, children, _ = parse_block(block, 0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"the root is {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != FIXED_SIGNATURE:
        raise ValueError(f"fixed file info signature {signature:#x}")
    strings = {}
    for child_key, _, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, _, entries, _ in tables:
            for name, value, _, _, _ in entries:
                strings[name] = value.decode("utf-16-le").rstrip("\0")
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


def main():
    exe, version = sys.argv[1], sys.argv[2]
    with open(exe, "rb") as f:
        blocks = Pe(f.read()).version_blocks()
    if len(blocks) != 1:
        print(f"FAIL: {exe} has {len(blocks)} version resources, not one")
        return 1
    file_numbers, product_numbers, strings = read_version(blocks[0])
    print(f"fixed file version {file_numbers}, product version {product_numbers}")
    for name in sorted(strings):
        print(f"  {name} = {strings[name]}")
    major, minor = (int(part) for part in version.split(".")[:2])
    expected_numbers = (major, minor, 0, 0)
    problems = []
    for name in ("FileVersion", "ProductVersion"):
        if strings.get(name) != version:
            problems.append(f"{name} is {strings.get(name)!r}, not {version!r}")
    if file_numbers != expected_numbers or product_numbers != expected_numbers:
        problems.append(f"the fixed numbers are not {expected_numbers}")
    if strings.get("OriginalFilename") != "orva.exe":
        problems.append(f"OriginalFilename is {strings.get('OriginalFilename')!r}")
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
