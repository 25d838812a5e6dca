#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: once in the plain build, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzz targets briefly in a clang build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export TZ=UTC
jobs=$(nproc)
status=0

bash scripts/build.sh plain
echo "== tests (plain build)"
ctest --test-dir build --output-on-failure --parallel "$jobs" --timeout 300 || status=1

bash scripts/build.sh asan
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 300 || status=1

bash scripts/build.sh fuzz
echo "== fuzz targets (clang, libFuzzer)"
ctest --test-dir build-fuzz --output-on-failure --parallel "$jobs" --timeout 300 -L fuzz || status=1

exit $status
