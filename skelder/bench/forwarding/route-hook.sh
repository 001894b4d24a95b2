#!/bin/sh
# Create hook of the forwarding benchmark, for skelder and the floor alike:
# what the generator sends into an endpoint's ingress interface is routed out
# of its egress interface, where the forwarder reads it and sends it back.
#   route-hook.sh CREATE|DESTROY tni-<X> tno-<X> <hex id>
set -eu
[ "$1" = CREATE ] || exit 0
ingress=$2 egress=$3
table=$(( (0x$4 & 0xffff) + 1000 ))
# The interfaces have no address: reverse-path filtering must be off on them.
sysctl -q -w "net.ipv4.conf.$ingress.rp_filter=0" "net.ipv4.conf.$egress.rp_filter=0"
ip -4 rule add iif "$ingress" lookup "$table"
ip -4 route replace default dev "$egress" table "$table"
