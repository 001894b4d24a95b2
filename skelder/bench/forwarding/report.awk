# Turns the result lines of scripts/bench-skelder.sh into Markdown tables:
# skelder against the floor per configuration, then the targets.
#   awk -f report.awk RESULTS
function fmt(v, d) { return v == "" ? "-" : sprintf("%." d "f", v) }
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "" : a / b }
/^#/ { sub(/^# machine: /, ""); machine = $0; next }
{
    delete f
    for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    if ("mib_per_million_flows" in f) { mem[f["fwd"]] = f["mib_per_million_flows"]; next }
    if (!("pps" in f)) next
    k = f["threads"] SUBSEP f["endpoints"] SUBSEP f["size"]
    if (!(k in seen)) { seen[k] = 1; order[++n] = k }
    # Of repeated runs the one with the most packets per second counts: on a
    # shared machine it is the one that other work disturbed least.
    if ((f["fwd"], k, "pps") in v && v[f["fwd"], k, "pps"] + 0 >= f["pps"] + 0) next
    for (x in f) v[f["fwd"], k, x] = f[x]
}
END {
    print "Machine: " machine
    print ""
    print "| threads | endpoints | inner bytes | floor pps | skelder pps | ratio | ratio at overload | floor p50/p99 us | skelder p50/p99 us | floor CPU us/pkt | skelder CPU us/pkt | skelder allocs/pkt | generator cores |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; i++) {
        k = order[i]; split(k, c, SUBSEP)
        fp = v["floor", k, "pps"]; sp = v["skelder", k, "pps"]
        r = ratio(sp, fp)
        if (c[1] == 1 && r != "") { if (min1 == "" || r < min1) min1 = r }
        a = v["skelder", k, "allocs_per_pkt"]
        if (a != "" && (maxa == "" || a > maxa)) maxa = a
        printf "| %s | %s | %s | %s | %s | %s | %s | %s/%s | %s/%s | %s | %s | %s | %s/%s |\n", c[1], c[2], c[3],
            fmt(fp, 0), fmt(sp, 0), fmt(r, 2),
            fmt(ratio(v["skelder", k, "probe_pps"], v["floor", k, "probe_pps"]), 2),
            fmt(v["floor", k, "p50_us"], 0), fmt(v["floor", k, "p99_us"], 0),
            fmt(v["skelder", k, "p50_us"], 0), fmt(v["skelder", k, "p99_us"], 0),
            fmt(v["floor", k, "cpu_us_per_pkt"], 2), fmt(v["skelder", k, "cpu_us_per_pkt"], 2),
            fmt(a, 2), fmt(v["floor", k, "gen_cores"], 1), fmt(v["skelder", k, "gen_cores"], 1)
    }
    print ""
    print "| memory per 1,000,000 flows | floor | skelder |"
    print "|---|---|---|"
    printf "| resident MiB | %s | %s |\n", fmt(mem["floor"], 1), fmt(mem["skelder"], 1)
    print ""
    print "| target | measured |"
    print "|---|---|"
    printf "| 1 thread: skelder >= 0.9x floor pps at every size | lowest ratio %s |\n", fmt(min1, 2)
    for (i = 1; i <= n; i++) {
        k = order[i]; split(k, c, SUBSEP)
        if (c[1] != 4 || c[2] != 8) continue
        k1 = 1 SUBSEP 8 SUBSEP c[3]
        printf "| 4 threads, 8 endpoints, %s bytes: >= 2.5x own 1-thread pps | skelder %sx, floor %sx |\n", c[3],
            fmt(ratio(v["skelder", k, "pps"], v["skelder", k1, "pps"]), 2),
            fmt(ratio(v["floor", k, "pps"], v["floor", k1, "pps"]), 2)
    }
    printf "| no heap allocation per packet | skelder at most %s allocations/packet |\n", fmt(maxa, 2)
}
