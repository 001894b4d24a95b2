#!/usr/bin/env bash
# The main job: builds skelder and runs it for real between two throwaway
# network namespaces. A simulated load balancer sends ICMP echo requests
# of one endpoint, encapsulated in GENEVE, to the appliance, where
# skelder creates the endpoint's interface pair; the example hook sets up
# forwarding from tni-<X> to tno-<X>, and the packets come back to the load
# balancer re-encapsulated. Then the health page is fetched and skelder is
# stopped with SIGINT. Everything it made goes away when it ends or is
# interrupted. Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BRENLO_BUILD_ROOT:-$top/build}/release

if [[ -z "${SKELDER_DEMO_INSIDE:-}" ]]; then
    if [[ $EUID -ne 0 ]]; then
        echo "demo.sh: run as root (it creates network namespaces)" >&2
        exit 1
    fi
    cmake -S "$top" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" -j "$(nproc)" --target skelder lbsim
    # A private mount namespace keeps the named network namespaces out of the
    # host's /run/netns; they vanish with it even if this script is killed.
    exec unshare --mount --propagation private env SKELDER_DEMO_INSIDE=1 bash "$0" "$@"
fi

skelder=$build/skelder/skelder
lbsim=$build/testing/lbsim
hook=$(printf '%q' "$top/skelder/examples/tunnel-hook.sh")
work=$(mktemp -d /tmp/skelder-demo.XXXXXX)
app_addr=10.201.0.1
lb_addr=10.201.0.2
health_port=8080
paxu=2b8ee1d4db0c51c4
pid=""

step() { printf '\n=== %s\n' "$*"; }

cleanup() {
    trap - EXIT INT TERM
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
        kill -INT "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do ip netns delete "$ns" || true; done
    umount -l /run/netns 2>/dev/null || true
    umount -l /run 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "demo.sh: interrupted" >&2; exit 130' INT TERM

# A private /run holds the named namespaces and the example hook's records
# of routing tables, so neither outlives the demonstration.
mount -t tmpfs skelder-demo /run
mkdir -p /run/netns
ip netns add app
ip -n app link set lo up

step "skelder starts in the appliance namespace (health check on port $health_port, example hook)"
echo "skelder -p $health_port -c $hook -r $hook --udpthreads 2 --tunthreads 2"
ip netns exec app "$skelder" -p "$health_port" -c "$hook" -r "$hook" \
    --udpthreads 2 --tunthreads 2 >"$work/skelder.out" 2>"$work/skelder.err" &
pid=$!
for _ in $(seq 50); do
    [[ -n "$(ip netns exec app ss -Hlun 'sport = 6081')" ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/skelder.err" >&2; exit 1; }
    sleep 0.1
done
echo "interfaces of the appliance before the first packet:"
ip -n app -br link

step "a simulated load balancer (peer namespace, veth with MTU 9000) sends 3 GENEVE datagrams of endpoint $paxu, then fetches the health page"
ip netns exec app "$lbsim" --host "$app_addr" --lb "$lb_addr" --paxu "$paxu" --count 3 --wait 5 \
    --exec "curl -sS -i -m 5 http://$app_addr:$health_port/"

step "skelder created the interface pair (up, MTU 8500, no address) and ran the hook"
cat "$work/skelder.out"
ingress=$(sed -n 's/^New interface \(tni-[^ ]*\) and .*/\1/p' "$work/skelder.out" | head -1)
egress=${ingress/tni-/tno-}
ip -n app -s link show dev "$ingress"
ip -n app -s link show dev "$egress"
echo "addresses of the pair (none expected):"
ip -n app -4 addr show dev "$ingress"; ip -n app -4 addr show dev "$egress"
ip -n app -6 addr show dev "$ingress" scope global; ip -n app -6 addr show dev "$egress" scope global
echo "policy rule set by the hook:"
ip -n app rule show iif "$ingress"

step "SIGINT: skelder destroys the pair and ends"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
cat "$work/skelder.out"
if ip -n app -o link show | grep -q 'tn[io]-'; then
    echo "demo.sh: interfaces left behind" >&2
    exit 1
fi
if [[ $status -ne 0 ]]; then
    echo "demo.sh: skelder ended with status $status" >&2
    exit 1
fi
step "done: the packets went through the pair and came back re-encapsulated"
