#!/usr/bin/env bash
# build.sh [plain|programs|asan|fuzz]: configures and builds one build tree (usage() says which).
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  cat <<'USAGE'
usage: scripts/build.sh [plain|programs|asan|fuzz] [--help]

Configures and builds one build tree (CMake and Ninja):
  plain     build/: what users run (target qyx_programs) and the test programs of the tests
            labelled "plain" (qyx_plain_tests; `cmake --build build` builds every test); the default
  programs  build/: only what users run (what scripts/run.sh needs)
  asan      build-asan/: everything, with AddressSanitizer and UndefinedBehaviorSanitizer
  fuzz      build-fuzz/: only the libFuzzer targets (clang), of every module with a fuzz/ folder
CMAKE_BUILD_PARALLEL_LEVEL sets the number of parallel jobs (default: one per core); CI or
QYX_WERROR=1 in the environment builds with warnings as errors.

Options:
  --help  print this and exit
USAGE
}
kind=plain
case $# in
  0) ;;
  1) case "$1" in
       -h | --help) usage; exit 0 ;;
       plain | programs | asan | fuzz) kind=$1 ;;
       *) echo "build.sh: unknown tree or option $1" >&2; usage >&2; exit 2 ;;
     esac ;;
  *) echo "build.sh: one tree at a time" >&2; usage >&2; exit 2 ;;
esac
source scripts/owner.sh
continue_as_owner scripts/build.sh "$@"

# The folders of the fuzz targets: <module>/fuzz/CMakeLists.txt.
fuzz_folders() {
  find . \( -name 'build*' -o -name node_modules -o -name .git \) -prune -o \
    -path '*/fuzz/CMakeLists.txt' -print | sed 's|^\./||; s|/CMakeLists.txt$||' | sort
}
# The modules of the fuzz tree, in the build's own order (QYX_ALL_MODULES in CMakeLists.txt):
# every module with a fuzz/ folder and the modules their fuzz targets build on.
fuzz_modules() {
  local needed=" platform/hid platform/notify platform/process platform/hotplug platform/input tools/devsim "
  local folder module modules=()
  for folder in $(fuzz_folders); do needed+="${folder%/fuzz} "; done
  for module in $(sed -n '/^set(QYX_ALL_MODULES$/,/)/{s/[()]//g; s/^ *//; /^set/d; p}' CMakeLists.txt); do
    if [[ "$needed" == *" $module "* ]]; then modules+=("$module"); fi
  done
  local IFS=';'
  echo "${modules[*]}"
}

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
  # Only the modules with fuzz targets and what they build on; clang brings libFuzzer.
  fuzz)  dir=build-fuzz; targets=(--target qyx_fuzzers)
         extra=(-DQYX_FUZZ=ON "-DQYX_MODULES=$(fuzz_modules)" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
esac
cmake -S . -B "$dir" "${common[@]}" "${extra[@]}"
if [ "$kind" = fuzz ]; then
  # A fuzz/ folder the configure step did not reach (its module left out of the build, or not
  # adding it) would never be built and nothing would say so.
  unbuilt=()
  for folder in $(fuzz_folders); do
    # Ninja's file names a phony target <folder>/all for every folder the configure step added.
    grep -qF "build $folder/all:" "$dir/build.ninja" || unbuilt+=("$folder")
  done
  if [ ${#unbuilt[@]} -gt 0 ]; then
    echo "build.sh: the fuzz tree does not build ${unbuilt[*]}: its module is not in QYX_ALL_MODULES" \
      "(CMakeLists.txt), or does not add its fuzz/ folder when QYX_FUZZ is on" >&2
    exit 1
  fi
fi
cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
