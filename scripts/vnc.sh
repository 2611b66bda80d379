#!/bin/sh
# A private X display for the server's window, served over VNC on 127.0.0.1 only.
#
#   scripts/vnc.sh start STATE   starts Xvfb, openbox and x11vnc; prints DISPLAY=:N and PORT=P
#   scripts/vnc.sh stop STATE    ends what start started
#
# STATE is a folder of the caller's (made 0700): it keeps the VNC password file "password" (0600,
# made on first use from /dev/urandom and kept, so a viewer's saved password goes on working), the
# X authority file, the pids and the programs' logs. The password is never on a command line and
# never printed: x11vnc reads it from the file. The display takes clients only with the cookie of
# the authority file and no TCP; x11vnc listens on 127.0.0.1 only (no IPv6, no other address), so
# another machine reaches it only through an SSH tunnel.
#
# The programs run in sessions of their own (setsid), so what the caller's terminal sends its
# processes never reaches them: Xvfb ends at a Ctrl-C and resets at a hang-up, and the server on
# it would lose its display before it had closed its files. The caller stops them with "stop".
# setsid does not fork here (a program started in the background of a script leads no process
# group), so the pids kept are the programs' own.
set -eu

usage() {
    echo "usage: $0 start|stop STATE" >&2
    exit 2
}
[ $# -eq 2 ] || usage
action=$1
state=$2
# Seconds to wait for the display and the VNC port.
startup_wait=30
# VNC uses only the first 8 characters of a password (a DES key).
password_chars=8
screen=1280x800x24

# wait_for FILE SCRIPT: the first line that the sed script prints from the file a program writes
# once it is ready, waited for up to startup_wait seconds; nothing when none came.
wait_for() {
    tries=0
    while [ $tries -lt $((startup_wait * 10)) ]; do
        found=$(sed -n "$2" "$1" 2>/dev/null | head -n 1)
        if [ -n "$found" ]; then
            echo "$found"
            return 0
        fi
        sleep 0.1
        tries=$((tries + 1))
    done
}

stop() {
    [ -f "$state/pids" ] || return 0
    for pid in $(cat "$state/pids"); do
        kill "$pid" 2>/dev/null || true
    done
    rm -f "$state/pids"
}

# started VALUE PROGRAM LOG: when the program gave no value, ends what start started and fails.
started() {
    [ -n "$1" ] && return 0
    echo "vnc: $2 did not start; see $3" >&2
    stop
    exit 1
}

case "$action" in
stop)
    stop
    exit 0
    ;;
start) ;;
*) usage ;;
esac

for program in Xvfb openbox x11vnc xauth; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "vnc: $program is missing; scripts/deps.sh installs it." >&2
        exit 1
    fi
done

mkdir -p "$state"
chmod 700 "$state"
password="$state/password"
if [ ! -s "$password" ]; then
    (
        umask 077
        tr -dc 'A-Za-z0-9' </dev/urandom | head -c "$password_chars" >"$password.new"
        echo >>"$password.new"
        mv "$password.new" "$password"
    )
fi
chmod 600 "$password"

# A fresh cookie for each start. Xvfb takes every cookie of the file whatever display it names;
# the clients look theirs up by the display's number once it is known.
auth="$state/Xauthority"
rm -f "$auth"
(umask 077 && : >"$auth")
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
echo "add :0 . $cookie" | xauth -q -f "$auth" source -

stop
: >"$state/pids"
rm -f "$state/display"
setsid Xvfb -displayfd 3 -auth "$auth" -nolisten tcp -screen 0 "$screen" \
    3>"$state/display" >"$state/xvfb.log" 2>&1 &
echo $! >>"$state/pids"
display=$(wait_for "$state/display" 's/^\([0-9][0-9]*\)$/\1/p')
started "$display" Xvfb "$state/xvfb.log"
echo "add :$display . $cookie" | xauth -q -f "$auth" source -

DISPLAY=":$display" XAUTHORITY="$auth" setsid openbox >"$state/openbox.log" 2>&1 &
echo $! >>"$state/pids"

: >"$state/x11vnc.log"
setsid x11vnc -display ":$display" -auth "$auth" -localhost -no6 -noipv6 -autoport 5900 \
    -passwdfile "$password" -forever -shared -nolookup -noxdamage \
    >"$state/x11vnc.out" 2>"$state/x11vnc.log" &
echo $! >>"$state/pids"
port=$(wait_for "$state/x11vnc.out" 's/^PORT=\([0-9][0-9]*\)$/\1/p')
started "$port" x11vnc "$state/x11vnc.log"
echo "DISPLAY=:$display"
echo "PORT=$port"
