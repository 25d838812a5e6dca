#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh Debian 12 machine.
# Run it as a normal user: it asks sudo only to install missing Debian packages. The JavaScript
# dependencies are installed as the owner of the checkout, even when it runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/owner.sh

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  pkg-config cmake ninja-build ccache g++ clang libclang-rt-14-dev lld
  dbus dbus-daemon dbus-x11 libglib2.0-bin
  libsdbus-c++-dev libsystemd-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libcurl4-openssl-dev libwebsocketpp-dev libasio-dev libhidapi-dev libudev-dev
  libpugixml-dev nlohmann-json3-dev libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  libpango1.0-dev libcairo2-dev libfontconfig-dev fonts-dejavu-core
  libpng-dev libjpeg62-turbo-dev libgif-dev libzip-dev libx11-dev libxtst-dev xvfb xauth
  python3-dbus curl unzip
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-webchannel-dev qt6-websockets-dev
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtqml-models qml6-module-qtquick
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-controls
  qml6-module-qtquick-window qml6-module-qtquick-shapes qml6-module-qtwebengine
  qml6-module-qtwebchannel xdotool trayer imagemagick strace desktop-file-utils locales
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The UI host's log-export tests name their archive under an Arabic locale (whose digits are not
# ASCII): its locale data is compiled once when missing.
if ! locale -a 2>/dev/null | grep -qix 'ar_EG.utf8'; then
  $SUDO localedef -i ar_EG -f UTF-8 ar_EG.UTF-8
fi

# Node 20 (with npm) is the add-on's host; take Debian's only when none is present.
if ! command -v node >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nodejs npm
fi

# JavaScript dependencies are pinned by their lock files.
for dir in fd_node_addon tools/web-framework; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && as_owner npm ci --no-audit --no-fund --loglevel=error)
  fi
done
