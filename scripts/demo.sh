#!/bin/sh
# The demo behind "scripts/run.sh --demo": records two loopback test cameras end to end.
#
#   scripts/demo.sh PREFIX BUILD
#
# PREFIX is the demo's own suite folder (never the operator's), installed by run.sh; BUILD is the
# build folder that holds the test camera. The demo:
#   1. starts a two-channel test camera on 127.0.0.1 and adds it with the suite's client
#      ("OXA device add", a plan covering the whole week) while the server is not running;
#   2. chooses drive D as the recording disk (the disk file) and switches automatic recording on;
#   3. starts the server, which starts recording by itself, and the client ("OXA run"), which
#      gets every finished recording stamped;
#   4. once the server listens on its control port, starts a second camera on 127.0.0.2 and adds
#      it with "OXA device add", which tells the server through the control port while it records.
# Files appear under PREFIX/disks/D/RecordFiles within a minute, and the player (the server's
# Record Search button) lists both cameras. Everything the demo started stops when the server
# exits (close its window, or Ctrl-C). A hang-up (the terminal closed, the SSH session dropped)
# ends nothing, as under scripts/supervise.sh: the demo and all it starts ignore it, and what the
# demo says after it is lost without stopping it.
set -eu
# Ignored here, so also by every program started from here.
trap '' HUP

if [ $# -ne 2 ]; then
    echo "usage: $0 PREFIX BUILD" >&2
    exit 2
fi
prefix=$(cd "$1" && pwd -P)
build=$(cd "$2" && pwd)
# One run of the demo suite at a time (run.sh --demo took the lock already).
. "$(cd "$(dirname "$0")" && pwd)/suite_lock.sh"
suite_lock "$prefix" || exit 1

server="$prefix/VELMO/Tessly"
db="$prefix/VELMO/db/Quillon.db"
langini="$prefix/VELMO/lang/languageVELMO.ini"
diskcfg="$prefix/VELMO/LogFile/diskCfg.ini"
testcam="$build/tools/testcam/testcam"
client="$prefix/OXA/OXA"

# Only loopback addresses: the cameras listen there and the client speaks there. The demo
# cameras' password is no secret; it still goes in on standard input, as every password does.
cam1_ip=127.0.0.1
cam2_ip=127.0.0.2
cam_user="admin"
cam_password="demo"
# Seconds to wait for a camera or the control port to come up.
startup_wait=30

for f in "$server" "$testcam" "$client" "$db"; do
    if [ ! -e "$f" ]; then
        echo "demo: $f is missing; build and install the suite first (scripts/run.sh --demo)." >&2
        exit 1
    fi
done

logdir="$prefix/demo-logs"
# Lines for whoever watches the demo; after a hang-up nobody does, and a failed write must not
# end it (set -e).
say() { echo "$@" 2>/dev/null || true; }
mkdir -p "$logdir"
pids=""

stop_all() {
    # A second Ctrl-C must not end the demo while what it started still runs: the suite's lock
    # goes only once all of it has ended.
    trap '' INT TERM
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        while kill -0 "$pid" 2>/dev/null; do
            wait "$pid" 2>/dev/null || true
        done
    done
    pids=""
    suite_unlock
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# start_camera ADDRESS CHANNELS LOG: starts a test camera on a free port and sets cam_port.
start_camera() {
    out="$3"
    : >"$out"
    "$testcam" --address "$1" --port 0 --channels "$2" --user "$cam_user" \
        --password "$cam_password" >"$out" 2>&1 9>&- &
    cam_pid=$!
    pids="$pids $cam_pid"
    cam_port=""
    i=0
    while [ $i -lt $((startup_wait * 10)) ]; do
        cam_port=$(sed -n 's/^READY \([0-9][0-9]*\)$/\1/p' "$out" | head -n 1)
        [ -n "$cam_port" ] && return 0
        kill -0 "$cam_pid" 2>/dev/null || break
        sleep 0.1
        i=$((i + 1))
    done
    echo "demo: the test camera on $1 did not start; see $out" >&2
    exit 1
}

start_camera "$cam1_ip" 2 "$logdir/camera1.log"
cam1_port=$cam_port
say "demo: camera 1 serves 2 channels on rtsp://$cam1_ip:$cam1_port/"

# The cameras of an earlier demo run go first, so every run starts alike.
for ip in "$cam1_ip" "$cam2_ip"; do
    "$client" device remove "$ip" >/dev/null 2>&1 || true
done
echo "$cam_password" | "$client" device add "$cam1_ip" --port "$cam1_port" --channels 2 \
    --name "demo camera 1" --user "$cam_user" --password-stdin --plan always

# Drive D as the only recording disk: a count of 1, then flag 1 and the root "D:\" in UTF-16LE.
mkdir -p "$(dirname "$diskcfg")"
printf '\001\000\001\000\000\000D\000:\000\134\000\000\000' >"$diskcfg"
sqlite3 "$db" "update VideoConfig set IsAutoRecord = 1, remainMinSpace = max(remainMinSpace, 1024);"

# SVRPORT is written again once the server listens; an old value must not be taken for it.
if [ -f "$langini" ]; then
    sed -i '/^[[:space:]]*SVRPORT[[:space:]]*=/d' "$langini"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    say "demo: no display found; the server runs under Qt's offscreen platform (Ctrl-C ends it)."
    export QT_QPA_PLATFORM=offscreen
fi
(cd "$prefix/VELMO" && exec "$server") >"$logdir/server.log" 2>&1 9>&- &
server_pid=$!
pids="$pids $server_pid"
say "demo: server started (pid $server_pid); it records camera 1 by its plan."
"$client" run >>"$logdir/client.log" 2>&1 9>&- &
pids="$pids $!"
say "demo: the client (OXA run) gets every finished recording stamped; log in $logdir/client.log"

port=""
i=0
while [ $i -lt $((startup_wait * 10)) ] && kill -0 "$server_pid" 2>/dev/null; do
    port=$(sed -n 's/^[[:space:]]*SVRPORT[[:space:]]*=[[:space:]]*\([0-9][0-9]*\).*/\1/p' \
        "$langini" 2>/dev/null | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
    i=$((i + 1))
done

if [ -n "$port" ]; then
    start_camera "$cam2_ip" 1 "$logdir/camera2.log"
    cam2_port=$cam_port
    say "demo: camera 2 serves 1 channel on rtsp://$cam2_ip:$cam2_port/"
    echo "$cam_password" | "$client" device add "$cam2_ip" --port "$cam2_port" --channels 1 \
        --name "demo camera 2" --user "$cam_user" --password-stdin --plan always
    say "demo: camera 2 added through the control port (127.0.0.1:$port) while recording."
else
    echo "demo: the server's control port did not open; camera 2 is not added." >&2
fi

say "demo: recordings appear under $prefix/disks/D/RecordFiles within a minute."
say "demo: logs in $logdir; stop recording and close the server window to end the demo."
status=0
wait "$server_pid" || status=$?
say "demo: the server has exited ($status); stopping the cameras."
exit "$status"
