#!/usr/bin/env bash
# nelvet's cost is its process start-up: this compares it with an empty C
# program on typical option sets, in instructions per run (callgrind) and wall
# time per run (both programs started in turns).
# Usage: nelvet/bench/startup.sh [BUILD_DIR] [RUNS]
# Needs valgrind (apt-get install valgrind).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
runs=${2:-2000}

cmake -S "$top" -B "$build" -G Ninja -DBRENLO_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target nelvet nelvet_empty nelvet_empty_cidr nelvet_spawn_bench >/dev/null
nelvet=$build/nelvet/nelvet
empty=$build/nelvet/nelvet_empty
spawn=$build/nelvet/nelvet_spawn_bench

cases=(
  "--is-valid-intf-address 10.0.0.1/24"
  "--is-ipv4 --is-ipv4-host --is-ipv4-rfc1918 192.168.1.1/24"
  "--is-ipv6 --is-ipv6-host 2001:db8::1/64"
  "--is-any-single fe80::1"
  "--is-ipv4-range --range-prefix-length 24 10.0.0.1-10.0.0.200"
  "--is-ipv4-net --verbose 192.0.2.1/24"
)

instructions() {  # the program's exit status does not matter here
  { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null || true; } |
    sed -n 's/.*Collected : *//p'
}

base_ir=$(instructions "$empty")
printf '%-60s %9s %5s %8s %8s %5s\n' "options" "instr" "ratio" "empty us" "us" "ratio"
for args in "${cases[@]}"; do
  # shellcheck disable=SC2086  # each case is a list of words
  ir=$(instructions "$nelvet" $args)
  # shellcheck disable=SC2086
  read -r base_us us < <("$spawn" "$runs" "$empty" "$nelvet" $args)
  awk -v name="$args" -v ir="$ir" -v bir="$base_ir" -v us="$us" -v bus="$base_us" \
    'BEGIN { printf "%-60s %9d %5.2f %8.1f %8.1f %5.2f\n", name, ir, ir / bir, bus, us, us / bus }'
done
echo "empty C program: $base_ir instructions per run;" \
  "the same with libcidr loaded: $(instructions "$build/nelvet/nelvet_empty_cidr")"
