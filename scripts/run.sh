#!/bin/sh
# Builds the suite in Release, installs it into suite/ (or the folder given) and starts the server.
# Installing again replaces the programs and keeps the operator's database, settings and logs.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build-release}"

demo=0
if [ "${1:-}" = "--demo" ]; then
    demo=1
    shift
fi
prefix="${1:-$root/suite}"
if [ "$demo" = 1 ]; then
    prefix="${1:-$root/demo-suite}"
fi

"$root/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)
# The suite only; the demo also needs the loopback test camera.
peers=OFF
if [ "$demo" = 1 ]; then
    peers=ON
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF \
    -DVELMO_BENCH=OFF -DVELMO_TEST_PEERS="$peers"
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$prefix"

if [ "$demo" = 1 ] && [ -x "$root/scripts/demo.sh" ]; then
    exec "$root/scripts/demo.sh" "$prefix" "$build"
fi

server="$prefix/VELMO/Tessly"
if [ ! -x "$server" ]; then
    echo "run: the suite is installed in $prefix; the server program is not built yet."
    exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run: no display found; the server runs under Qt's offscreen platform (recording works)."
    export QT_QPA_PLATFORM=offscreen
else
    echo "run: starting the server on display ${DISPLAY:-$WAYLAND_DISPLAY}."
fi
cd "$prefix/VELMO"
client="$prefix/OXA/OXA"
if [ ! -x "$client" ]; then
    exec "$server"
fi
# The suite's client runs beside the server: it gets every finished recording stamped and keeps
# the stamp service alive. It ends with the server.
"$client" run >"$prefix/OXA/run.log" 2>&1 &
client_pid=$!
trap 'kill "$client_pid" 2>/dev/null || true' EXIT
echo "run: the suite's client watches the recordings (log in $prefix/OXA/run.log)."
echo "run: add a camera with: $client device add IP --user USER --password-stdin"
"$server" &
server_pid=$!
# A signal to this script ends the server as it did when the script was the server.
trap 'kill "$server_pid" 2>/dev/null || true' INT TERM
while :; do
    status=0
    wait "$server_pid" || status=$?
    kill -0 "$server_pid" 2>/dev/null || break
done
exit "$status"
