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

# Whether $1 is a table number as this script writes it: one of the range,
# in decimal without leading zeros. A number of another's making is never
# given to `ip`, which reads "01000" as octal and takes table 0 for every
# table.
ours() {
    case $1 in '' | 0* | *[!0-9]*) return 1 ;; esac
    [ ${#1} -le ${#last_table} ] && [ "$1" -ge "$first_table" ] && [ "$1" -le "$last_table" ]
}

# The same test in awk, and the ingress interface and table of a rule as `ip
# rule show` prints it (the preference first), for the awk programs below.
awk_rules='
function ours(t) {
    return t ~ /^[1-9][0-9]*$/ && t + 0 >= '$first_table' && t + 0 <= '$last_table'
}
function parse_rule(line,    f, k, i) {
    k = split(line, f, " ")
    iif = table = ""
    for (i = 2; i < k; i++) {
        if (f[i] == "iif") iif = f[i + 1]
        if (f[i] == "lookup") table = f[i + 1]
    }
}
'

# Says on standard error that record $1, holding "$2", is left alone.
not_ours() {
    echo "tunnel-hook: $1 holds \"$2\", not a table of $first_table-$last_table as written here: left alone" >&2
}

# Takes down the routing of the "record ingress table" lines in $1: every rule
# from the ingress interface to its table, "*" standing for any table of the
# range (a repeated add leaves more than one), and then the routes of each
# table whose rules went (those of the interfaces go with them), so that
# another endpoint may take it. A table that a rule which stays still names,
# or one of the tables in $2 (held by records), keeps its routes. A fixed
# number of commands however many lines: each costs milliseconds, and the
# lock is held meanwhile.
release() {
    for family in -4 -6; do
        ip "$family" rule show | lines=$1 held=${2-} awk "$awk_rules"'
            BEGIN {
                n = split(ENVIRON["lines"], line, "\n")
                for (i = 1; i <= n; i++) {
                    split(line[i], f, " ")
                    if (f[3] == "*")
                        every[f[2]]
                    else if (ours(f[3]))
                        taken[f[2] " " f[3]]
                }
                n = split(ENVIRON["held"], f, " ")
                for (i = 1; i <= n; i++) kept[f[i]]
            }
            {
                parse_rule($0)
                if (ours(table) && ((iif " " table) in taken || iif in every)) {
                    print "rule del pref " ($1 + 0) " iif " iif " lookup " table
                    flush[table]
                } else if (table != "")
                    kept[table]
            }
            END {
                for (k in taken) {
                    split(k, f, " ")
                    flush[f[2]]
                }
                for (t in flush)
                    if (!(t in kept)) print "route flush table " t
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
# run this script) and are left as they are. Records without an interface
# name cannot be told apart: their tables stay held in every namespace (listed
# in $state/.unnamed) until the DESTROY of their endpoint, which finds its
# rules here. The earlier script's lock keeps its CREATEs, still running from
# before the file was replaced, from choosing a table meanwhile.
#
# Records that no instance takes over (their namespace is gone) stay there
# for good, so the directory is looked at again only once it has changed:
# $state/.looked is written before each look (and again at its end), and a
# directory changed since is not older than it.
adopt_earlier_records() {
    [ "$state/.looked" -nt "$top" ] && return 0
    : >"$state/.looked"
    set --
    for f in "$top"/*; do
        [ -f "$f" ] && set -- "$@" "$f"
    done
    if [ $# -eq 0 ]; then
        : >"$state/.unnamed"
        return 0
    fi
    # The earlier version made its lock file with its first run; none there,
    # none of its runs to wait for.
    if [ -e "$top/.lock" ]; then
        exec 8<"$top/.lock" && flock 8 || {
            rm -f "$state/.looked"
            return 0
        }
    fi
    links=$(ip -o link show) || {
        rm -f "$state/.looked"
        exec 8<&-
        return 0
    }
    every_rule=$(ip -4 rule show; ip -6 rule show 2>/dev/null)
    found=$(printf '%s\n' "$links" | rules=$every_rule awk "$awk_rules"'
        BEGIN {
            n = split(ENVIRON["rules"], rule, "\n")
            for (r = 1; r <= n; r++) {
                parse_rule(rule[r])
                routed[iif " " table]
            }
        }
        NR == FNR { split($0, f, ": "); sub(/@.*/, "", f[2]); live[f[2]]; next }
        FNR != 1 { next }
        !ours($1) { print "bad", FILENAME, $1; next }
        NF == 1 { print "unnamed", FILENAME, $1; next }
        $2 in live { print "live", FILENAME, $2, $1; next }
        ($2 " " $1) in routed { print "gone", FILENAME, $2, $1 }' - "$@")
    moved=$(printf '%s\n' "$found" | awk '$1 == "live" { print $2 }')
    [ -z "$moved" ] || printf '%s\n' "$moved" | xargs mv -n -t "$state"
    gone=$(printf '%s\n' "$found" | awk '$1 == "gone" { print $2, $3, $4 }')
    if [ -n "$gone" ]; then
        release "$gone"
        printf '%s\n' "$gone" | cut -d ' ' -f 1 | xargs rm -f
    fi
    printf '%s\n' "$found" | awk '$1 == "unnamed" { printf "%s ", $3 } END { print "" }' >"$state/.unnamed"
    printf '%s\n' "$found" | while read -r what f held; do
        [ "$what" != bad ] || not_ours "$f" "$held"
    done
    # Records change at the top only under its lock, so what this look
    # changed there itself needs no look again.
    : >"$state/.looked"
    exec 8<&-
}

[ -d "$state" ] || mkdir -p "$state" || exit 1

nl='
'
if [ "$op" = CREATE ]; then
    # The stack forwards between the two interfaces. Reverse-path filtering
    # must be off: the interfaces have no address, and the sources behind the
    # load balancer are not routed through them. None of this needs the lock:
    # every CREATE writes the same values, and the pair's own are its own.
    sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 \
        net.ipv4.conf.all.rp_filter=0 \
        "net.ipv4.conf.$ingress.rp_filter=0" "net.ipv4.conf.$egress.rp_filter=0"
    # "ingress table" of every rule from an interface to a table of the
    # range. A table that a rule names is held, with or without a record:
    # an earlier version's CREATE in another namespace gave back this
    # namespace's records while their pairs lived on. This version leaves no
    # rule without a record, so the rules are read only where the earlier
    # version has run since /run was last cleared (its lock file at the top);
    # elsewhere they would cost each CREATE two commands for nothing. Read
    # before the lock, which costs no certainty: a rule added meanwhile comes
    # with a record, and one taken down meanwhile only keeps its number held
    # for this run.
    rules=
    [ ! -e "$top/.lock" ] ||
        rules=$(ip -4 rule show 2>/dev/null | awk "$awk_rules"'
        {
            parse_rule($0)
            if (ours(table) && iif != "") print iif, table
        }')
fi

exec 9>"$state/.lock"
flock 9 || exit 1
adopt_earlier_records

# The tables of the records of this namespace, and those of the earlier
# version's records without a name.
record_tables() {
    held=
    for f in "$state"/*; do
        [ -f "$f" ] || continue
        table=
        { read -r table _ <"$f"; } 2>/dev/null
        ! ours "$table" || held="$held $table"
    done
    { read -r unnamed <"$state/.unnamed"; } 2>/dev/null || unnamed=
    held="$held $unnamed"
}

case $op in
CREATE)
    # Each record is "table ingress". Given back first: the endpoint's own,
    # whose rules a killed skelder left in place, and those whose ingress
    # interface is gone (skelder was killed, or the interface deleted, before
    # DESTROY could run); so are the rules of the endpoint's ingress, and the
    # rules without a record whose ingress interface is gone. A record without
    # an interface name (written by an earlier version of this script) stays
    # held; so does everything when the interfaces cannot be seen. The other
    # numbers are held. All of it in this shell: the lock is held meanwhile,
    # and each command costs milliseconds on a busy machine.
    stale=
    gone=
    held=
    seen=
    live lo && seen=1
    for f in "$state"/*; do
        [ -f "$f" ] || continue
        table= name=
        { read -r table name _ <"$f"; } 2>/dev/null
        if ! ours "$table"; then
            not_ours "$f" "$table"
        elif [ "$f" = "$state/$id" ]; then
            stale=$stale$f' '$ingress' '$table$nl
            gone="$gone $f"
        elif [ -n "$name" ] && [ -n "$seen" ] && ! live "$name"; then
            stale=$stale$f' '$name' '$table$nl
            gone="$gone $f"
        else
            held="$held $table"
        fi
    done
    { read -r unnamed <"$state/.unnamed"; } 2>/dev/null || unnamed=
    held="$held $unnamed"
    for table in $held; do
        eval "held_$table=1"
    done
    own=
    while read -r iif table; do
        if [ -z "$table" ]; then
            continue
        elif [ "$iif" = "$ingress" ]; then
            own=1
        elif [ -n "$seen" ] && [ "${iif#tni-}" != "$iif" ] && ! live "$iif"; then
            stale="$stale- $iif $table$nl"
        else
            eval "held_$table=1"
        fi
    done <<RULES
$rules
RULES
    [ -z "$own" ] || stale="$stale- $ingress *$nl"
    if [ -n "$stale" ]; then
        release "${stale%"$nl"}" "$held"
        [ -z "$gone" ] || rm -f $gone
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
    table=
    [ ! -f "$state/$id" ] || { read -r table _ <"$state/$id"; } 2>/dev/null
    if ours "$table"; then
        release "$state/$id $ingress $table$nl- $ingress *"
        rm -f "$state/$id"
        exit 0
    fi
    [ ! -f "$state/$id" ] || not_ours "$state/$id" "$table"
    # No record of this endpoint: an earlier version's CREATE in another
    # namespace gave it back, or the earlier version's record has no name.
    # Whatever leads from the ingress interface goes, and with it such a
    # record when its table is the one that the rules name.
    earlier= name=
    [ ! -f "$top/$id" ] || { read -r earlier name <"$top/$id"; } 2>/dev/null
    record_tables
    if [ -z "$name" ] && ours "$earlier" &&
        ip -4 rule show iif "$ingress" 2>/dev/null | grep -q " lookup $earlier\$"; then
        rm -f "$top/$id"
        held=" $held "
        held="${held%% "$earlier" *} ${held#* "$earlier" }"
    fi
    release "- $ingress *" "$held"
    ;;
esac
exit 0
