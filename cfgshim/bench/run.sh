#!/usr/bin/env bash
# Measures one whole cfgshim run against a minimal C client doing the same
# ZeroMQ exchange, and against running the script directly: median and mean
# wall time over RUNS runs of each (the two commands of a pair take turns),
# and instructions of one run (callgrind, child processes included).
# Runs in a private mount namespace with tmpfs on /run and /var/tmp, so the
# daemon's fixed socket path is used without touching the host. Needs root
# and valgrind.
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
client=("$bin/cfgshim_minimal_client" "$request")
shim=("$bin/cfgshim" "$script" a)
direct=("$script" a)

start_daemon() {  # reply byte in hex
    if [[ -n "$daemon" ]]; then kill "$daemon"; wait "$daemon" 2>/dev/null || true; fi
    "$bin/cfgshim_stub_daemon" "$1" &
    daemon=$!
    while [[ ! -S /run/brenlo-configd.sock ]]; do sleep 0.01; done
}

instructions() {  # command... ; sums every process of the run
    rm -f "$work"/cg.*
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" "$@" \
        >/dev/null 2>"$work/valgrind.log" || true
    grep -h '^summary:' "$work"/cg.* | awk '{ s += $2 } END { print s }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

compare() {  # label A, label B; commands in arrays a and b
    local times
    mapfile -t times < <("$bin/cfgshim_spawn_timer" "$runs" "${a[@]}" -- "${b[@]}")
    local ia ib
    ia=$(instructions "${a[@]}")
    ib=$(instructions "${b[@]}")
    printf '%-34s %9s %9s %12s\n' "$1" ${times[0]} "$ia"
    printf '%-34s %9s %9s %12s\n' "$2" ${times[1]} "$ib"
    echo "  ratio: wall (median) $(ratio "${times[1]%% *}" "${times[0]%% *}")x," \
         "instructions $(ratio "$ib" "$ia")x"
}

echo "$runs runs each; wall times in microseconds"
printf '%-34s %9s %9s %12s\n' run median mean instructions
start_daemon 00
a=("${client[@]}") b=("${shim[@]}")
compare "minimal client (reply 0x00)" "cfgshim (reply 0x00)"
start_daemon 08
a=("${direct[@]}") b=("${shim[@]}")
compare "script directly" "cfgshim, runs script (reply 0x08)"
