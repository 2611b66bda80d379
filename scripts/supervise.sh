#!/bin/sh
# Runs an installed suite's server as scripts/run.sh does, and watches over it:
#
#   scripts/supervise.sh plain|vnc PREFIX
#
# Starts the suite's client "OXA run" (it asks the stamp service for the stamp of every recording
# the server finishes) and the server; in vnc mode the server's window goes to a private X
# display served over VNC on 127.0.0.1 (scripts/vnc.sh). When the server dies, its watchdog
# Protect starts it again in a session of its own; the client runs on and stamps what the new
# server records. Everything started here ends when the suite's server has ended cleanly (flag
# 2), when no server runs and the watchdog has given up, or on SIGTERM or SIGINT, which close the
# running server (whichever it is) as its window's close does.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 plain|vnc PREFIX" >&2
    exit 2
fi
mode=$1
prefix=$(cd "$2" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd)
velmo="$prefix/VELMO"
server="$velmo/Tessly"
protect="$velmo/Protect"
client="$prefix/OXA/OXA"
flagfile="$velmo/Flag.ini"
# Seconds a closing server may take (its stop of recording waits up to 3 s per device).
close_wait=120

# The processes running a program of this suite, found by their executable's path (one find:
# a shell loop over /proc took seconds on a busy machine).
pids_of() {
    find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$1" -o -lname "$1 (deleted)" \) \
        2>/dev/null | sed 's|^/proc/\([0-9]*\)/exe$|\1|'
    return 0
}
flag() { sed -n 's/^[[:space:]]*flag[[:space:]]*=[[:space:]]*\([0-9]\).*/\1/p' "$flagfile" 2>/dev/null | head -n 1; }
nap() {
    sleep 1 &
    wait $! 2>/dev/null || true
}

client_pid=""
vnc_state=""
finish() {
    if [ -n "$client_pid" ]; then
        kill "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
    fi
    [ -n "$vnc_state" ] && "$here/vnc.sh" stop "$vnc_state" || true
}
trap finish EXIT

closing=0
termed=" "
# Closes every server of the suite that has not been asked yet, as its window's close does.
close_servers() {
    closing=1
    for pid in $(pids_of "$server"); do
        case "$termed" in *" $pid "*) continue ;; esac
        kill -TERM "$pid" 2>/dev/null || true
        termed="$termed$pid "
    done
}
trap close_servers INT TERM

case "$mode" in
vnc)
    vnc_state="$prefix/config/vnc"
    out=$("$here/vnc.sh" start "$vnc_state")
    display=$(echo "$out" | sed -n 's/^DISPLAY=//p')
    port=$(echo "$out" | sed -n 's/^PORT=//p')
    export DISPLAY="$display" XAUTHORITY="$vnc_state/Xauthority" QT_QPA_PLATFORM=xcb
    unset WAYLAND_DISPLAY
    echo "run: the server's window is on display $display, served by VNC on 127.0.0.1:$port only."
    echo "run: from another machine: ssh -N -L 5900:127.0.0.1:$port $(id -un)@$(hostname), then a"
    echo "run: VNC viewer to localhost:5900; the password is in $vnc_state/password (yours only)."
    ;;
plain)
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "run: no display found; the server runs under Qt's offscreen platform (recording works)."
    else
        echo "run: starting the server on display ${DISPLAY:-$WAYLAND_DISPLAY}."
    fi
    ;;
*)
    echo "usage: $0 plain|vnc PREFIX" >&2
    exit 2
    ;;
esac

cd "$velmo"
if [ -x "$client" ]; then
    "$client" run >"$prefix/OXA/run.log" 2>&1 &
    client_pid=$!
    echo "run: the suite's client watches the recordings (log in $prefix/OXA/run.log)."
    echo "run: add a camera with: $client device add IP --user USER --password-stdin"
fi
"$server" &
server_pid=$!
echo "run: the server runs (pid $server_pid); its watchdog's log: $velmo/LogFile/Protect.log"

status=0
wait "$server_pid" || status=$?
while kill -0 "$server_pid" 2>/dev/null; do
    wait "$server_pid" || status=$?
done
# The server started here has ended. Unless it ended cleanly, its watchdog starts another.
while :; do
    if [ -n "$(pids_of "$server")" ]; then
        # A server the watchdog started: how the first one ended no longer counts. When closing,
        # it is closed too.
        status=0
        [ "$closing" = 1 ] && close_servers
        nap
        continue
    fi
    [ "$(flag)" = 2 ] && break
    if [ "$closing" = 1 ]; then
        # No server runs and none ended cleanly: the watchdog must not start one after us.
        for pid in $(pids_of "$protect"); do kill -TERM "$pid" 2>/dev/null || true; done
    elif [ -z "$(pids_of "$protect")" ]; then
        echo "run: the server is not running and its watchdog has ended; see" \
            "$velmo/LogFile/Protect.log" >&2
        status=1
    else
        nap
        continue
    fi
    # A watchdog that was just starting the next server: that one is seen, and closed, above.
    nap
    [ -n "$(pids_of "$server")" ] && continue
    break
done
exit "$status"
