"""A raw TCP port for one end of the null-modem: tcp_pty_bridge.py PTY listens on 127.0.0.1 at
a free port, prints it, and relays bytes between the one client it accepts and the pty's slave
until either side ends (or for at most 90 s)."""
import os, select, socket, sys, time, tty

pty = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(pty)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
listener.settimeout(60)
client, _ = listener.accept()
deadline = time.time() + 90
while time.time() < deadline:
    ready, _, _ = select.select([pty, client], [], [], 0.5)
    if client in ready:
        data = client.recv(65536)
        if not data:
            break
        while data:
            data = data[os.write(pty, data):]
    if pty in ready:
        try:
            data = os.read(pty, 65536)
        except OSError:  # the null-modem has gone
            break
        client.sendall(data)
client.close()
