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
# running server (whichever it is) as its window's close does; the client is stopped only once
# the server has ended, so it still asks for the stamps of the files the stop cut.
#
# A hang-up (the terminal closed, the SSH session dropped) ends nothing: the script, the client
# and the server ignore it, and what the script says after it is lost without stopping it.
# While the suite runs already (another supervision, or its server or watchdog), it says so and
# starts nothing (scripts/suite_lock.sh).
set -eu
# Ignored here, so also by every program started from here.
trap '' HUP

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

. "$here/suite_lock.sh"
suite_lock "$prefix" || exit 1

# Lines for whoever watches the script; after a hang-up nobody does, and a failed write must not
# end the supervision (set -e).
say() { echo "$@" 2>/dev/null || true; }
say_err() { echo "$@" >&2 2>/dev/null || true; }
# The flag file's flag; like pids_of, not cut short by a Ctrl-C.
flag() {
    (
        trap '' INT
        sed -n 's/^[[:space:]]*flag[[:space:]]*=[[:space:]]*\([0-9]\).*/\1/p' "$flagfile" \
            2>/dev/null | head -n 1
    )
}
nap() {
    sleep 1 &
    wait $! 2>/dev/null || true
}

client_pid=""
vnc_state=""
finish() {
    if [ -n "$client_pid" ]; then
        # It asks for the stamps of what the server finished last and waits for them (up to 30 s).
        kill "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
    fi
    [ -n "$vnc_state" ] && "$here/vnc.sh" stop "$vnc_state" 9>&- || true
    suite_unlock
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
    out=$("$here/vnc.sh" start "$vnc_state" 9>&-)
    display=$(echo "$out" | sed -n 's/^DISPLAY=//p')
    port=$(echo "$out" | sed -n 's/^PORT=//p')
    export DISPLAY="$display" XAUTHORITY="$vnc_state/Xauthority" QT_QPA_PLATFORM=xcb
    unset WAYLAND_DISPLAY
    say "run: the server's window is on display $display, served by VNC on 127.0.0.1:$port only."
    say "run: from another machine: ssh -N -L 5900:127.0.0.1:$port $(id -un)@$(hostname), then a"
    say "run: VNC viewer to localhost:5900; the password is in $vnc_state/password (yours only)."
    ;;
plain)
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        say "run: no display found; the server runs under Qt's offscreen platform (recording works)."
    else
        say "run: the server's window goes to display ${DISPLAY:-$WAYLAND_DISPLAY} (when that" \
            "display cannot be reached, the server says so and runs offscreen)."
    fi
    ;;
*)
    echo "usage: $0 plain|vnc PREFIX" >&2
    exit 2
    ;;
esac

cd "$velmo"
if [ -x "$client" ]; then
    # Ctrl-C reaches the client too: it ignores it, and is stopped after the server (finish).
    # Its log is appended to: what an earlier client did stays.
    (
        trap '' INT
        exec "$client" run
    ) >>"$prefix/OXA/run.log" 2>&1 9>&- &
    client_pid=$!
    say "run: the suite's client watches the recordings (log in $prefix/OXA/run.log)."
    say "run: add a camera with: $client device add IP --user USER --password-stdin"
fi
"$server" 9>&- &
server_pid=$!
say "run: the server runs (pid $server_pid); its watchdog's log: $velmo/LogFile/Protect.log"
say "run: the suite runs as pid $$: Ctrl-C here, or kill $$ from anywhere, stops it."

status=0
while :; do
    # A signal's trap cuts a wait short; the server's own status comes from the last one.
    if wait "$server_pid"; then status=0; else status=$?; fi
    kill -0 "$server_pid" 2>/dev/null || break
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
    if [ "$(flag)" = 2 ]; then
        # Closed as asked: however the wait for it was cut short, the stop was clean.
        [ "$closing" = 0 ] || status=0
        break
    fi
    if [ "$closing" = 1 ]; then
        # No server runs and none ended cleanly: the watchdog must not start one after us.
        for pid in $(pids_of "$protect"); do kill -TERM "$pid" 2>/dev/null || true; done
    elif [ -z "$(pids_of "$protect")" ]; then
        say_err "run: the server is not running and its watchdog has ended; see" \
            "$velmo/LogFile/Protect.log"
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
# Every end says why, in the same place as the start did.
if [ "$closing" = 1 ]; then
    say "run: stopped as asked (Ctrl-C or SIGTERM); the client asks for the last stamps (log in" \
        "$prefix/OXA/run.log)."
elif [ "$status" = 0 ]; then
    say "run: the server was closed from its window; the suite stops."
fi
exit "$status"
