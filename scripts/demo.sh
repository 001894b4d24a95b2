#!/usr/bin/env bash
# The main job. Until the tunnel handler can run as a program, this builds the
# project and runs the unit tests of what exists.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${BRENLO_BUILD_ROOT:-$top/build}/release
cmake -S "$top" -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$(nproc)"
cd "$dir" && ctest --output-on-failure -L unit
