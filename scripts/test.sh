#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test. The sanitizer tree (AddressSanitizer +
# UndefinedBehaviorSanitizer) runs every test but those labelled "plain"; the plain tree is built
# (it is what users run) and runs only the tests labelled "plain", which a sanitizer tree cannot
# run (time bounds, the build's own configure step); a clang tree runs the fuzz targets briefly.
# Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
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

# stage <name> <command...>: runs one stage, records its time; a failing stage fails the run.
stage() {
  local name=$1 started=$SECONDS result=ok
  shift
  echo "== $name"
  "$@" || { result=FAILED; status=1; }
  local took=$((SECONDS - started))
  timings+=("$name: $((took / 60))m$((took % 60))s $result")
  echo "== $name: $((took / 60))m$((took % 60))s $result"
}

ctest_run=(ctest --output-on-failure --parallel "$jobs" --timeout 300 --test-dir)

stage "build (plain)" bash scripts/build.sh plain
stage "tests (plain build, label plain)" "${ctest_run[@]}" build -L plain
stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)" bash scripts/build.sh asan
stage "tests (sanitizer build)" env ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "${ctest_run[@]}" build-asan -LE plain
stage "build (clang, libFuzzer targets)" bash scripts/build.sh fuzz
stage "fuzz targets" "${ctest_run[@]}" build-fuzz -L fuzz

echo "== stage times"
printf '  %s\n' "${timings[@]}"
exit $status
