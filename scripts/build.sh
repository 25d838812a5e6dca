#!/usr/bin/env bash
# build.sh [plain|asan]: configures and builds one build tree (build/ or build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
case "$kind" in
  plain) dir=build; extra=() ;;
  asan)  dir=build-asan; extra=(-DQYX_SANITIZE=ON) ;;
  *) echo "usage: $0 [plain|asan]" >&2; exit 2 ;;
esac
werror=OFF
if [ -n "${CI:-}" ] || [ -n "${QYX_WERROR:-}" ]; then werror=ON; fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQYX_WERROR=$werror "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
