#!/usr/bin/env bash
# screens.sh: screenshots of the suite as a user meets it, taken on a private X display (usage()
# says which and how).
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'USAGE'
usage: scripts/screens.sh [--out <folder>] [--help]

Screenshots of the suite as a user meets it, taken on a private X display: the tray popup with the
devices' batteries, the UI host's home page, a device page and the settings page (tray-popup.png,
home.png, device-page.png, settings.png), written to <folder> (default: docs/).

It runs the demo (scripts/run.sh --no-build, from build/) in a fresh copy of the checkout's scripts
with build/ linked, so the demo's own settings in build/run/ stay as they are, and stops it when the
pictures are written. Each picture waits for what it shows (the battery window for a row with its
level for every model listed, the UI host's side bar for every model), at most 30 s; past that it
says so on standard error and takes the picture as it is. Exit status 1 when one of them could not be
taken.

Options:
  --out <folder>  where the pictures go
  --capture       take them from the demo that runs now on $DISPLAY and its session bus
                  (scripts/run.sh calls it so on its private display)
  --help          print this and exit
USAGE
}

out=docs
capture=0
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=${2:?--out needs a folder}; shift ;;
    --capture) capture=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "screens.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
checkout=$PWD

if [ "$capture" = 0 ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-screens.XXXXXX")
  demo=""
  finish() {
    if [ -n "$demo" ]; then
      kill -TERM "$demo" 2>/dev/null || true
      wait "$demo" 2>/dev/null || true
    fi
    rm -rf "$work"
  }
  trap finish EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$work/checkout/scripts" "$work/checkout/build" "$work/checkout/tools"
  cp scripts/*.sh scripts/*.py "$work/checkout/scripts/"
  ln -s "$checkout/build/bin" "$work/checkout/build/bin"
  ln -s "$checkout/build/lib" "$work/checkout/build/lib"
  ln -s "$checkout/tools/web-framework" "$work/checkout/tools/web-framework"
  # Without a display: run.sh starts its own Xvfb and calls this script back with --capture.
  env -u DISPLAY -u WAYLAND_DISPLAY QYX_SCREENS_OUT="$out" QYX_SETUP_DONE=1 \
    bash "$work/checkout/scripts/run.sh" --no-build >"$work/run.out" 2>&1 &
  demo=$!
  while ! grep -q '^ready: ' "$work/run.out"; do
    if ! kill -0 "$demo" 2>/dev/null; then
      cat "$work/run.out" >&2
      exit 1
    fi
    sleep 0.5
  done
  grep -E '^  (screenshot|no screenshot)' "$work/run.out" || true
  ! grep -q '^  no screenshot' "$work/run.out"
  exit $?
fi

# --- Capture mode: the demo runs on $DISPLAY ---------------------------------------------------
failed=0
log() { echo "$*" >&2; }

# The first visible window of class $1 (WM_CLASS's class or instance) at least $2 pixels wide.
find_window() {
  local id width
  for id in $(xdotool search --onlyvisible --class "$1" 2>/dev/null); do
    width=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
    if [ -n "$width" ] && [ "$width" -ge "$2" ]; then
      echo "$id"
      return 0
    fi
  done
  return 1
}

# Every wait below is bounded in wall-clock seconds: on a loaded machine each capture or query
# takes long, and a bound counted in rounds would stretch with it.
# wait_window <class> <min width> <seconds>: prints the window id once it shows.
wait_window() {
  local id limit=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$limit" ]; do
    if id=$(find_window "$1" "$2"); then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# settle <window> <file>: captures the window until two pictures 0.4 s apart are the same and
# hold at least 16 colours (the content, text included, has been drawn and stopped moving; a
# window not yet painted is one or two flat colours), at most 20 s; keeps the last capture.
settle() {
  local window=$1 file=$2 previous="" current settled=0 limit=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$limit" ]; do
    sleep 0.4
    import -window "$window" "$file.tmp.png" 2>/dev/null || continue
    current=$(convert "$file.tmp.png" -strip rgba:- | md5sum)
    if [ "$current" = "$previous" ] && [ "$(convert "$file.tmp.png" -format %k info:)" -ge 16 ]; then
      settled=1
      break
    fi
    previous=$current
  done
  if [ "$settled" = 0 ]; then log "$(basename "$file"): the window did not hold still within 20 s: pictured as it was last"; fi
  # Small files: no metadata, the strongest compression.
  rm -f "$file"
  convert "$file.tmp.png" -strip -define png:compression-level=9 "$file" 2>/dev/null || true
  rm -f "$file.tmp.png"
}

# changed_from <window> <file>: waits (at most 20 s) until the window looks different from the
# picture in file, so the next capture shows the next page.
changed_from() {
  local limit=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$limit" ]; do
    import -window "$1" "$2.now.png" 2>/dev/null || true
    if ! compare -metric AE "$2" "$2.now.png" null: 2>/dev/null; then
      rm -f "$2.now.png"
      return 0
    fi
    sleep 0.4
  done
  rm -f "$2.now.png"
  return 1
}

missed() { echo "  no screenshot $1: $2"; failed=1; }
# take <window> <name>: the settled picture of the window, refused when it holds a single colour
# (a window that has drawn nothing yet, or a page that shows nothing).
take() {
  settle "$1" "$out/$2"
  if [ ! -s "$out/$2" ]; then
    missed "$2" "the window could not be captured"
  elif [ "$(convert "$out/$2" -format %k info:)" -le 1 ]; then
    rm -f "$out/$2"
    missed "$2" "the window shows a single colour"
  else
    echo "  screenshot $out/$2"
  fi
}

# What the pictures show comes in after the service's list is complete: each wait below is bounded
# (a loaded machine may take long), and a bound that passes is said on standard error.
wait_bound=30
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config="$data_home/VESK/config.json"
service_port=$(python3 scripts/demo_settings.py json-get "$config" port)
# The models the service lists (one device for each): the pids, one a line.
listed_pids() {
  curl -sf --max-time 2 "http://127.0.0.1:$service_port/device/list" |
    python3 -c 'import json, sys; print("\n".join(str(d.get("pid")) for d in json.load(sys.stdin)))' 2>/dev/null
}
pids=$(listed_pids || true)
models=$(echo "$pids" | grep -c . || true)

# The battery window has a row for each model the tray application listed, and a row shows its
# level once the framework's power frame for it arrived (every 2 s): the tray application's log
# says so for each ("Update deivce power data where pid is <pid>").
tray_log=build/run/ferrodock-zidi.log
rows_known() {
  local pid
  [ -n "$pids" ] || return 1
  for pid in $pids; do
    grep -qE "Update deivce power data where pid is $pid\$" "$tray_log" 2>/dev/null || return 1
  done
}
# wait_or_say <seconds> <line> <command...>: waits until the command succeeds; when the seconds
# pass first, logs the line and goes on.
wait_or_say() {
  local limit=$((SECONDS + $1)) line=$2
  shift 2
  until "$@"; do
    if [ "$SECONDS" -ge "$limit" ]; then
      log "$line"
      return 1
    fi
    sleep 0.2
  done
}
wait_or_say "$wait_bound" "after ${wait_bound} s the tray application has no battery level yet for every model listed (${pids//$'\n'/ }): the battery window is pictured as it is" rows_known || true

# 1. The tray popup: a click on the icon in the tray host.
# The icon is the tray application's small window embedded in the tray host; it shows once the
# application's gate opened.
tray_icon() {
  local id
  for id in $(xdotool search --onlyvisible --class "Ferrodock Zidi" 2>/dev/null); do
    if xdotool getwindowgeometry "$id" | grep -q 'Geometry: [1-4][0-9]x[1-4][0-9]$'; then
      echo "$id"
      return 0
    fi
  done
  return 1
}
icon=""
limit=$((SECONDS + 20))
while [ "$SECONDS" -lt "$limit" ]; do
  icon=$(tray_icon) && break
  sleep 0.2
done
if [ -n "$icon" ]; then
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  if popup=$(wait_window "Ferrodock Zidi" 200 10); then
    take "$popup" tray-popup.png
    xdotool key --window "$popup" Escape 2>/dev/null || true
  else
    missed tray-popup.png "no popup after a click on the tray icon"
  fi
else
  missed tray-popup.png "no tray icon in the tray host"
fi

# 2. The UI host's home page.
if [ ! -x build/bin/fduiservice ]; then
  for page in home.png device-page.png settings.png; do missed "$page" "the UI host is not built"; done
elif ui=$(wait_window FDUIService 600 30); then
  xdotool windowactivate --sync "$ui" 2>/dev/null || xdotool windowraise "$ui" 2>/dev/null || true
  # The side bar has an entry (an icon on its black) for each model listed: 48-point entries under
  # a 12-point margin, menu and home first; the last model's entry is drawn once all are.
  sidebar_entry_drawn() {
    local top=$((12 + 48 * (models + 1)))
    [ "$models" -gt 0 ] &&
      [ "$(import -window "$ui" png:- 2>/dev/null | convert - -crop "48x48+0+$top" +repage -format %k info: 2>/dev/null || echo 0)" -gt 1 ]
  }
  wait_or_say "$wait_bound" "after ${wait_bound} s the UI host's side bar does not show all ${models} models listed: the home page is pictured as it is" sidebar_entry_drawn || true
  take "$ui" home.png
  eval "$(xdotool getwindowgeometry --shell "$ui")"
  # 3. A device page: the first device of the side bar (48-point entries under a 12-point
  # margin: menu, home, then the devices).
  # The pointer leaves the side bar after each click, so no name bubble or hover covers the page.
  xdotool mousemove --window "$ui" 24 132 click 1 mousemove --window "$ui" $((WIDTH - 20)) $((HEIGHT - 20))
  if changed_from "$ui" "$out/home.png"; then
    take "$ui" device-page.png
  else
    missed device-page.png "the window did not change after a click on the first device"
  fi
  # 4. The settings page: the last entry of the side bar.
  xdotool mousemove --window "$ui" 24 $((HEIGHT - 36)) click 1 mousemove --window "$ui" $((WIDTH - 20)) $((HEIGHT - 20))
  if changed_from "$ui" "$out/device-page.png"; then
    take "$ui" settings.png
  else
    missed settings.png "the window did not change after a click on the settings entry"
  fi
else
  missed home.png "no UI host window"
  missed device-page.png "no UI host window"
  missed settings.png "no UI host window"
fi
exit "$failed"
