# Shared set-up for the scripts: install what is missing, only when it is missing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# need_packages PKG... : apt-get install the Debian packages that are not installed yet.
need_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        local sudo=""
        [[ $(id -u) -ne 0 ]] && sudo="sudo"
        apt_waiting_for_lock $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt_waiting_for_lock $sudo apt-get install -y -qq \
            "${missing[@]}"
    fi
}

# apt_waiting_for_lock COMMAND... : runs an apt-get command; while another apt or dpkg (an
# unattended upgrade, say) holds its lock, waits for it, up to ORVA_APT_LOCK_WAIT seconds
# (default 600), and then fails with apt's own message.
apt_waiting_for_lock() {
    local deadline=$((SECONDS + ${ORVA_APT_LOCK_WAIT:-600})) output status
    while true; do
        status=0
        output=$("$@" -o DPkg::Lock::Timeout=60 2>&1) || status=$?
        if ((status == 0)); then return 0; fi
        if ! grep -qE "Could not get lock|Unable to acquire|Unable to lock" <<<"$output" ||
            ((SECONDS >= deadline)); then
            echo "$output" >&2
            return "$status"
        fi
        echo "Waiting for another package manager to finish: ${output%%$'\n'*}" >&2
        sleep "${ORVA_APT_RETRY_SECONDS:-5}"
    done
}

build_tools() { need_packages g++ cmake make; }

# configure_and_build DIR [cmake options...]
configure_and_build() {
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}
