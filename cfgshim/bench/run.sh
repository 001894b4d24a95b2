#!/usr/bin/env bash
# Measures one whole cfgshim run against a minimal C client doing the same
# ZeroMQ exchange, and against running the script directly: median and mean
# wall time over RUNS runs, and instructions (callgrind, children included).
# Runs in a private mount namespace with tmpfs on /run and /var/tmp, so the
# daemon's fixed socket path is used without touching the host. Needs root.
set -euo pipefail

if [[ "${1:-}" != --inside ]]; then
    top=$(cd "$(dirname "$0")/../.." && pwd)
    build=${BRENLO_BUILD_ROOT:-$top/build}/release
    cmake -S "$top" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target cfgshim cfgshim_minimal_client cfgshim_stub_daemon \
        cfgshim_spawn_timer >/dev/null
    exec unshare --mount --propagation private bash "$0" --inside "$build/cfgshim" "${RUNS:-500}"
fi

bin=$2 runs=$3
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/tmp
work=$(mktemp -d)
daemon=
trap '[[ -n "$daemon" ]] && kill "$daemon"; rm -rf "$work"' EXIT

script=/bin/true
request="{\"type\": \"node\", \"last\": false, \"data\": \"${script}a\"}"

start_daemon() {  # reply byte
    [[ -n "$daemon" ]] && kill "$daemon" && wait "$daemon" 2>/dev/null || true
    "$bin/cfgshim_stub_daemon" "$1" &
    daemon=$!
    while [[ ! -S /run/brenlo-configd.sock ]]; do sleep 0.01; done
}

instructions() {  # command... ; sums every process of the run
    rm -f "$work"/cg.*
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" "$@" \
        2>"$work/vg.log" >/dev/null || true
    grep -h '^summary:' "$work"/cg.* | awk '{ s += $2 } END { print s }'
}

declare -A wall ins
measure() {  # label, command...
    local label=$1; shift
    read -r median mean < <("$bin/cfgshim_spawn_timer" "$runs" "$@")
    wall[$label]=$median
    ins[$label]=$(instructions "$@")
    printf '%-38s %8s us %8s us %12s\n' "$label" "$median" "$mean" "${ins[$label]}"
}

printf '%-38s %11s %11s %12s\n' run median mean instructions
start_daemon 00
measure "minimal client (reply 0x00)" "$bin/cfgshim_minimal_client" "$request"
measure "cfgshim (reply 0x00)" "$bin/cfgshim" "$script" a
measure "script directly" "$script" a
start_daemon 08
measure "cfgshim, script run (reply 0x08)" "$bin/cfgshim" "$script" a

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "cfgshim / minimal client: wall $(ratio "${wall[cfgshim (reply 0x00)]}" "${wall[minimal client (reply 0x00)]}")x," \
     "instructions $(ratio "${ins[cfgshim (reply 0x00)]}" "${ins[minimal client (reply 0x00)]}")x"
echo "cfgshim with script / script directly: wall" \
     "$(ratio "${wall[cfgshim, script run (reply 0x08)]}" "${wall[script directly]}")x," \
     "instructions $(ratio "${ins[cfgshim, script run (reply 0x08)]}" "${ins[script directly]}")x"
