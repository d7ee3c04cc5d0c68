#include "options.h"

namespace nullmodem {

const char* help_text() {
    return R"(Usage: orva-nullmodem [options]
A virtual null-modem cable between two ends, a and b, with optional line faults.

Ends:
  --a KIND, --b KIND   KIND is one of
                         rfc2217[:PORT]  an RFC 2217 (Telnet COM-PORT) server on
                                         127.0.0.1; PORT 0 or none picks a free port.
                                         One client at a time; a later client may
                                         connect after the first has left.
                         pty             a pseudo-terminal; its slave path is printed.
                       Both default to rfc2217 on a free port.

Line:
  --rate N             Line rate in bit/s (default 115200). Clients that ask for the
                       rate, data size, parity or stop size are told the cable's own;
                       a client's request to change them is answered the same way.
  --format PDS         Parity N/O/E/M/S, data bits 5-8, stop bits 1-2 (default N81).
                       One character costs 1 start + data + parity + stop bits.
                       The format sets the timing and the answers only: every byte
                       is carried whole, also with fewer than 8 data bits.
  --unpaced            Relay as fast as possible; the rate is still reported.
  --timeout S          End after S seconds whatever happens (default 600).
  --verbose            Log connections, control requests and faults on stderr.
  --help               This text.

Once both ends are up it prints one line and flushes it:
  READY a=<name> b=<name>
where <name> is rfc2217://127.0.0.1:PORT or the pty slave path. It ends when both
ends have been opened and closed again (status 0) or at the timeout (status 3).
Status 2: bad command line; 1: an end could not be set up.

The cable crosses the modem lines: each end's RTS is the other end's CTS, its DTR
the other end's DSR and DCD. A closed end's RTS and DTR are off. An RFC 2217 client
starts with RTS and DTR on and changes them with SET-CONTROL; it is sent
NOTIFY-MODEMSTATE on connection, when it sets the modem-state mask, when it asks,
and on every change. A pty cannot show or set modem lines: the program on a pty end
counts as having RTS and DTR on while it holds the pty open.
A break (SET-CONTROL break on) reaches the other end in order with the data as
NOTIFY-LINESTATE with the break bit (0x10) followed by one NUL data byte. Line-state
notices go only to clients that set a line-state mask (initially 0, as RFC 2217
says). A pty end receives a break as the NUL byte alone, and cannot send one.
Data sent while the other end is closed is lost, as on a real cable.

Faults. END is a or b. Byte numbers count, from 1, the data bytes that END sends
(the direction END->other end), including bytes dropped by --drop. Times are
seconds after both ends were first open.
  --corrupt END:N[=VALUE]      Byte N arrives as VALUE (decimal or 0x..); without a
                               value, with its lowest bit flipped.
  --parity-error END:N         Byte N arrives with a parity error: an RFC 2217 end
                               is sent NOTIFY-LINESTATE 0x04 just before it.
  --framing-error END:N        The same with a framing error (0x08).
                               A pty end gets such bytes unmarked (it cannot be told).
  --drop END:N[+COUNT]         Bytes N..N+COUNT-1 are lost (COUNT defaults to 1).
  --drop-carrier END@byte:N    END's DCD goes low once END has sent N bytes,
  --drop-carrier END@rx:N      ... once END has received N bytes,
  --drop-carrier END@time:S    ... S seconds after the link came up.
                               It stays low from then on. A pty end
                               cannot see DCD: its pty is hung up instead (the
                               master is closed, which ends that end and loses
                               what its program had not read yet).
  --hold-cts END:START+LENGTH  END's CTS reads low from START for LENGTH seconds
                               (a pty end cannot see it).
  --stall END:START+LENGTH     Nothing END sends moves for LENGTH seconds from START;
                               what it sends meanwhile waits (it is not lost).
Every fault option may be given more than once.
)";
}

}  // namespace nullmodem
