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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF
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
exec "$server"
