#!/bin/sh
# Runs an installed suite's server as scripts/run.sh does, and watches over it:
#
#   scripts/supervise.sh plain|vnc PREFIX
#
# Starts the suite's client "OXA run" (it asks the stamp service for the stamp of every recording
# the server finishes) and the server; in vnc mode the server's window goes to a private X
# display served over VNC on 127.0.0.1 (scripts/vnc.sh). When the server dies, its watchdog
# Protect starts it again in a session of its own; the client runs on and stamps what the new
# server records. When the client dies (killed, crashed), this script starts it again, after a
# pause that grows as the watchdog's does, and says so, here and in the client's log. Everything
# started here ends when the suite's server has ended cleanly (flag 2), when no server runs and
# the watchdog has given up, or on SIGTERM or SIGINT, which close the running server (whichever
# it is) as its window's close does; the client is stopped only once the server has ended, so it
# still asks for the stamps of the files the stop cut. The suite's lock is held until the client
# has ended too, whatever signals come meanwhile.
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
client_log="$prefix/OXA/run.log"
vnc_state=""
finish() {
    if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
        # It asks for the stamps of what the server finished last and waits for them (up to 30 s).
        say "run: the client asks for the last stamps before the suite ends (at most 30 s)."
        kill "$client_pid" 2>/dev/null || true
        # A second Ctrl-C cuts a wait short: the lock goes only once the client has ended, so
        # that no second run of the suite starts beside it.
        while kill -0 "$client_pid" 2>/dev/null; do
            wait "$client_pid" 2>/dev/null || true
        done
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
# The trap only takes note; the loops below close the servers, within a second (a trap cuts the
# pause short). A trap that closed them itself ran inside the one before at a second Ctrl-C,
# and the shell then left the script half-way, its client running and its lock gone.
trap 'closing=1' INT TERM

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

# A line about the client: here and in the client's own log, where whoever looks for why a
# recording has no stamp looks.
say_client() {
    say "$@"
    echo "$(date '+%Y-%m-%d %H:%M:%S') $*" >>"$client_log" 2>/dev/null || true
}
# The seconds since the epoch; like pids_of, not cut short by a Ctrl-C.
now() { (trap '' INT; date +%s); }
# The client is kept going as the watchdog keeps the server: a pause of 2 s before it starts
# again, doubled for each start since it last ran 30 s, at most 60 s.
client_first_pause=2
client_max_pause=60
client_steady_run=30
client_pause=$client_first_pause
client_started=0
client_due=""
start_client() {
    # Ctrl-C reaches the client too: it ignores it, and is stopped after the server (finish).
    # Its log is appended to: what an earlier client did stays.
    (
        trap '' INT
        exec "$client" run
    ) >>"$client_log" 2>&1 9>&- &
    client_pid=$!
    client_started=$(now)
}
# Starts the client again when it has died, once its pause has passed. Not while the suite
# closes: the client is stopped then anyway.
keep_client() {
    [ -n "$client_pid" ] && [ "$closing" = 0 ] || return 0
    if [ -z "$client_due" ]; then
        kill -0 "$client_pid" 2>/dev/null && return 0
        if wait "$client_pid" 2>/dev/null; then code=0; else code=$?; fi
        if [ "$code" -gt 128 ]; then
            ended="was killed by signal $((code - 128))"
        else
            ended="exited with status $code"
        fi
        at=$(now)
        [ $((at - client_started)) -lt "$client_steady_run" ] || client_pause=$client_first_pause
        client_due=$((at + client_pause))
        say_client "run: the suite's client (OXA run, pid $client_pid) $ended: no recording" \
            "is stamped until it runs again; it is started again in $client_pause s."
        return 0
    fi
    [ "$(now)" -ge "$client_due" ] || return 0
    client_due=""
    start_client
    client_pause=$((client_pause * 2))
    [ "$client_pause" -le "$client_max_pause" ] || client_pause=$client_max_pause
    say_client "run: the suite's client was started again (pid $client_pid)."
}

cd "$velmo"
if [ -x "$client" ]; then
    start_client
    say "run: the suite's client watches the recordings (log in $client_log)."
    say "run: add a camera with: $client device add IP --user USER --password-stdin"
fi
"$server" 9>&- &
server_pid=$!
say "run: the server runs (pid $server_pid); its watchdog's log: $velmo/LogFile/Protect.log"
say "run: the suite runs as pid $$: Ctrl-C here, or kill $$ from anywhere, stops it."

# Looked at every second, so that a client that died is started again meanwhile.
while kill -0 "$server_pid" 2>/dev/null; do
    [ "$closing" = 0 ] || close_servers
    keep_client
    nap
done
# It has ended: the wait returns its status at once.
if wait "$server_pid"; then status=0; else status=$?; fi
# The server started here has ended. Unless it ended cleanly, its watchdog starts another.
while :; do
    if [ -n "$(pids_of "$server")" ]; then
        # A server the watchdog started: how the first one ended no longer counts. When closing,
        # it is closed too.
        status=0
        [ "$closing" = 1 ] && close_servers
        keep_client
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
        keep_client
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
