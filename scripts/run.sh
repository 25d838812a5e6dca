#!/usr/bin/env bash
# run.sh [--real-home] [--no-build]: sets up, builds, then starts the suite as a desktop user meets
# it: the device simulator holding one keyboard (6787) and one mouse (6802) by cable, a receiver
# (6862) holding a keyboard (6978) and a mouse (6804), and one Bluetooth keyboard (6977); the web
# framework stand-in; and the tray application Ferrodock Zidi, which runs the device service, the
# hardware monitor and the tray icon, and opens the UI host. Without the tray application in the
# build, the stand-alone device service runs in its place.
#
# Everything it starts shares one process group of its own; Ctrl-C stops them in order (the
# applications, the framework, the simulator, the display) and then ends whatever is left in the
# group. Every program's output goes to a file under build/run/. The programs' settings, data and
# caches live under build/run/home/ unless --real-home is given.
#
# With a display (DISPLAY or WAYLAND_DISPLAY) the windows appear on it. Without one, it starts a
# private X server (Xvfb) with a tray host, marks the licence agreed in the demo's own settings and
# writes screenshots to build/screens/ (scripts/screens.sh).
#
# --no-build starts what build/ holds, without the set-up and the build.
# Run it as a normal user (the set-up asks sudo only for Debian packages); started as root, it
# goes on as the owner of the checkout after the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/owner.sh

real_home=0
build=1
for arg in "$@"; do
  case "$arg" in
    --real-home) real_home=1 ;;
    --no-build) build=0 ;;
    *) echo "usage: $0 [--real-home] [--no-build]" >&2; exit 2 ;;
  esac
done

if [ "$build" = 1 ]; then
  if [ -z "${QYX_SETUP_DONE:-}" ]; then bash scripts/setup.sh; fi
  export QYX_SETUP_DONE=1
fi
continue_as_owner scripts/run.sh "$@"
if [ "$build" = 1 ]; then bash scripts/build.sh plain; fi

checkout=$PWD
bin=$checkout/build/bin
lib=$checkout/build/lib
run_dir=$checkout/build/run
mkdir -p "$run_dir"
headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi

# The demo's own home: settings, data, caches, and HOME itself (QtWebEngine keeps a certificate
# store there) under build/run/home. The X server's cookie stays reachable from the real home.
if [ "$real_home" = 0 ]; then
  if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY="$HOME/.Xauthority"
  fi
  export HOME="$run_dir/home"
  export XDG_DATA_HOME="$HOME/data" XDG_CONFIG_HOME="$HOME/config" XDG_CACHE_HOME="$HOME/cache"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
