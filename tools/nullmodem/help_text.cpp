#include "options.h"

namespace nullmodem {

const char* help_text() {
    return R"(Usage: orva-nullmodem [options]
A virtual null-modem cable between two ends, a and b, with optional line faults.

Ends:
  --a KIND, --b KIND   KIND is one of
                         rfc2217[:PORT]  an RFC 2217 (Telnet COM-PORT) server on
                                         127.0.0.1; PORT 0 or none picks a free port.
                         pty             a pseudo-terminal; its slave path is printed.
                       Both default to rfc2217 on a free port.

Line:
  --rate N             Starting line rate of both ends in bit/s (default 115200).
  --format PDS         Starting format of both ends: parity N/O/E/M/S, data bits 5-8,
                       stop bits 1-2 (default N81). One character costs 1 start +
                       data + parity + stop bits.
  --unpaced            Relay as fast as possible; the rates are still reported.
  --once               End after one session (status 0).
  --timeout S          End after S seconds whatever happens (status 3). Without it
                       the cable has no time limit.
  --verbose            Log connections, sessions, control requests and faults on stderr.
  --help               This text.
  --version            The program's name and version.

Once both ends are up it prints one line and flushes it:
  READY a=<name> b=<name>
where <name> is rfc2217://127.0.0.1:PORT or the pty slave path. It then serves one
session after another until it is stopped: SIGINT (Ctrl-C) or SIGTERM end it with
status 0. Status 2: bad command line; 1: an end could not be set up.

Sessions. The cable joins two powered PCs. A session begins when both ends have a
program attached and is over when both of those programs have left; then the cable
is ready for the next one, whichever end comes first.
  - Between sessions, an end with no program attached is an idle powered port: RTS
    and DTR on. So the first program to attach sees CTS, DSR and DCD present, and
    data it sends meanwhile is lost, as on a real cable.
  - During a session, a program that goes away (closes or crashes) drops its RTS and
    DTR: the far end sees CTS, DSR and DCD fall (a lost carrier) and keeps seeing
    them low until its own program has left too. A program that attaches to the
    vacated end meanwhile sees the same dark line, and what it sends is lost.
  - What a program sent before it went away still crosses the line first, at the
    line rate, as a UART drains before its lines drop (for 30 s at most if the far
    end takes nothing); only then do its lines fall. What was on its way to it is
    lost, and what it did not read is not there for the next program.

Rate and format. Each end has its own, as a real port does; every program that
attaches finds the starting values of --rate and --format. An RFC 2217 client may
set them (SET-BAUDRATE 50 to 100000000, SET-DATASIZE 5-8, SET-PARITY, SET-STOPSIZE 1
or 2) and is answered with the value it set; value 0 asks, and a value the port
cannot take is answered with the one it keeps. Each direction is paced at the
sending end's rate and format: a character arrives no sooner than the line could
have carried it, and what has arrived is handed over at most once a millisecond,
all in one piece, so a program that waits in read() wakes no more than a thousand
times a second at any rate. While the two ends' rates or formats differ, every
byte arrives garbled, repeatably: all its bits inverted (0x12 arrives as 0xED), with
a framing error (NOTIFY-LINESTATE 0x08 just before it). A break stays a break. When
they match, every byte is carried whole, also with fewer than 8 data bits.
A pty end: the cable reads the slave's termios through the master, so the rate and
stop bits that the program on the pty sets (stty, tcsetattr) are that end's. Linux
keeps every pty at 8 data bits without parity, so for a pty end parity and data
bits are always those of --format. A pty end cannot be told of framing errors: it
gets the garbled bytes unmarked.

Modem lines. The cable crosses them: each end's RTS is the other end's CTS, its DTR
the other end's DSR and DCD. An RFC 2217 client starts with RTS and DTR on and
changes them with SET-CONTROL; it is sent NOTIFY-MODEMSTATE on connection, when it
sets the modem-state mask, when it asks, and on every change. One client at a time
is served at each end; a second is sent "Port already in use" and disconnected,
and a later one may connect after the first has left. A pty
cannot show or set modem lines: the program on a pty end counts as having RTS and
DTR on while it holds the pty open, and it is not told of a lost carrier.
A break (SET-CONTROL break on) reaches the other end in order with the data as
NOTIFY-LINESTATE with the break bit (0x10) followed by one NUL data byte. Line-state
notices go only to clients that set a line-state mask (initially 0, as RFC 2217
says). A pty end receives a break as the NUL byte alone, and cannot send one.

Faults. END is a or b. Byte numbers count, from 1, the data bytes that END sends
(the direction END->other end), including bytes dropped by --drop. Times are
seconds after the session began. Each session starts the counts and times again.
  --corrupt END:N[=VALUE]      Byte N arrives as VALUE (decimal or 0x..); without a
                               value, with its lowest bit flipped.
  --parity-error END:N         Byte N arrives with a parity error: an RFC 2217 end
                               is sent NOTIFY-LINESTATE 0x04 just before it.
  --framing-error END:N        The same with a framing error (0x08).
                               A pty end gets such bytes unmarked (it cannot be told).
  --drop END:N[+COUNT]         Bytes N..N+COUNT-1 are lost (COUNT defaults to 1).
  --drop-carrier END@byte:N    END's DCD goes low once END has sent N bytes,
  --drop-carrier END@rx:N      ... once END has received N bytes,
  --drop-carrier END@time:S    ... S seconds after the session began.
                               It stays low for the rest of the session. A pty end
                               cannot see DCD: its pty is hung up instead (the
                               master is closed, which ends that end for good and
                               loses what its program had not read yet).
  --hold-cts END:START+LENGTH  END's CTS reads low from START for LENGTH seconds
                               (a pty end cannot see it).
  --stall END:START+LENGTH     Nothing END sends moves for LENGTH seconds from START;
                               what it sends meanwhile waits (it is not lost).
Every fault option may be given more than once.
)";
}

}  // namespace nullmodem
