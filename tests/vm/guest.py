"""One QEMU guest: its command line, its trace reader and what its console reported."""

import base64
import os
import re
import subprocess
import threading

QEMU = "qemu-system-x86_64"


class Report:
    """What a guest's case script printed on the virtio console, taken apart."""

    def __init__(self, text):
        self.text = text
        self.statuses = [int(s) for s in re.findall(r"^@@STATUS (-?\d+)", text, re.M)]
        self.blocks = {}
        for name, body in re.findall(r"^@@BEGIN (\S+)\n(.*?)^@@END \1$", text, re.M | re.S):
            self.blocks.setdefault(name, []).append(
                base64.b64decode("".join(body.split())).decode("latin-1"))
        self.files = {name: (int(size), md5) for name, size, md5 in
                      re.findall(r"^@@FILE (\S+) (\d+) ([0-9a-f]{32})$", text, re.M)}
        self.probe = re.findall(r"^PROBE (.*)$", text, re.M)
        self.kmsg = re.findall(r"^KMSG (.*)$", text, re.M)
        self.devices = dict(re.findall(r"^@@DEVICE (\S+) (\S+)$", text, re.M))
        self.esc_typed = "@@ESC typed" in text
        self.done = "@@DONE" in text
        self.errors = re.findall(r"^@@ERROR (.*)$", text, re.M)

    def console(self, index=0):
        runs = self.blocks.get("console", [])
        return runs[index] if index < len(runs) else ""

    def status(self, index=0):
        return self.statuses[index] if index < len(self.statuses) else None


class Guest:
    def __init__(self, name, work, kernel, initrd, accel, port_args):
        self.name = name
        self.console_path = os.path.join(work, f"{name}.console")
        self.qmp_path = os.path.join(work, f"{name}.qmp")
        self.stderr_path = os.path.join(work, f"{name}.stderr")
        self.command = [
            QEMU, "-accel", accel, "-m", "256", "-smp", "1", "-nodefaults", "-display", "none",
            "-no-reboot", "-kernel", kernel, "-initrd", initrd,
            "-append", "console=hvc0 quiet panic=-1",
            "-device", "virtio-serial-pci",
            "-chardev", f"file,id=con,path={self.console_path}",
            "-device", "virtconsole,chardev=con",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-trace", "serial_write", "-trace", "serial_update_parameters",
        ] + port_args
        if accel == "kvm":
            self.command[3:3] = ["-cpu", "host"]
        self.process = None
        self.trace_lines = []

    def start(self, trace):
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, errors="replace")

        def follow():
            with open(self.stderr_path, "w") as log:
                for line in self.process.stderr:
                    if trace:
                        trace.feed(line)
                    if not line.startswith("serial_"):
                        log.write(line)

        self.reader = threading.Thread(target=follow, daemon=True)
        self.reader.start()

    def wait(self, timeout):
        try:
            self.process.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return False

    def report(self):
        try:
            with open(self.console_path, "r", errors="replace") as f:
                return Report(f.read().replace("\r\n", "\n"))
        except FileNotFoundError:
            return Report("")

    def stderr_text(self):
        try:
            with open(self.stderr_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""
