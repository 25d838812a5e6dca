#!/usr/bin/env bash
# run.sh: sets up, builds, then runs the device service against the device simulator holding one
# keyboard (6787) and one mouse (6802) by cable, a receiver (6862) holding a keyboard (6978)
# and a mouse (6804), and one Bluetooth keyboard (6977). Ctrl-C stops everything it started.
# Run it as a normal user (the set-up asks sudo only for Debian packages); started as root, it
# goes on as the owner of the checkout after the set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/owner.sh

if [ -z "${QYX_SETUP_DONE:-}" ]; then bash scripts/setup.sh; fi
export QYX_SETUP_DONE=1
continue_as_owner scripts/run.sh "$@"
bash scripts/build.sh plain

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-run.XXXXXX")
socket="$run_dir/devsim.sock"
pids=()
bus_pid=""

cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$run_dir"
}
trap cleanup INT TERM EXIT

# Device notifications go over the session bus; start a private one when there is none.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-launch >/dev/null; then
  eval "$(dbus-launch --sh-syntax)"
  bus_pid="$DBUS_SESSION_BUS_PID"
fi

build/bin/devsim --control "$socket" >"$run_dir/devsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  build/bin/devsim ctl --control "$socket" ping >/dev/null 2>&1 && break
  sleep 0.05
done
build/bin/devsim ctl --control "$socket" '{"cmd":"plug","preset":"keyboard","pid":6787,"serial":"KB0000000001"}'
build/bin/devsim ctl --control "$socket" '{"cmd":"plug","preset":"mouse","pid":6802,"serial":"MS0000000001"}'
# The receiver frames each paired device's commands with its control report id (5 and 7); their
# input reports start with their event report ids (6 and 8).
build/bin/devsim ctl --control "$socket" '{"cmd":"plug","preset":"receiver","pid":6862,"serial":"RC0000000001","paired":[{"pid":6978,"serial":"KB0000000002","control_report_id":5,"event_report_id":6},{"pid":6804,"serial":"MS0000000002","control_report_id":7,"event_report_id":8}]}'
# A Bluetooth keyboard of another model, so the list (one device per model) shows it too.
build/bin/devsim ctl --control "$socket" \
  '{"cmd":"plug","preset":"bt_keyboard","pid":6977,"serial":"BK0000000001","name":"VESK Falcata K3 Keyboard"}'

VESK_DEVICE_SIMULATOR="$socket" build/bin/qyx-service &
pids+=($!)

config="${XDG_DATA_HOME:-$HOME/.local/share}/VESK/config.json"
# The service writes each port it tries into config.json; wait until the last one lists the
# receiver's keyboard (each device is registered about a second after it is seen).
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^ *"port": *\([0-9]*\).*/\1/p' "$config" 2>/dev/null || true)
  if [ -n "$port" ] && curl -sf --max-time 1 "http://127.0.0.1:$port/device/list" 2>/dev/null | grep -q KB0000000002; then
    break
  fi
  sleep 0.1
done
port=${port:-1450}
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
Press Ctrl-C to stop.
MSG
wait "${pids[@]}"
