#!/bin/sh
# Example create/destroy hook for skelder, for an appliance in one-arm mode:
# whatever the load balancer delivers on the ingress interface tni-<X> is
# inspected by the stack and forwarded out of the egress interface tno-<X>,
# from which skelder returns it to the load balancer.
#
#   skelder -c /path/tunnel-hook.sh -r /path/tunnel-hook.sh
#
# skelder calls it as: tunnel-hook.sh CREATE|DESTROY tni-<X> tno-<X> <17 hex digits>
set -u
op=$1 ingress=$2 egress=$3 id=$4

# Every live endpoint has a routing table of its own: the lowest number of
# this range that no other live endpoint holds, recorded under $state in a
# file named after the whole ID and released on DESTROY. Hooks of different
# endpoints run at the same time; the lock makes taking a number one step.
first_table=1000
last_table=1999
state=/run/skelder-tunnel-hook
mkdir -p "$state" || exit 1
exec 9>"$state/.lock"
flock 9 || exit 1

case $op in
CREATE)
    if [ -f "$state/$id" ]; then
        table=$(cat "$state/$id")
    else
        # The records hold distinct numbers: the first one missing from the
        # sorted list is the lowest free one.
        table=$(cat "$state"/* 2>/dev/null | sort -n |
            awk -v n="$first_table" '$1 == n { n++ } END { print n }')
        if [ "$table" -gt "$last_table" ]; then
            echo "tunnel-hook: no free routing table in $first_table-$last_table for $ingress ($id)" >&2
            exit 1
        fi
        echo "$table" >"$state/$id"
    fi
    flock -u 9

    # The stack forwards between the two interfaces. Reverse-path filtering
    # must be off: the interfaces have no address, and the sources behind the
    # load balancer are not routed through them.
    sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    sysctl -q -w net.ipv4.conf.all.rp_filter=0 \
        "net.ipv4.conf.$ingress.rp_filter=0" "net.ipv4.conf.$egress.rp_filter=0"
    # Everything that arrives from the load balancer leaves through the egress
    # interface.
    ip -4 rule add iif "$ingress" lookup "$table"
    ip -4 route replace default dev "$egress" table "$table"
    ip -6 rule add iif "$ingress" lookup "$table"
    ip -6 route replace default dev "$egress" table "$table"
    ;;
DESTROY)
    [ -f "$state/$id" ] || exit 0
    table=$(cat "$state/$id")
    # The routes go with the interfaces; the rules must be removed, and the
    # table emptied before another endpoint may take it.
    ip -4 rule del iif "$ingress" lookup "$table" 2>/dev/null
    ip -6 rule del iif "$ingress" lookup "$table" 2>/dev/null
    ip -4 route flush table "$table" 2>/dev/null
    ip -6 route flush table "$table" 2>/dev/null
    rm -f "$state/$id"
    ;;
esac
exit 0
