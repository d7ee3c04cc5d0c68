"""The guest's parts: Debian's kernel image (fetched once into a cache, never installed on the
host), its driver modules, busybox, and a per-guest initramfs."""

import glob
import os
import re
import shutil
import subprocess

import initramfs

HERE = os.path.dirname(os.path.abspath(__file__))
BUSYBOX = "/bin/busybox"

# Loaded in this order; each module's own dependencies come first.
MODULES = ["virtio_pci", "virtio_console", "xhci_pci", "ftdi_sio"]


class Unavailable(Exception):
    """A part of the guest cannot be had here: the test is skipped, not failed."""


def _kernel_package():
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True,
                         text=True).stdout
    match = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)\b", out)
    return match.group(1) if match else None


def fetch_kernel(cache):
    """Returns (vmlinuz, modules directory), downloading the package only when the cache has
    none."""
    tree = os.path.join(cache, "kernel")
    found = sorted(glob.glob(os.path.join(tree, "boot", "vmlinuz-*")))
    if not found:
        package = _kernel_package()
        if not package:
            raise Unavailable("apt-cache names no kernel for linux-image-amd64 "
                              "(run apt-get update)")
        download = os.path.join(cache, "download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        # _apt cannot write into a root-owned build tree; the download is then done as root.
        got = subprocess.run(["apt-get", "download", "-q", package], cwd=download,
                             capture_output=True, text=True)
        debs = glob.glob(os.path.join(download, "*.deb"))
        if not debs:
            raise Unavailable(f"apt-get download {package} failed: {got.stderr.strip()[-300:]}")
        partial = tree + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        subprocess.run(["dpkg", "-x", debs[0], partial], check=True)
        os.rename(partial, tree)
        shutil.rmtree(download, ignore_errors=True)
        found = sorted(glob.glob(os.path.join(tree, "boot", "vmlinuz-*")))
    modules = glob.glob(os.path.join(tree, "lib", "modules", "*"))
    if not found or not modules:
        raise Unavailable(f"no kernel image or modules under {tree}")
    return found[-1], modules[0]


def _module_files(modules_dir):
    files = {}
    for path in glob.glob(os.path.join(modules_dir, "kernel", "**", "*.ko"), recursive=True):
        files[os.path.basename(path)[:-3].replace("-", "_")] = path
    return files


def _depends(path):
    with open(path, "rb") as f:
        data = f.read()
    match = re.search(rb"\0depends=([^\0]*)\0", data)
    if not match or not match.group(1):
        return []
    return [name.decode().replace("-", "_") for name in match.group(1).split(b",")]


def module_load_order(modules_dir, wanted=MODULES):
    files = _module_files(modules_dir)
    order = []

    def visit(name):
        if name in order:
            return
        if name not in files:
            raise Unavailable(f"module {name} is not in {modules_dir}")
        for dep in _depends(files[name]):
            visit(dep)
        order.append(name)

    for name in wanted:
        visit(name)
    return [(name, files[name]) for name in order]


def build_initramfs(path, modules_dir, orva, probe, case_script, files=()):
    """files: (name inside the guest, bytes) pairs, e.g. the batch to send."""
    if not os.path.exists(BUSYBOX):
        raise Unavailable(f"{BUSYBOX} is missing (Debian's busybox-static)")
    archive = initramfs.Archive()
    for name in ("dev", "proc", "sys", "tmp", "in"):
        archive.directory(name)
    archive.host_file("bin/busybox", BUSYBOX, 0o755)
    archive.host_file("init", os.path.join(HERE, "guest", "init"), 0o755)
    archive.host_file("lib.sh", os.path.join(HERE, "guest", "lib.sh"), 0o644)
    archive.host_file("orva", orva, 0o755)
    archive.host_file("line_probe", probe, 0o755)
    order = module_load_order(modules_dir)
    for name, module in order:
        archive.host_file(f"modules/{name}.ko", module, 0o644)
    archive.file("modules.list", "".join(name + "\n" for name, _ in order).encode())
    archive.file("case.sh", case_script.encode(), 0o644)
    for name, data in files:
        archive.file(name, data, 0o644)
    archive.write(path)
