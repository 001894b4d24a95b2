#!/usr/bin/env bash
# Forwarding benchmark of skelder against the floor forwarder (the same system
# calls with no parsing, locks or allocation), side by side. A traffic
# generator in one throwaway network namespace sends GENEVE traffic over a veth
# pair (MTU 9000) to the forwarder in another; the stack there routes each
# inner packet from the endpoint's ingress TUN device out of its egress one,
# and the forwarder sends it back. Every run is bounded in time and everything
# is removed at the end, also when interrupted. Run as root.
#
#   scripts/bench-skelder.sh [--quick] [--floor-only] [--only "THREADS ENDPOINTS SIZE"]...
#
# --quick: a smoke run of a few configurations (under 2 minutes); the full
# matrix (1 and 4 threads, 1 and 8 endpoints, inner packets of 64, 512, 1400
# and 8500 bytes, each forwarder twice, taking turns; the table keeps the
# better run of each) takes about 13 minutes; --only runs the named
# configurations that way (and no memory run). Figures go to standard output as a
# Markdown table, the raw lines to build/bench-skelder/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BRENLO_BUILD_ROOT:-$top/build}/release
quick=0
floor_only=0
only=()
args=("$@")
while [[ $# -gt 0 ]]; do
    case $1 in
    --quick) quick=1 ;;
    --floor-only) floor_only=1 ;;
    --only) only+=("$2"); shift ;;
    *) echo "usage: $0 [--quick] [--floor-only] [--only \"THREADS ENDPOINTS SIZE\"]..." >&2; exit 2 ;;
    esac
    shift
done

if [[ -z "${SKELDER_BENCH_INSIDE:-}" ]]; then
    if [[ $EUID -ne 0 ]]; then
        echo "bench-skelder.sh: run as root (it creates network namespaces)" >&2
        exit 1
    fi
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBRENLO_BENCHMARKS=ON >/dev/null
    targets=(skelder_fwd_bench)
    if [[ $floor_only -eq 0 && -e "$top/skelder/program.cmake" ]]; then targets+=(skelder); fi
    cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
    limit=$((quick ? 150 : 1020))
    # A private mount namespace keeps the named network namespaces out of the
    # host's /run/netns; the time limit bounds the whole run.
    exec timeout --kill-after=10 "$limit" unshare --mount --propagation private \
        env SKELDER_BENCH_INSIDE=1 bash "$0" "${args[@]}"
fi

bin=$build/skelder
hook=$top/skelder/bench/forwarding/route-hook.sh
out_dir=$(dirname "$build")/bench-skelder
mkdir -p "$out_dir"
work=$(mktemp -d /tmp/skelder-bench.XXXXXX)
results=$out_dir/results-$(date +%Y%m%d-%H%M%S).txt
fwd_addr=10.201.0.1
gen_addr=10.201.0.2
ids=(5eed0000000001 5eed0000000002 5eed0000000003 5eed0000000004
     5eed0000000005 5eed0000000006 5eed0000000007 5eed0000000008)
fwd_pid=""
# Forwarder and generator run in the real-time class (the forwarder above the
# generator), so that other work on a shared machine does not stall them: a
# stall of a few milliseconds overflows a socket's default receive buffer
# and shows up as loss. The kernel's real-time throttling still leaves the
# rest of the machine its share.
fwd_sched=(chrt -f 20)
gen_sched=(chrt -f 10)

forwarders=(floor)
if [[ $floor_only -eq 0 && -x $bin/skelder ]]; then forwarders+=(skelder); fi

stop_forwarder() {
    if [[ -n "$fwd_pid" ]]; then
        kill -KILL "$fwd_pid" 2>/dev/null || true
        wait "$fwd_pid" 2>/dev/null || true
        fwd_pid=""
    fi
    ip netns delete fwd 2>/dev/null || true
}

