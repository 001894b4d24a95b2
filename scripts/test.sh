#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (unit, namespace and
# guest tests), a compile of the Release build type, the ASan+UBSan build, the
# TSan build of the threaded tests, and each fuzz target for a bounded time. Run as root after scripts/setup.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${BRENLO_BUILD_ROOT:-$top/build}
jobs=$(nproc)
fuzz_seconds=${BRENLO_FUZZ_SECONDS:-30}

step() { printf '\n===== %s\n' "$*"; }

configure_and_build() {  # dir, target, cmake args...
  local dir=$1 target=$2; shift 2
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --target "$target" -j "$jobs"
}

status=0
run_ctest() {  # dir, ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=1
}

step "release build and all tests"
configure_and_build "$out/release" all
run_ctest "$out/release"

step "Release build type, compiled only (GCC's -O3 warnings differ from the default type's)"
configure_and_build "$out/release-o3" all -DCMAKE_BUILD_TYPE=Release

step "ASan+UBSan build"
configure_and_build "$out/asan" all -DBRENLO_SANITIZE=address -DBRENLO_KIVO=OFF -DBRENLO_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$out/asan" -LE 'nosan'

step "TSan build, threaded tests"
configure_and_build "$out/tsan" all -DBRENLO_SANITIZE=thread -DBRENLO_KIVO=OFF -DBRENLO_BENCHMARKS=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest "$out/tsan" -L threaded

step "fuzz targets, ${fuzz_seconds}s each"
CC=clang CXX=clang++ configure_and_build "$out/fuzz" fuzzers -DBRENLO_FUZZ=ON \
  -DBRENLO_FUZZ_SECONDS="$fuzz_seconds" -DBRENLO_KIVO=OFF -DBRENLO_BENCHMARKS=OFF
run_ctest "$out/fuzz" -L fuzz

exit $status
