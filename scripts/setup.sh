#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh Debian 12 machine
# (usage() says what).
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: scripts/setup.sh [--help]

Installs what the build, the tests and the demo need on a Debian 12 machine:
  - the missing Debian packages (apt-get install, as root through sudo);
  - the Arabic locale the UI host's export tests use, when missing (localedef, as root);
  - the JavaScript packages of fd_node_addon/ and tools/web-framework/ (npm ci, as the owner of
    the checkout), only when a package-lock.json changed since the last install or node_modules/
    is missing: a set-up with nothing changed needs no network.
Run it as a normal user: sudo is asked only for the two steps above that need root. Without root
or sudo it names the missing packages and the one command to run as root, and exits 1.

Options:
  --help  print this and exit
USAGE
}
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    *) echo "setup.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
source scripts/owner.sh

# as_root <command...>: runs it as root (itself, or through sudo); fails with status 126 when
# neither is at hand.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    return 126
  fi
}
can_be_root() { [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null 2>&1; }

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
  qt6-tools-dev qt6-l10n-tools
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtqml-models qml6-module-qtquick
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-controls
  qml6-module-qtquick-window qml6-module-qtquick-shapes qml6-module-qtwebengine
  qml6-module-qtwebchannel xdotool trayer imagemagick strace desktop-file-utils locales
)

# Node 20 (with npm) is the add-on's host; take Debian's only when none is present.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

# A package counts as installed when its files are: also while its triggers wait for another
# install that runs now (triggers-pending, triggers-awaited). One dpkg-query for all of them
# (it names none it does not know).
declare -A status=()
while read -r name state; do
  status[$name]=$state
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
installed() {
  case "${status[$1]:-}" in
    "install ok installed" | "install ok triggers-pending" | "install ok triggers-awaited" | \
      "hold ok installed" | "hold ok triggers-pending" | "hold ok triggers-awaited") return 0 ;;
    *) return 1 ;;
  esac
}
missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! can_be_root; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Neither root nor sudo is at hand here; as root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The UI host's log-export tests name their archive under an Arabic locale (whose digits are not
# ASCII): its locale data is compiled once when missing.
# Only those tests need it: without root or sudo the set-up says how and goes on.
if ! locale -a 2>/dev/null | grep -qix 'ar_EG.utf8'; then
  if can_be_root; then
    as_root localedef -i ar_EG -f UTF-8 ar_EG.UTF-8
  else
    echo "The Arabic locale of the UI host's export tests is missing; as root, run:" >&2
    echo "  localedef -i ar_EG -f UTF-8 ar_EG.UTF-8" >&2
  fi
fi

# JavaScript dependencies are pinned by their lock files. npm ci needs the registry and rewrites
# every file under node_modules (the add-on's headers among them, so the add-on would be compiled
# again): it runs only when the lock file differs from the one of the last install, recorded in
# node_modules/ (so a removed node_modules/ installs again).
for dir in fd_node_addon tools/web-framework; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.qyx-installed-lock"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then continue; fi
  echo "Installing the npm packages of $dir/ (npm ci: its package-lock.json changed since the last install)"
  (cd "$dir" && as_owner npm ci --no-audit --no-fund --loglevel=error)
  as_owner cp "$dir/package-lock.json" "$stamp"
done