cleanup() {
    trap - EXIT INT TERM
    stop_forwarder
    ip netns delete gen 2>/dev/null || true
    umount -l /run/netns 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "bench-skelder.sh: interrupted" >&2; exit 130' INT TERM

mkdir -p /run/netns
mount -t tmpfs skelder-bench /run/netns
ip netns add gen
ip -n gen link set lo up

# A fresh forwarder namespace for every run, so that nothing of one run (TUN
# devices, rules, socket queues) is left for the next.
make_fwd_netns() {
    ip netns add fwd
    ip -n fwd link set lo up
    ip link add veth-g netns gen mtu 9000 type veth peer name veth-f netns fwd mtu 9000
    ip -n gen addr add "$gen_addr/24" dev veth-g
    ip -n fwd addr add "$fwd_addr/24" dev veth-f
    ip -n gen link set veth-g up
    ip -n fwd link set veth-f up
    ip netns exec fwd sysctl -q -w net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 \
        net.ipv4.conf.default.rp_filter=0
}

# start_forwarder NAME THREADS ENDPOINTS: starts it in the forwarder namespace
# under the allocation counter and waits until all its sockets are bound.
start_forwarder() {
    local name=$1 threads=$2 endpoints=$3
    local id_list
    id_list=$(IFS=,; echo "${ids[*]:0:$endpoints}")
    make_fwd_netns
    rm -f "$work/allocs"
    local cmd
    if [[ $name == floor ]]; then
        cmd=("$bin/skelder_floor" --threads "$threads" --ids "$id_list" --peer "$gen_addr"
             --hook "$hook")
    else
        cmd=("$bin/skelder" -c "$hook" --udpthreads "$threads" --tunthreads "$threads")
    fi
    # The forwarder dies with this script, whatever ends it.
    ip netns exec fwd setpriv --pdeathsig KILL "${fwd_sched[@]}" \
        env LD_PRELOAD="$bin/libskelder_alloc_counter.so" ALLOC_COUNTER_FILE="$work/allocs" \
        "${cmd[@]}" >"$work/fwd.out" 2>"$work/fwd.err" &
    fwd_pid=$!
    for _ in $(seq 100); do
        if [[ $(ip netns exec fwd ss -Hlun 'sport = 6081' | wc -l) -ge $threads ]]; then
            return 0
        fi
        kill -0 "$fwd_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "bench-skelder.sh: $name did not start" >&2
    cat "$work/fwd.err" >&2
    return 1
}

if [[ ${#only[@]} -gt 0 ]]; then
    configs=("${only[@]}")
    trial=(--seconds 1 --steps 5)
    repeats=2
    new_flows=0
elif [[ $quick -eq 1 ]]; then
    configs=("1 1 64" "1 1 1400" "1 1 8500" "4 8 64")
    trial=(--seconds 0.6 --steps 4)
    repeats=1
    new_flows=200000
else
    configs=()
    for threads in 1 4; do
        for endpoints in 1 8; do
            for size in 64 512 1400 8500; do configs+=("$threads $endpoints $size"); done
        done
    done
    trial=(--seconds 1 --steps 5)
    repeats=2
    new_flows=1000000
fi

# Traffic generator threads: enough that the generator is not what limits.
gen_threads() { if [[ $1 -eq 1 ]]; then echo "--senders 2 --receivers 2"; else echo "--senders 3 --receivers 3"; fi; }

echo "# machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), kernel $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')" | tee "$results"
for config in "${configs[@]}"; do
    read -r threads endpoints size <<<"$config"
    for ((rep = 1; rep <= repeats; rep++)); do
        for fwd in "${forwarders[@]}"; do
            echo "== $fwd: $threads thread(s), $endpoints endpoint(s), $size-byte inner packets ($rep/$repeats)" >&2
            start_forwarder "$fwd" "$threads" "$endpoints" || { stop_forwarder; continue; }
            # shellcheck disable=SC2046
            ip netns exec gen "${gen_sched[@]}" timeout 120 "$bin/skelder_trafficgen" \
                --pid "$fwd_pid" --label "fwd=$fwd threads=$threads" --target "$fwd_addr" \
                --source "$gen_addr" --ids "$(IFS=,; echo "${ids[*]:0:$endpoints}")" \
                --size "$size" --alloc-file "$work/allocs" $(gen_threads "$threads") "${trial[@]}" \
                | tee -a "$results" || echo "bench-skelder.sh: $fwd run failed" >&2
            stop_forwarder
        done
    done
done

# Memory per flow: new flows, each sent once, at a rate both forwarders take.
for fwd in "${forwarders[@]}"; do
    [[ $new_flows -gt 0 ]] || break
    echo "== $fwd: memory for $new_flows new flows" >&2
    start_forwarder "$fwd" 1 1 || { stop_forwarder; continue; }
    ip netns exec gen "${gen_sched[@]}" timeout 120 "$bin/skelder_trafficgen" --mode memory --pid "$fwd_pid" \
        --label "fwd=$fwd threads=1" --target "$fwd_addr" --source "$gen_addr" \
        --ids "${ids[0]}" --size 64 --new-flows "$new_flows" --rate 25000 \
        | tee -a "$results" || echo "bench-skelder.sh: $fwd memory run failed" >&2
    stop_forwarder
done

echo "raw results: $results" >&2
echo
awk -f "$top/skelder/bench/forwarding/report.awk" "$results"
