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
# file named after the whole ID (the number and the ingress interface) and
# released on DESTROY. Hooks of different endpoints run at the same time; the
# lock makes taking a number one step.
#
# Tables, rules and interfaces belong to a network namespace, and skelder
# instances in several namespaces share /run: each namespace keeps its records
# and its lock in a directory named after the namespace's inode, so that an
# instance never takes another's records for stale, nor its numbers.
first_table=1000
last_table=1999
netns=$(stat -L -c %i /proc/self/ns/net) || exit 1
state=/run/skelder-tunnel-hook/$netns

# "record ingress table" for each record that a CREATE gives back first: the
# endpoint's own, whose rules a killed skelder left in place, and those whose
# ingress interface is gone (skelder was killed, or the interface deleted,
# before DESTROY could run). A record without an interface name (written by an
# earlier version of this script) stays held; so does every record when the
# interfaces cannot be read.
stale_records() {
    links=$(ip -o link show) || return 0
    set -- "$state"/*
    [ -e "$1" ] || return 0
    printf '%s\n' "$links" | awk -v own="$state/$id" -v ingress="$ingress" '
        NR == FNR { split($0, f, ": "); sub(/@.*/, "", f[2]); live[f[2]]; next }
        FNR == 1 && FILENAME == own { print FILENAME, ingress, $1; next }
        FNR == 1 && NF == 2 && !($2 in live) { print FILENAME, $2, $1 }' - "$@"
}

# Takes down the routing of the "record ingress table" lines in $1: every rule
# from the ingress interface to its table (a repeated add leaves more than
# one), and the table's routes (those of the interfaces go with them), so that
# another endpoint may take the table. A fixed number of commands however many
# lines: each costs milliseconds, and the lock is held meanwhile.
release() {
    for family in -4 -6; do
        ip "$family" rule show | lines=$1 awk '
            BEGIN {
                n = split(ENVIRON["lines"], line, "\n")
                for (i = 1; i <= n; i++) {
                    split(line[i], f, " ")
                    taken[f[2] " " f[3]]
                    print "route flush table " f[3]
                }
            }
            {
                iif = table = ""
                for (i = 2; i < NF; i++) {
                    if ($i == "iif") iif = $(i + 1)
                    if ($i == "lookup") table = $(i + 1)
                }
                if ((iif " " table) in taken)
                    print "rule del pref " ($1 + 0) " iif " iif " lookup " table
            }' | ip "$family" -force -batch - 2>/dev/null
    done
}

mkdir -p "$state" || exit 1
exec 9>"$state/.lock"
flock 9 || exit 1

case $op in
CREATE)
    stale=$(stale_records)
    if [ -n "$stale" ]; then
        release "$stale"
        printf '%s\n' "$stale" | cut -d ' ' -f 1 | xargs rm -f
    fi
    # The records hold distinct numbers: the first one missing from the
    # sorted list is the lowest free one.
    table=$(cat "$state"/* 2>/dev/null | sort -n |
        awk -v n="$first_table" '$1 == n { n++ } END { print n }')
    if [ "$table" -gt "$last_table" ]; then
        echo "tunnel-hook: no free routing table in $first_table-$last_table for $ingress ($id)" >&2
        exit 1
    fi
    echo "$table $ingress" >"$state/$id"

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
    # Let go only now: should the ingress interface go meanwhile (deleted from
    # outside), another CREATE gives this record back as stale, and a rule
    # added after that would have no record for DESTROY to find.
    flock -u 9
    ;;
DESTROY)
    [ -f "$state/$id" ] || exit 0
    read -r table _ <"$state/$id"
    release "$state/$id $ingress $table"
    rm -f "$state/$id"
    ;;
esac
exit 0
