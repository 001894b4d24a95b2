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
top=/run/skelder-tunnel-hook
state=$top/$netns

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

# Whether an interface of this name exists in the hook's namespace. /proc/sys
# shows the calling process's namespace, and looking costs no command; an
# interface has a directory there for at least one family.
live() {
    [ -d "/proc/sys/net/ipv4/conf/$1" ] || [ -d "/proc/sys/net/ipv6/conf/$1" ]
}

# Records that an earlier version of this script kept straight under $top, for
# the interfaces of every namespace together, and held until their DESTROY,
# which now runs this script. Those of this namespace move into $state, so
# that DESTROY finds them and CREATE counts their tables as taken: the ones
# whose ingress interface is here, and those whose rule is here while the
# interface is gone, which are given back at once like any stale record. The
# others belong to other namespaces (their instances take them over when they
# run this script) and are left as they are, as are records without an
# interface name. The earlier script's lock keeps its CREATEs, still running
# from before the file was replaced, from choosing a table meanwhile.
adopt_earlier_records() {
    set --
    for f in "$top"/*; do
        [ -f "$f" ] && set -- "$@" "$f"
    done
    [ $# -gt 0 ] || return 0
    exec 8>"$top/.lock" && flock 8 || return 0
    if links=$(ip -o link show); then
        rules=$(ip -4 rule show; ip -6 rule show 2>/dev/null)
        adopted=$(printf '%s\n' "$links" | rules=$rules awk '
            BEGIN {
                n = split(ENVIRON["rules"], rule, "\n")
                for (r = 1; r <= n; r++) {
                    k = split(rule[r], f, " ")
                    iif = table = ""
                    for (i = 2; i < k; i++) {
                        if (f[i] == "iif") iif = f[i + 1]
                        if (f[i] == "lookup") table = f[i + 1]
                    }
                    routed[iif " " table]
                }
            }
            NR == FNR { split($0, f, ": "); sub(/@.*/, "", f[2]); live[f[2]]; next }
            FNR == 1 && NF >= 2 && ($2 in live) { print "live", FILENAME, $2, $1; next }
            FNR == 1 && NF >= 2 && (($2 " " $1) in routed) { print "gone", FILENAME, $2, $1 }' - "$@")
        moved=$(printf '%s\n' "$adopted" | awk '$1 == "live" { print $2 }')
        [ -z "$moved" ] || printf '%s\n' "$moved" | xargs mv -n -t "$state"
        gone=$(printf '%s\n' "$adopted" | awk '$1 == "gone" { print $2, $3, $4 }')
        if [ -n "$gone" ]; then
            release "$gone"
            printf '%s\n' "$gone" | cut -d ' ' -f 1 | xargs rm -f
        fi
    fi
    exec 8>&-
}

[ -d "$state" ] || mkdir -p "$state" || exit 1

if [ "$op" = CREATE ]; then
    # The stack forwards between the two interfaces. Reverse-path filtering
    # must be off: the interfaces have no address, and the sources behind the
    # load balancer are not routed through them. None of this needs the lock:
    # every CREATE writes the same values, and the pair's own are its own.
    sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 \
        net.ipv4.conf.all.rp_filter=0 \
        "net.ipv4.conf.$ingress.rp_filter=0" "net.ipv4.conf.$egress.rp_filter=0"
fi

exec 9>"$state/.lock"
flock 9 || exit 1
adopt_earlier_records

case $op in
CREATE)
    # Each record is "table ingress". Given back first: the endpoint's own,
    # whose rules a killed skelder left in place, and those whose ingress
    # interface is gone (skelder was killed, or the interface deleted, before
    # DESTROY could run). A record without an interface name (written by an
    # earlier version of this script) stays held; so does every record when
    # the interfaces cannot be seen. The other numbers are held. All of it in
    # this shell: the lock is held meanwhile, and each command costs
    # milliseconds on a busy machine.
    nl='
'
    stale=
    seen=
    live lo && seen=1
    for f in "$state"/*; do
        [ -f "$f" ] || continue
        held= name=
        { read -r held name _ <"$f"; } 2>/dev/null
        # A record without a number holds none and has no rule to take down.
        case $held in '' | *[!0-9]*) continue ;; esac
        if [ "$f" = "$state/$id" ]; then
            stale=$stale$f' '$ingress' '$held$nl
        elif [ -n "$name" ] && [ -n "$seen" ] && ! live "$name"; then
            stale=$stale$f' '$name' '$held$nl
        else
            eval "held_${held#"${held%%[!0]*}"}=1"
        fi
    done
    if [ -n "$stale" ]; then
        release "${stale%"$nl"}"
        printf '%s' "$stale" | cut -d ' ' -f 1 | xargs rm -f
    fi
    table=$first_table
    while eval "[ -n \"\${held_$table-}\" ]"; do
        table=$((table + 1))
    done
    if [ "$table" -gt "$last_table" ]; then
        echo "tunnel-hook: no free routing table in $first_table-$last_table for $ingress ($id)" >&2
        exit 1
    fi
    echo "$table $ingress" >"$state/$id"
    # Everything that arrives from the load balancer leaves through the egress
    # interface. The rules go in before the lock is let go (when the script
    # ends): should the ingress interface go meanwhile (deleted from outside),
    # another CREATE gives this record back as stale, and a rule added after
    # that would have no record for DESTROY to find.
    for family in -4 -6; do
        ip "$family" -force -batch - <<BATCH
rule add iif $ingress lookup $table
route replace default dev $egress table $table
BATCH
    done
    ;;
DESTROY)
    [ -f "$state/$id" ] || exit 0
    read -r table _ <"$state/$id"
    release "$state/$id $ingress $table"
    rm -f "$state/$id"
    ;;
esac
exit 0
