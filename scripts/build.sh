#!/usr/bin/env bash
# build.sh [plain|programs|asan|fuzz]: configures and builds one build tree (build/, build-asan/,
# build-fuzz/). The plain tree builds what users run (target qyx_programs) and the test programs of
# the tests labelled "plain" (qyx_plain_tests; `cmake --build build` builds every test); "programs"
# builds only what users run in the same tree (scripts/run.sh); the sanitizer tree builds
# everything, the fuzz tree only the fuzz targets. CMAKE_BUILD_PARALLEL_LEVEL sets the number of
# parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/owner.sh
continue_as_owner scripts/build.sh "$@"
kind=${1:-plain}
werror=OFF
if [ -n "${CI:-}" ] || [ -n "${QYX_WERROR:-}" ]; then werror=ON; fi
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQYX_WERROR=$werror)
targets=()
case "$kind" in
  plain) dir=build; extra=(); targets=(--target qyx_programs qyx_plain_tests)
         # CI debugs nothing in the plain tree and runs only its tests there: line tables and -O1,
         # which compile much faster (-O1 takes a sixth off -O2's time).
         if [ -n "${CI:-}" ]; then
           extra=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
         fi ;;
  programs) dir=build; extra=(); targets=(--target qyx_programs) ;;
  asan)  dir=build-asan; extra=(-DQYX_SANITIZE=ON) ;;
  # Only the modules with fuzz targets; clang brings libFuzzer.
  fuzz)  dir=build-fuzz; targets=(--target qyx_fuzzers)
         extra=(-DQYX_FUZZ=ON "-DQYX_MODULES=qyxlib;platform/hid;platform/notify;platform/process;platform/hotplug;platform/input;tools/devsim;qyx-service;SharedLibrary;vesk_sdk;zidi/HardwareInfo;zidi;FDUIService"
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [plain|programs|asan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${common[@]}" "${extra[@]}"
cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