fi
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
config="$data_home/VESK/config.json"
# Temporary files, and the runtime folder when the session has none, stay in the checkout too.
export TMPDIR="$run_dir/tmp"
mkdir -p "$TMPDIR"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$run_dir/runtime"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi
# A socket's path holds at most 107 bytes; a deep checkout keeps the simulator's in /tmp.
socket="$run_dir/devsim.sock"
socket_dir=""
if [ ${#socket} -gt 100 ]; then
  socket_dir=$(mktemp -d /tmp/vesk-run.XXXXXX)
  socket="$socket_dir/devsim.sock"
fi
rm -f "$socket"

# QtWebEngine's sandbox cannot start as root (containers, CI); a desktop user keeps it.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --no-sandbox"
fi

# --- The demo's process group -------------------------------------------------------------------
# A leader that only sleeps holds the group; every program joins it. Ctrl-C reaches this script
# alone (the group is not the terminal's foreground group), which then stops the programs in order.
group=""
declare -A pids=()
order=()
ui_pid=""
bus_pid=""
stopping=0

# in_group <log> <program> <arguments...>: starts a program in the demo's group (its pid in
# last_pid), standard input from /dev/null, its output to the log.
in_group() {
  local log=$1
  shift
  perl -e '$g = shift; setpgrp(0, $g) or die "setpgrp: $!\n"; exec { $ARGV[0] } @ARGV or die "exec $ARGV[0]: $!\n"' \
    "$group" "$@" </dev/null >"$log" 2>&1 &
  last_pid=$!
}
# spawn <name> <program> <arguments...>: a program of the demo, stopped in the reverse order of
# the starts; its output in build/run/<name>.log.
spawn() {
  local name=$1
  shift
  in_group "$run_dir/$name.log" "$@"
  pids[$name]=$last_pid
  order+=("$name")
}

alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# wait_gone <pid> <seconds>: whether the process ended within that time.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

# stop_pid <pid> <grace seconds>: SIGTERM, SIGKILL after the grace period; returns once it has
# gone (a program outside the group is not this script's child: it is waited for by its pid).
stop_pid() {
  kill -TERM "$1" 2>/dev/null || return 0
  if ! wait_gone "$1" "$2"; then
    kill -KILL "$1" 2>/dev/null || true
    wait_gone "$1" 5 || true
  fi
  wait "$1" 2>/dev/null || true
}

bus() { gdbus "$@" 2>/dev/null; }
name_owner_pid() {
  bus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
has_owner() { [ -n "$(name_owner_pid "$1")" ]; }

cleanup() {
  [ "$stopping" = 1 ] && return
  stopping=1
  trap - INT TERM EXIT
  echo
  echo "Stopping the demo..."
  # The UI host may live outside the group (started detached): ask it to quit, as the tray
  # application's quit does, then end it by its pid.
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    ui_pid=$(name_owner_pid com.vesk.fdgearmac.ui || true)
    if [ -n "$ui_pid" ]; then
      bus call --session --dest com.vesk.fdgearmac.ui --object-path /com/vesk/fdgearmac/ui \
        --method org.freedesktop.Application.ActivateAction quit '[]' '{}' >/dev/null || true
    fi
  fi
  local i name
  for ((i = ${#order[@]} - 1; i >= 0; i--)); do
    name=${order[$i]}
    stop_pid "${pids[$name]}" 5
    if [ "$name" = ferrodock-zidi ] && [ -n "$ui_pid" ]; then
      wait_gone "$ui_pid" 5 || stop_pid "$ui_pid" 2
    fi
  done
  if [ -n "$bus_pid" ]; then stop_pid "$bus_pid" 2; fi
  # Whatever is left in the group, then the leader.
  if [ -n "$group" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ -n "$socket_dir" ]; then rm -rf "$socket_dir"; fi
  rm -f "$socket"
  echo "Stopped."
}
trap 'cleanup; exit 0' INT TERM
trap cleanup EXIT

perl -e 'setpgrp(0, 0) or die "setpgrp: $!\n"; sleep' </dev/null &
group=$!
for _ in $(seq 100); do
  # The group is the fifth field of /proc/<pid>/stat, the third after the command's name.
  [ "$(sed 's/.*) //' "/proc/$group/stat" 2>/dev/null | cut -d' ' -f3)" = "$group" ] && break
  sleep 0.02
done

# --- Display and session bus --------------------------------------------------------------------
if [ "$headless" = 1 ]; then
  spawn xvfb Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset
  # With -displayfd 1 the display number is the line of its log that holds only digits (the
  # others say which displays it found taken).
  for _ in $(seq 200); do
    number=$(grep -m1 -E '^[0-9]+$' "$run_dir/xvfb.log" 2>/dev/null || true)
    [ -n "$number" ] && break
    alive "${pids[xvfb]}" || { cat "$run_dir/xvfb.log" >&2; exit 1; }
    sleep 0.05
  done
  [ -n "$number" ] || { echo "Xvfb did not start (see $run_dir/xvfb.log)" >&2; exit 1; }
  export DISPLAY=":$number"
  spawn trayer trayer --edge top --align right --widthtype request --height 24 \
    --SetDockType true --transparent false
fi
# A private session bus when there is none, and always for the private display: its programs'
# names and notifications stay off the user's desktop.
if [ "$headless" = 1 ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # Stopped last, after every program that uses it.
  in_group "$run_dir/dbus.log" dbus-daemon --session --nofork --print-address=1 \
    --address="unix:abstract=/vesk-run-$$-$RANDOM"
  bus_pid=$last_pid
  address=""
  for _ in $(seq 200); do
    address=$(head -n1 "$run_dir/dbus.log" 2>/dev/null | grep '^unix:' || true)
    [ -n "$address" ] && break
    sleep 0.05
  done
  [ -n "$address" ] || { echo "dbus-daemon did not start (see $run_dir/dbus.log)" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS="$address"
fi

# --- Device simulator ---------------------------------------------------------------------------
devsim_ctl() { "$bin/devsim" ctl --control "$socket" "$@" >/dev/null; }
spawn devsim "$bin/devsim" --control "$socket"
for _ in $(seq 100); do
  devsim_ctl ping 2>/dev/null && break
  sleep 0.05
done
devsim_ctl '{"cmd":"plug","preset":"keyboard","pid":6787,"serial":"KB0000000001"}'
devsim_ctl '{"cmd":"plug","preset":"mouse","pid":6802,"serial":"MS0000000001"}'
# The receiver frames each paired device's commands with its control report id (5 and 7); their
# input reports start with their event report ids (6 and 8).
devsim_ctl '{"cmd":"plug","preset":"receiver","pid":6862,"serial":"RC0000000001","paired":[{"pid":6978,"serial":"KB0000000002","control_report_id":5,"event_report_id":6},{"pid":6804,"serial":"MS0000000002","control_report_id":7,"event_report_id":8}]}'
# A Bluetooth keyboard of another model, so the list (one device per model) shows it too.
devsim_ctl '{"cmd":"plug","preset":"bt_keyboard","pid":6977,"serial":"BK0000000001","name":"VESK Falcata K3 Keyboard"}'
export VESK_DEVICE_SIMULATOR="$socket"

# --- Web framework stand-in ---------------------------------------------------------------------
# It takes a free port; the port goes into config.json, where the tray application and the device
# pages look for the framework.
spawn web-framework node "$checkout/tools/web-framework/server.js" --port 0 \
  --addon "$lib/fd_node_addon.node" --keyboard-sdk "$lib/libvesk_keyboard_sdk.so" \
  --mouse-sdk "$lib/libvesk_mouse_sdk.so"
framework_port=""
for _ in $(seq 200); do
  framework_port=$(sed -n 's/^web framework listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$run_dir/web-framework.log")
  [ -n "$framework_port" ] && break
  alive "${pids[web-framework]}" || break
  sleep 0.05
done
[ -n "$framework_port" ] || { echo "The web framework did not start (see $run_dir/web-framework.log)" >&2; exit 1; }
python3 scripts/demo_settings.py json-set "$config" \
  'hkey_local_machine\software\vesk\ferrodockdevice\httpport' "$framework_port"

# --- The tray application (or the device service alone) ----------------------------------------
if [ -x "$bin/ferrodock-zidi" ]; then
  main=ferrodock-zidi
  # One tray application per session bus: a second one would only bring the first forward.
  if has_owner com.vesk.fdgearmac; then
    echo "Ferrodock Zidi already runs on this desktop's session bus: quit it from its tray menu first." >&2
    exit 1
  fi
  if [ "$headless" = 1 ] && [ "$real_home" = 0 ]; then
    # Nobody can read the licence on a private display: the demo's own settings say it was agreed.
    python3 scripts/demo_settings.py ini-set "$config_home/vesk/com.vesk.fdgearmac.ui.conf" kDidAgreeEULA true
    python3 scripts/demo_settings.py ini-set "$config_home/vesk/com.vesk.fdgearmac.conf" kEulaAgree true
  fi
  spawn ferrodock-zidi "$bin/ferrodock-zidi"
else
  main=qyx-service
  spawn qyx-service "$bin/qyx-service"
fi

cat <<MSG

Running (process group $group; each program's output in $run_dir/):
$(for name in "${order[@]}"; do printf '  %-16s pid %-8s %s\n' "$name" "${pids[$name]}" "$run_dir/$name.log"; done)
  display           ${DISPLAY:-${WAYLAND_DISPLAY:-}}$([ "$headless" = 1 ] && echo " (private Xvfb with a tray host)")
  session bus       $DBUS_SESSION_BUS_ADDRESS
  settings          $config_home/vesk/
  application logs  $data_home/Ferrodock Zidi/ (once logging is switched on in the settings)
MSG

if [ "$main" = ferrodock-zidi ]; then
  for _ in $(seq 200); do
    has_owner com.vesk.fdgearmac && break
    alive "${pids[ferrodock-zidi]}" || { echo "Ferrodock Zidi ended (see $run_dir/ferrodock-zidi.log)" >&2; exit 1; }
    sleep 0.1
  done
  if [ "$headless" = 0 ] && ! grep -qs '^kDidAgreeEULA=true' "$config_home/vesk/com.vesk.fdgearmac.ui.conf"; then
    echo "Read and agree to the licence in the Ferrodock window: the device service starts then."
  fi
fi

# The service writes each port it tries into config.json; wait until the last one lists every
# model plugged (the list holds one device per model: the keyboards KQ20 6787 and KQ30 6978/6977,
# the mouse MZ60 6802/6804; each device is registered about a second after it is seen). The tray
# application starts the service once the licence is agreed, so this waits as long as that takes.
lists_every_model() {
  python3 -c 'import json, sys
pids = {d.get("pid") for d in json.load(sys.stdin)}
sys.exit(0 if 6787 in pids and pids & {6977, 6978} and pids & {6802, 6804} else 1)' 2>/dev/null
}
port=""
while :; do
  alive "${pids[$main]}" || { echo "$main ended (see $run_dir/$main.log)" >&2; exit 1; }
  port=$(python3 scripts/demo_settings.py json-get "$config" port 2>/dev/null || true)
  if [ -n "$port" ] && curl -sf --max-time 1 "http://127.0.0.1:$port/device/list" 2>/dev/null | lists_every_model; then
    break
  fi
  sleep 0.2
done

if [ "$main" = ferrodock-zidi ] && [ "$headless" = 1 ]; then
  if [ -x "$bin/fduiservice" ]; then
    # The UI host as a user opens it: the tray application's reopen.
    if ! has_owner com.vesk.fdgearmac.ui; then
      bus call --session --dest com.vesk.fdgearmac --object-path /com/vesk/fdgearmac \
        --method org.freedesktop.Application.Activate '{}' >/dev/null || true
    fi
    for _ in $(seq 300); do
      has_owner com.vesk.fdgearmac.ui && break
      sleep 0.1
    done
    has_owner com.vesk.fdgearmac.ui || { echo "The UI host did not start (see $run_dir/ferrodock-zidi.log)" >&2; exit 1; }
  fi
  screens=${QYX_SCREENS_OUT:-$checkout/build/screens}
  echo
  echo "Screenshots of the private display (scripts/screens.sh, its log in $run_dir/screens.log):"
  bash scripts/screens.sh --capture --out "$screens" 2>"$run_dir/screens.log" || true
fi

cat <<MSG

The device service is serving on 127.0.0.1:$port (see "port" in $config).
Try:
  curl -s http://127.0.0.1:$port/device/list
  curl -s http://127.0.0.1:$port/device/6787/detail
  curl -s -X POST http://127.0.0.1:$port/device/send \\
       -d '{"product_id":"6787","serial_number":"KB0000000001","command":"URI="}'
  # Behind the receiver: a whole 64-byte command (51 21, then zeros)
  curl -s -X POST http://127.0.0.1:$port/device/send \\
       -d '{"product_id":"6978","serial_number":"KB0000000002","command":"USEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}'
  curl -s -X POST http://127.0.0.1:$port/device/send \\
       -d '{"product_id":"6804","serial_number":"MS0000000002","command":"USEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}'
  build/bin/devsim ctl --control $socket '{"cmd":"inject","id":"dev3","data":"0692000005"}'
  curl -s -X POST http://127.0.0.1:$port/device/send \\
       -d '{"product_id":"6977","serial_number":"BK0000000001","command":"EgMAAAAAAAAAAAAAAAAAAAAAAAA="}'
  build/bin/devsim ctl --control $socket '{"cmd":"unplug","id":"dev2"}'
MSG
echo
echo "ready: $main with five simulated devices on 127.0.0.1:$port. Press Ctrl-C to stop."
while alive "${pids[$main]}"; do
  wait -n "${pids[$main]}" 2>/dev/null || true
done
echo "$main ended (see $run_dir/$main.log)."
