"""The far serial device for the ser2net check: one end of a pty pair.

Prints the slave's path (for ser2net to open), then echoes every byte that arrives and keeps a
copy of them in RECEIVED_FILE, until the slave is closed for good or the time is up.
"""
import os
import pty
import select
import sys
import time
import tty

received_file, seconds = sys.argv[1], float(sys.argv[2])
master, slave = pty.openpty()
tty.setraw(master)
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
deadline = time.monotonic() + seconds
with open(received_file, "wb", buffering=0) as received:
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:  # no one has the slave open at the moment
            time.sleep(0.05)
            continue
        received.write(data)
        os.write(master, data)
