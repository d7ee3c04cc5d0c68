# Helpers for the case scripts that the host writes into each guest as /case.sh.

# wait_for_device PATH: a USB adapter's tty appears some time after its driver is loaded.
wait_for_device() {
    for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done
    echo "@@ERROR $1 never appeared"
    return 1
}

# line_setup DEV RATE: the line's rate and format, as a user sets them before a run.
line_setup() {
    stty -F "$1" "$2" cs8 -parenb -cstopb raw -echo clocal
}

# start_orva ARGS...: runs orva in the background with its console in /tmp/out and its
# keyboard on the FIFO /tmp/keys (fd 3 here), so that ESC can be typed later.
start_orva() {
    rm -f /tmp/keys
    mkfifo /tmp/keys
    /orva "$@" </tmp/keys >/tmp/out 2>&1 &
    ORVA_PID=$!
    exec 3>/tmp/keys
}

# type_esc_when TEXT: ESC once the run has shown TEXT (at most 60 s), e.g. a block count.
type_esc_when() {
    for _ in $(seq 600); do
        grep -q "$1" /tmp/out 2>/dev/null && break
        sleep 0.1
    done
    printf '\033' >&3
    echo "@@ESC typed"
}

# type_esc_later TEXT SECS: ESC SECS seconds after the run has shown TEXT, if it still runs: a
# user who gives up on a line gone quiet, before the run's own minute would.
type_esc_later() {
    for _ in $(seq 600); do
        grep -q "$1" /tmp/out 2>/dev/null && break
        sleep 0.1
    done
    sleep "$2"
    # Not once it has ended (a zombie not yet waited for counts as ended).
    case "$(cat "/proc/$ORVA_PID/stat" 2>/dev/null)" in "" | *") Z "*) return 0 ;; esac
    printf '\033' >&3
    echo "@@ESC typed"
}

# report_unplug DEV: whether DEV is still there and what the kernel said of the disconnect.
report_unplug() {
    [ -e "$1" ] && echo "@@DEVICE $1 present" || echo "@@DEVICE $1 gone"
    dmesg | grep -i disconnect | sed 's/^/KMSG /'
}

# finish_orva: waits for the run and reports its status and console text.
finish_orva() {
    wait "$ORVA_PID"
    echo "@@STATUS $?"
    exec 3>&-
    report_file console /tmp/out
}

report_file() {
    echo "@@BEGIN $1"
    base64 "$2"
    echo "@@END $1"
}

# report_dir DIR: name, size and MD5 of every file left in DIR.
report_dir() {
    for f in "$1"/*; do
        [ -f "$f" ] || continue
        echo "@@FILE $(basename "$f") $(stat -c %s "$f") $(md5sum <"$f" | cut -d' ' -f1)"
    done
}
