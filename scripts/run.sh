#!/usr/bin/env bash
# run.sh: sets up, builds what users run, then starts the suite with simulated devices as a desktop
# user meets it (usage() below says what and the options). Everything it starts shares one process
# group of its own; Ctrl-C stops them in order (the applications, the framework, the simulator,
# the display), ends a UI host or a framework the tray application started again outside the
# group, and then whatever is left in the group.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/owner.sh

usage() {
  cat <<'USAGE'
usage: scripts/run.sh [--real-home] [--no-build] [--fresh] [--help]

Sets the machine up (scripts/setup.sh), builds what users run in build/ (scripts/build.sh
programs), then starts the suite as a desktop user meets it, in one process group of its own: the
device simulator with five devices of three models (a keyboard and a mouse by cable, a receiver
holding a keyboard and a mouse, a Bluetooth keyboard), each reporting a battery level; the web
framework stand-in, which passes those levels to the tray application; the UI host fduiservice;
and the tray application ferrodock-zidi, which runs the device service, the hardware monitor and
the tray icon (without the tray application in the build, the stand-alone qyx-service runs in its
place). It prints what runs, each program's log (build/run/<program>.log), lines to try and a
"ready:" line; Ctrl-C stops everything it started.

With a display (DISPLAY or WAYLAND_DISPLAY) the windows appear on it; the first run shows the
licence. Without one it starts a private X server (Xvfb) with a tray host, marks the licence
agreed in the demo's own settings and writes screenshots to build/screens/.

Options:
  --real-home  use your own settings, data and caches instead of the demo's home
               (build/run/home/); needs a display, where the licence shows
  --no-build   start what build/ holds, without the set-up and the build
  --fresh      empty the demo's home first (the licence shows again); not with --real-home
  --help       print this and exit

CMAKE_BUILD_PARALLEL_LEVEL=<jobs> sets the number of parallel build jobs (default: one per core).
Run it as a normal user: the set-up asks sudo only for what needs root (Debian packages, a locale);
started as root, it goes on as the owner of the checkout after the set-up.
USAGE
}

real_home=0
build=1
fresh=0
for arg in "$@"; do
  case "$arg" in
    --real-home) real_home=1 ;;
    --no-build) build=0 ;;
    --fresh) fresh=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$fresh" = 1 ] && [ "$real_home" = 1 ]; then
  echo "--fresh empties the demo's own home (build/run/home); it does not go with --real-home" >&2
  exit 2
fi
# With your own settings the licence may not be agreed yet: it shows on the display, and the
# device service waits for it. A private display is one nobody can reach, so the demo would wait
# for ever.
if [ "$real_home" = 1 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "--real-home needs a display (DISPLAY or WAYLAND_DISPLAY): the licence shows there, and nobody can" >&2
  echo "read it on the private display of a run without one. Without a display, run it without --real-home." >&2
  exit 2
fi

if [ "$build" = 1 ]; then
  if [ -z "${QYX_SETUP_DONE:-}" ]; then bash scripts/setup.sh; fi
  export QYX_SETUP_DONE=1
fi
continue_as_owner scripts/run.sh "$@"
if [ "$build" = 1 ]; then
  # Only what users run (target qyx_programs); the test programs are scripts/test.sh's.
  echo "Building the programs in build/ with ${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} parallel jobs (CMAKE_BUILD_PARALLEL_LEVEL=<jobs> sets the number)."
  echo "The first build takes a while (up to half an hour on 4 busy cores); later ones rebuild only what changed."
  bash scripts/build.sh programs
fi

checkout=$PWD
bin=$checkout/build/bin
lib=$checkout/build/lib
run_dir=$checkout/build/run
mkdir -p "$run_dir"
for program in devsim qyx-service; do
  [ -x "$bin/$program" ] || { echo "$bin/$program is not built: run bash scripts/run.sh without --no-build" >&2; exit 1; }
done
# The framework stand-in's one npm package comes with the set-up; a fresh clone started with
# --no-build installs it here (from the npm cache when it holds it).
if ! (cd tools/web-framework && node -e 'require.resolve("ws")') >/dev/null 2>&1; then
  echo "Installing the web framework stand-in's npm packages (tools/web-framework/package-lock.json)..."
  if ! (cd tools/web-framework && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) >"$run_dir/npm.log" 2>&1; then
    echo "The web framework stand-in lacks its npm packages (see $run_dir/npm.log): run bash scripts/setup.sh" >&2
    exit 1
  fi
fi
headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi

# The demo's own home: settings, data, caches, and HOME itself (QtWebEngine keeps a certificate
# store there) under build/run/home. The X server's cookie stays reachable from the real home.
if [ "$real_home" = 0 ]; then
  if [ "$fresh" = 1 ]; then rm -rf "$run_dir/home"; fi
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
ui_pids=()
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

# stat_field <pid> <n>: field n of /proc/<pid>/stat counted after the command's name (1: the
# state, 3: the process group, 20: the start time).
stat_field() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f"$2"; }

