#!/bin/sh
# Installs every Debian package the suite needs to build, test and run.
# Does nothing slow when all of them are present.
set -eu

PACKAGES="
cmake ninja-build g++ pkg-config git
libgtest-dev libgmock-dev
libsqlite3-dev sqlite3 libicu-dev
qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev
qt6-webengine-dev
xdg-utils fonts-wqy-microhei qt6-translations-l10n
fonts-dejavu-core poppler-utils
libavformat-dev libavcodec-dev libavutil-dev ffmpeg
libgstrtspserver-1.0-dev libgstreamer1.0-dev gstreamer1.0-plugins-base
gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad
libvlc-dev vlc-plugin-base vlc-plugin-video-output
libcurl4-openssl-dev libssl-dev openssl
clang libclang-rt-14-dev
xvfb xauth openbox libxcb1-dev libxcb-xtest0-dev
x11vnc
xpdf qt6-translations-l10n
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" != "0" ]; then
    SUDO="sudo"
fi

echo "deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq || true
# shellcheck disable=SC2086
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends $missing
