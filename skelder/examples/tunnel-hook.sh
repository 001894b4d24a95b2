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

# One routing table per endpoint, numbered from the low 24 bits of its ID.
low=${id#???????????}
table=$(( 0x$low + 1000 ))

case $op in
CREATE)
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
    # The routes go with the interfaces; the rules must be removed.
    ip -4 rule del iif "$ingress" lookup "$table" 2>/dev/null
    ip -6 rule del iif "$ingress" lookup "$table" 2>/dev/null
    ;;
esac
exit 0