alive() {
  local state
  state=$(stat_field "$1" 1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# listens_on <pid> <port>: whether that process holds the socket listening on 127.0.0.1:<port>
# (another program may answer on a port that config.json named for a moment).
listens_on() {
  local inodes
  inodes=" $(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ') "
  awk -v want="$(printf '0100007F:%04X' "$2")" -v inodes="$inodes" \
    '$2 == want && $4 == "0A" && index(inodes, " " $10 " ") { found = 1 } END { exit !found }' "/proc/$1/net/tcp" 2>/dev/null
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

# note_ui_host: records the pid of the UI host that owns its name now. The tray application starts
# it again, detached and outside the group, when it is opened after it quit.
note_ui_host() {
  local pid
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 0
  pid=$(name_owner_pid com.vesk.fdgearmac.ui || true)
  if [ -n "$pid" ] && [[ " ${ui_pids[*]} " != *" $pid "* ]]; then ui_pids+=("$pid"); fi
}

# end_outside <pid>: ends a program of the demo that left the group (its own session), with the
# web-engine helpers in its group; never this script's own group.
end_outside() {
  alive "$1" || return 0
  local own_group
  own_group=$(stat_field "$1" 3)
  stop_pid "$1" 2
  if [ "$own_group" = "$1" ] && [ "$own_group" != "$group" ]; then kill -KILL -- "-$own_group" 2>/dev/null || true; fi
}

# demo_ui_hosts: the UI hosts of this demo that still run, wherever they were started: the
# program build/bin/fduiservice, started after the demo, on the demo's session bus.
demo_ui_hosts() {
  local exe entry pid since
  exe=$(readlink -f "$bin/fduiservice" 2>/dev/null) || return 0
  since=$(stat_field "$group" 20 || echo 0)
  for entry in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$exe" -printf '%h\n' 2>/dev/null); do
    pid=${entry#/proc/}
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    [ "$(stat_field "$pid" 20 || echo 0)" -ge "$since" ] || continue
    tr '\0' '\n' <"$entry/environ" 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-}" || continue
    echo "$pid"
  done
}

# The framework the tray application started again after the first one ended: its record
# ($XDG_RUNTIME_DIR/vesk/framework.pid, "<pid> <start time>"), when it names a process that runs
# with that start time and started after the demo.
relaunched_framework() {
  local record pid start
  record="${XDG_RUNTIME_DIR:-}/vesk/framework.pid"
  [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -f "$record" ] || return 0
  read -r pid start <"$record" || true
  [[ "$pid" =~ ^[0-9]+$ && "$start" =~ ^[0-9]+$ ]] || return 0
  [ "$(stat_field "$pid" 20)" = "$start" ] || return 0
  [ -n "$group" ] && [ "$start" -ge "$(stat_field "$group" 20 || echo 0)" ] || return 0
  echo "$pid"
}

cleanup() {
  [ "$stopping" = 1 ] && return
  stopping=1
  trap - INT TERM EXIT
  echo
  echo "Stopping the demo..."
  # The UI host quits as the tray application's quit asks it to, then is ended by its pid.
  note_ui_host
  if [ ${#ui_pids[@]} -gt 0 ]; then
    bus call --session --dest com.vesk.fdgearmac.ui --object-path /com/vesk/fdgearmac/ui \
      --method org.freedesktop.Application.ActivateAction quit '[]' '{}' >/dev/null || true
  fi
  local framework i name pid
  framework=$(relaunched_framework)
  for ((i = ${#order[@]} - 1; i >= 0; i--)); do
    name=${order[$i]}
    stop_pid "${pids[$name]}" 5
  done
  # Whatever runs outside the group: UI hosts by their pids, a relaunched framework.
  if [ -n "$group" ]; then
    for pid in $(demo_ui_hosts); do
      if [[ " ${ui_pids[*]} " != *" $pid "* ]]; then ui_pids+=("$pid"); fi
    done
  fi
  for pid in "${ui_pids[@]}"; do end_outside "$pid"; done
  if [ -n "$framework" ]; then end_outside "$framework"; fi
  if [ -n "$bus_pid" ]; then stop_pid "$bus_pid" 2; fi
  # Whatever is left in the group, then the leader.
  if [ -n "$group" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  # A SIGKILL takes effect after kill returns, and only the leader is this script's child: the
  # group's last programs may still be ending (a web engine's helpers free much memory).
  if [ -n "$group" ]; then
    for ((i = 0; i < 100; i++)); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
  fi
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
# plug <request>: plugs a device and prints the simulator's id of it (dev1, dev2, ...).
plug() {
  "$bin/devsim" ctl --control "$socket" "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])'
}
# battery <id> <prefix> <reply> <length>: the device answers its power query (12 01 keyboard,
# 12 07 mouse, after the report id when it is written with one) with the reply, zero-filled to the
# report's length: the level in byte 5 (keyboard) or 4 (mouse), charging in byte 8 or 9, counted
# after the report id.
battery() {
  local reply=$3
  while [ ${#reply} -lt $(($4 * 2)) ]; do reply+=0; done
  devsim_ctl "{\"cmd\":\"rule\",\"id\":\"$1\",\"prefix\":\"$2\",\"action\":\"reply\",\"reply\":\"$reply\",\"times\":-1}"
}
spawn devsim "$bin/devsim" --control "$socket"
for _ in $(seq 100); do
  devsim_ctl ping 2>/dev/null && break
  sleep 0.05
done
keyboard_id=$(plug '{"cmd":"plug","preset":"keyboard","pid":6787,"serial":"KB0000000001"}')
mouse_id=$(plug '{"cmd":"plug","preset":"mouse","pid":6802,"serial":"MS0000000001"}')
# The receiver frames each paired device's commands with its control report id (5 and 7); their
# input reports start with their event report ids (6 and 8).
receiver_id=$(plug '{"cmd":"plug","preset":"receiver","pid":6862,"serial":"RC0000000001","paired":[{"pid":6978,"serial":"KB0000000002","control_report_id":5,"event_report_id":6},{"pid":6804,"serial":"MS0000000002","control_report_id":7,"event_report_id":8}]}')
# A Bluetooth keyboard of another model, so the list (one device per model) shows it too.
bt_keyboard_id=$(plug '{"cmd":"plug","preset":"bt_keyboard","pid":6977,"serial":"BK0000000001","name":"VESK Falcata K3 Keyboard"}')
# Battery levels: the wired keyboard full (100 %, 0x64) and charging, the wired mouse 18 % (0x12),
# the receiver's keyboard 64 % (0x40) and mouse 42 % (0x2A), the Bluetooth keyboard 76 % (0x4C;
# its replies are 20 bytes long).
battery "$keyboard_id" 1201 120100000064000001 64
battery "$mouse_id" 1207 1207000012 64
battery "$receiver_id" 051201 05120100000040 65
battery "$receiver_id" 071207 07120700002A 65
battery "$bt_keyboard_id" 1201 12010000004C 20
export VESK_DEVICE_SIMULATOR="$socket"

# --- Web framework stand-in ---------------------------------------------------------------------
# It takes a free port; the port goes into config.json, where the tray application and the device
# pages look for the framework. The add-on, the SDK libraries and the battery reports (every 2 s)
# come from the environment, which the tray application passes on when it starts the framework
# again (build/bin/vesk_framework) after it ended.
export QYX_ADDON="$lib/fd_node_addon.node" VESK_KEYBOARD_SDK="$lib/libvesk_keyboard_sdk.so"
export VESK_MOUSE_SDK="$lib/libvesk_mouse_sdk.so" VESK_POWER_EVERY_MS=2000
spawn web-framework node "$checkout/tools/web-framework/server.js" --port 0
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
  if [ -x "$bin/fduiservice" ] && has_owner com.vesk.fdgearmac.ui; then
    echo "FDUIService already runs on this desktop's session bus: quit it first." >&2
    exit 1
  fi
  # Started as at login (--agent), it does not open the UI host itself: the demo starts that
  # below, with its own log, once the tray application owns its name.
  spawn ferrodock-zidi "$bin/ferrodock-zidi" --agent
else
  main=qyx-service
  spawn qyx-service "$bin/qyx-service"
fi

if [ "$main" = ferrodock-zidi ]; then
  for _ in $(seq 200); do
    has_owner com.vesk.fdgearmac && break
    alive "${pids[ferrodock-zidi]}" || { echo "Ferrodock Zidi ended (see $run_dir/ferrodock-zidi.log)" >&2; exit 1; }
    sleep 0.1
  done
  # The UI host, as the tray application opens it (it finds the tray application running).
  if [ -x "$bin/fduiservice" ]; then
    spawn fduiservice "$bin/fduiservice"
    for _ in $(seq 300); do
      has_owner com.vesk.fdgearmac.ui && break
      alive "${pids[fduiservice]}" || break
      sleep 0.1
    done
    has_owner com.vesk.fdgearmac.ui || { echo "The UI host did not start (see $run_dir/fduiservice.log)" >&2; exit 1; }
  fi
fi

cat <<MSG

Running (process group $group; each program's output in $run_dir/):
$(for name in "${order[@]}"; do printf '  %-16s pid %-8s %s\n' "$name" "${pids[$name]}" "$run_dir/$name.log"; done)
  display           ${DISPLAY:-${WAYLAND_DISPLAY:-}}$([ "$headless" = 1 ] && echo " (private Xvfb with a tray host)")
  session bus       $DBUS_SESSION_BUS_ADDRESS
  settings          $config_home/vesk/
  application logs  $data_home/Ferrodock Zidi/ (once logging is switched on in the settings)
MSG
if [ "$real_home" = 0 ]; then
  echo "  demo home         $HOME (bash scripts/run.sh --fresh starts from an empty one: the licence shows again)"
fi

if [ "$main" = ferrodock-zidi ]; then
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
# Only a port that the demo's own service listens on counts: config.json names each port the
# service tries before it binds, and another program may answer on one of them.
port=""
while :; do
  alive "${pids[$main]}" || { echo "$main ended (see $run_dir/$main.log)" >&2; exit 1; }
  port=$(python3 scripts/demo_settings.py json-get "$config" port 2>/dev/null || true)
  if [[ "$port" =~ ^[0-9]+$ ]] && listens_on "${pids[$main]}" "$port" &&
    curl -sf --max-time 1 "http://127.0.0.1:$port/device/list" 2>/dev/null | lists_every_model; then
    break
  fi
  sleep 0.2
done

if [ "$main" = ferrodock-zidi ] && [ "$headless" = 1 ]; then
  screens=${QYX_SCREENS_OUT:-$checkout/build/screens}
  echo
  echo "Screenshots of the private display (scripts/screens.sh, its log in $run_dir/screens.log):"
  bash scripts/screens.sh --capture --out "$screens" 2>"$run_dir/screens.log" || true
fi

cat <<MSG

The device service is serving on 127.0.0.1:$port (see "port" in $config).
Try:
  curl -s http://127.0.0.1:$port/device/list
  # The wired keyboard
  curl -s http://127.0.0.1:$port/device/6787/detail
  curl -s -X POST http://127.0.0.1:$port/device/send \\
       -d '{"product_id":"6787","serial_number":"KB0000000001","command":"URI="}'
  # The keyboard and the mouse behind the receiver: a whole 64-byte command (51 21, then zeros)
  curl -s -X POST http://127.0.0.1:$port/device/send \\
       -d '{"product_id":"6978","serial_number":"KB0000000002","command":"USEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}'
  curl -s -X POST http://127.0.0.1:$port/device/send \\
       -d '{"product_id":"6804","serial_number":"MS0000000002","command":"USEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}'
  # A key of the receiver's keyboard (the receiver is $receiver_id in the simulator); the device
  # service passes the event on to the framework: an "alert:" line in $run_dir/web-framework.log
  $bin/devsim ctl --control $socket '{"cmd":"inject","id":"$receiver_id","data":"0692000005"}'
  # The Bluetooth keyboard
  curl -s -X POST http://127.0.0.1:$port/device/send \\
       -d '{"product_id":"6977","serial_number":"BK0000000001","command":"EgMAAAAAAAAAAAAAAAAAAAAAAAA="}'
  # Unplug the wired mouse ($mouse_id in the simulator)
  $bin/devsim ctl --control $socket '{"cmd":"unplug","id":"$mouse_id"}'
MSG
echo
note_ui_host
echo "ready: $main with five simulated devices (three models) on 127.0.0.1:$port. Press Ctrl-C to stop."
while alive "${pids[$main]}"; do
  wait -n "${pids[$main]}" 2>/dev/null || true
done
echo "$main ended (see $run_dir/$main.log)."
