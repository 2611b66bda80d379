#!/bin/sh
# Builds the suite in Release, installs it into suite/ (or the folder given) and starts the server
# with the suite's client "OXA run" beside it, and watches over both until the server ends cleanly.
# Installing again replaces the programs and keeps the operator's database, settings and logs.
#
#   scripts/run.sh [PREFIX]          the server on the display there is, or without one (offscreen)
#   scripts/run.sh --vnc [PREFIX]    the server on a private X display served by VNC on 127.0.0.1
#   scripts/run.sh --demo [PREFIX]   the demo (scripts/demo.sh)
#
# A server that dies is started again by its watchdog Protect, not by this script; this script
# keeps "OXA run" going meanwhile, so every recording of the new server is stamped too. It ends,
# and ends what it started, when the server has ended cleanly (the flag file says 2), when the
# watchdog gave up (LogFile/Protect.log says why), or on SIGTERM or Ctrl-C, which close the
# running server as its window's close does. A hang-up (the terminal closed, the SSH session
# dropped) ends nothing once the suite runs.
#
# While the suite of that folder runs (under another run.sh, or its server or watchdog alone), it
# says "the suite runs already (pid N): stop it first" and starts and installs nothing.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/suite_lock.sh"
build="${BUILD_DIR:-$root/build-release}"

mode=plain
case "${1:-}" in
--demo)
    mode=demo
    shift
    ;;
--vnc)
    mode=vnc
    shift
    ;;
esac
prefix="${1:-$root/suite}"
if [ "$mode" = demo ]; then
    prefix="${1:-$root/demo-suite}"
fi
# Before anything is built or installed: never over the programs of a running suite. The lock
# stays on descriptor 9 through the exec of the script that runs the suite.
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd -P)
suite_lock "$prefix" || exit 1

"$root/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)
# The suite only; the demo also needs the loopback test camera.
peers=OFF
if [ "$mode" = demo ]; then
    peers=ON
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF \
    -DVELMO_BENCH=OFF -DVELMO_TEST_PEERS="$peers"
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$prefix"

if [ "$mode" = demo ] && [ -x "$root/scripts/demo.sh" ]; then
    exec "$root/scripts/demo.sh" "$prefix" "$build"
fi

server="$prefix/VELMO/Tessly"
if [ ! -x "$server" ]; then
    echo "run: the suite is installed in $prefix; the server program is not built yet."
    exit 0
fi
exec "$root/scripts/supervise.sh" "$mode" "$prefix"
