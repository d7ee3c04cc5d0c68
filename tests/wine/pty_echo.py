"""A pty whose far end echoes every byte: prints the slave's path, then echoes until told to
stop (a line on stdin) or for at most 60 s."""
import os, select, sys, time, tty

master, slave = os.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
os.close(slave)
deadline = time.time() + 60
while time.time() < deadline:
    ready, _, _ = select.select([master, sys.stdin], [], [], 0.5)
    if sys.stdin in ready:
        break
    if master in ready:
        try:
            data = os.read(master, 4096)
        except OSError:  # no one has the slave open at the moment
            time.sleep(0.01)
            continue
        os.write(master, data)
