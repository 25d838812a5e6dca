#!/usr/bin/env bash
# Sets the machine up, builds the three trees and runs every test (usage() says what); prints how
# long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'USAGE'
usage: scripts/test.sh [--help]

Sets the machine up (scripts/setup.sh), then builds three trees and runs their tests with ctest,
printing how long each stage took (wall and CPU time) and a table of the stage times at the end:
  build/       the plain tree (what users run and the programs of the tests labelled "plain"):
               runs only the tests labelled "plain" (time bounds, the build's own configure step);
  build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer: builds everything and runs every
               test but those labelled "plain";
  build-fuzz/  clang: builds the libFuzzer targets and runs each briefly.
Exit status 1 when a stage failed. With CI set, every tree is built with warnings as errors
(QYX_WERROR=1 does the same); CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs.

Options:
  --help  print this and exit
USAGE
}
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    *) echo "test.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
done
source scripts/owner.sh
if [ -z "${QYX_SETUP_DONE:-}" ]; then
  started=$SECONDS
  bash scripts/setup.sh
  export QYX_SETUP_DONE="$((SECONDS - started))"
fi
continue_as_owner scripts/test.sh "$@"

export TZ=UTC
jobs=$(nproc)
status=0
timings=("setup: ${QYX_SETUP_DONE}s")
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT

# children_cpu: sets cpu_seconds to the CPU seconds (user + system) of this shell's finished
# children so far. `times` is a builtin: run in a subshell it would see that subshell's children.
children_cpu() {
  local user sys
  times >"$times_file"
  { read -r _; read -r user sys; } <"$times_file"
  cpu_seconds=$(awk -v u="$user" -v s="$sys" 'function sec(t, m) { split(t, m, "m"); sub("s", "", m[2]); return m[1] * 60 + m[2] }
    BEGIN { printf "%d", sec(u) + sec(s) }')
}

# stage <name> <command...>: runs one stage, records its time and the CPU time it took; a failing
# stage fails the run.
stage() {
  local name=$1 started=$SECONDS result=ok cpu_before
  shift
  echo "== $name"
  children_cpu
  cpu_before=$cpu_seconds
  "$@" || { result=FAILED; status=1; }
  children_cpu
  local took=$((SECONDS - started)) cpu=$((cpu_seconds - cpu_before))
  timings+=("$name: $((took / 60))m$((took % 60))s (CPU $((cpu / 60))m$((cpu % 60))s) $result")
  echo "== $name: $((took / 60))m$((took % 60))s (CPU $((cpu / 60))m$((cpu % 60))s) $result"
}

ctest_run=(ctest --output-on-failure --parallel "$jobs" --timeout 300 --test-dir)
# The sanitizer tree's tests spend most of their time waiting on their programs, buses and
# displays (a 2-core run used a fifth of its CPU time at one test per core): three per core.
ctest_waiting=(ctest --output-on-failure --parallel "$((jobs * 3))" --timeout 300 --test-dir)

stage "build (plain)" bash scripts/build.sh plain
stage "tests (plain build, label plain)" "${ctest_run[@]}" build -L plain
stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)" bash scripts/build.sh asan
stage "tests (sanitizer build)" env ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "${ctest_waiting[@]}" build-asan -LE plain
stage "build (clang, libFuzzer targets)" bash scripts/build.sh fuzz
stage "fuzz targets" "${ctest_run[@]}" build-fuzz -L fuzz

echo "== stage times"
printf '  %s\n' "${timings[@]}"
exit $status
