#!/usr/bin/python3
"""Writes REPORT.md and its PNG plots from the JSON of bench_report.

    /usr/bin/python3 bench/report/make_report.py results.json --out bench/report

Every figure in the report comes from the JSON: nothing is typed in by hand.
Single-thread rows use the CPU time of the calling thread (the machine may be
shared); the thread-scaling rows use wall-clock time, as a host would see it.
"""
import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# One line per measured case: benchmark row, exported function, what is
# measured, the baseline it is held against, and the target ratio
# (baseline time / our time) where one is set. `peer` names the FAISS
# counterpart when there is one, with its target speed-up.
ROWS = [
    ("build", "zv_index_build", "first build of a new index", "memcpy", None, "copies"),
    ("build", "zv_index_build", "first build of a new index", "memcpy_fresh", 0.5, "copies"),
    ("rebuild", "zv_index_build", "rebuild of an index of n rows", "memcpy", 0.5, "copies"),
    ("export_base", "zv_index_export_base", "n rows", "memcpy", None, "copies"),
    ("insert", "zv_index_insert", "n new ids, empty index", "naive", 2.0, "writes"),
    ("upsert", "zv_index_insert", "n ids that have delta rows", "naive", None, "writes"),
    ("upsert", "zv_index_insert", "n ids that have delta rows", "memcpy", None, "writes"),
    ("delete", "zv_index_delete", "n ids, empty index", "naive", None, "writes"),
    ("set_rowmeta", "zv_index_set_rowmeta", "n ids, primary + 2 columns", "naive", None, "writes"),
    ("set_ivf", "zv_index_set_ivf", "1024 centroids, n listed base ids, replacing", "memcpy", None, "copies"),
    ("set_ivf", "zv_index_set_ivf", "1024 centroids, n listed base ids, replacing", "lookup", None, "copies"),
    ("visible_count", "zv_index_visible_count", "untouched base", "limit", None, "visibility"),
    ("visible_count_written", "zv_index_visible_count", "after writes", "limit", None, "visibility"),
    ("visible_ids", "zv_index_visible_ids", "untouched base", "memcpy", None, "visibility"),
    ("visible_ids_written", "zv_index_visible_ids", "after writes", "memcpy", None, "visibility"),
    ("export_visible", "zv_index_export_visible", "untouched base", "memcpy", None, "visibility"),
    ("export_visible_written", "zv_index_export_visible", "after writes", "memcpy", None, "visibility"),
    ("match_ids_primary", "zv_index_match_ids", "primary filter, 10 % pass", "limit", None, "visibility"),
    ("match_ids_primary_written", "zv_index_match_ids", "primary filter, after writes", "limit", None, "visibility"),
    ("match_ids_column", "zv_index_match_ids", "column filter, 10 % pass", "limit", None, "visibility"),
    ("export_rowmeta", "zv_index_export_rowmeta", "n ids, 2 columns", "naive", None, "visibility"),
    ("search_full", "zv_index_search_full", "all rows", "limit", 0.75, "searches"),
    ("search_partition", "zv_index_search_partition", "one partition (n/10 rows)", "limit", 0.75, "searches"),
    ("search_filtered_all", "zv_index_search_filtered", "kind 0, untouched base", "limit", 0.70, "searches"),
    ("search_filtered_all_written", "zv_index_search_filtered", "kind 0, after writes", "limit", 0.70, "searches"),
    ("search_filtered_primary", "zv_index_search_filtered", "kind 1, 10 % pass", "scalar", None, "searches"),
    ("search_filtered_column", "zv_index_search_filtered", "column filter, 10 % pass", "scalar", None, "searches"),
    ("scatter_topk", "zv_index_scatter_topk", "n/10 chosen ids", "scalar", None, "searches"),
    ("search_mvcc", "zv_index_search_mvcc", "n/10 candidates, after writes", "scalar", None, "searches"),
    ("search_ivf", "zv_index_search_ivf", "nprobe 16, rows in id order", "scalar", None, "searches"),
    ("search_ivf_grouped", "zv_index_search_ivf", "nprobe 16, list-grouped rows", "scalar", None, "searches"),
]

PEERS = {
    "search_full": ("IndexFlatIP", 2.5),
    "scatter_topk": ("IndexFlatIP + IDSelectorBitmap (10 %)", 1.0),
    "search_filtered_primary": ("IndexFlatIP + IDSelectorBitmap (10 %)", 1.0),
    "search_ivf": ("IndexIVFFlat, same centroids and lists", None),
    "search_ivf_grouped": ("IndexIVFFlat, same centroids and lists", 1.5),
}

# Small write batches (begin): a few random ids per call on a built base,
# against the naive store; measured at the largest base size only.
SMALL_WRITES = [
    ("small_insert_b1", "zv_index_insert", "batches of 1", 2.0),
    ("small_insert_b1000", "zv_index_insert", "batches of 1,000", 2.0),
    ("small_delete_b1", "zv_index_delete", "batches of 1", 1.5),
    ("small_delete_b1000", "zv_index_delete", "batches of 1,000", 1.5),
]
# Small write batches (end).

BASELINES = {
    "limit": "memory-read limit over the same bytes (AVX streaming sum)",
    "memcpy": "memcpy of the same bytes into memory already touched",
    "memcpy_fresh": "malloc, memcpy of the same bytes, free: the page faults that an operation which "
    "allocates its copy pays too",
    "scalar": "plain scalar fma chain (one std::fma per element, built for FMA) + the same top-k insertion "
    "over the same rows, resolved in advance (for IVF: the 1024 centroids, then the probed lists' rows)",
    "naive": "naive std::unordered_map (+ std::vector) store",
    "lookup": "memcpy of the IVF arrays, then one plain lookup per listed id, in list order, in a table "
    "of base rows indexed by id: the least work for a registration that keeps each listed id's base row",
}

THREAD_ROWS = [
    ("threads_cpu_capacity", "CPU granted (pure arithmetic, no memory)"),
    ("threads_search_full", "zv_index_search_full"),
    ("threads_search_filtered_all", "zv_index_search_filtered (kind 0)"),
    ("threads_search_ivf_grouped", "zv_index_search_ivf (list-grouped, nprobe 16)"),
    ("threads_read_limit", "memory-read limit"),
]

UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def read_runs(path):
    """A Google Benchmark JSON file: its data and the repetitions of every
    run by name (aggregates and failed runs left out)."""
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        runs[b["run_name"]].append(b)
    return data, runs


def load(path):
    data, runs = read_runs(path)
    results = {}
    for run_name, entries in runs.items():
        parts = run_name.split("/")
        row, impl, n = parts[0], parts[1], int(parts[2])
        extra = {}
        for p in parts[3:]:
            k, _, v = p.partition(":")
            extra[k] = v
        threads = entries[0].get("threads", 1)
        scale = UNIT[entries[0]["time_unit"]]
        manual = "manual_time" in extra
        wall = "real_time" in extra

        def med(key):
            return statistics.median(e[key] for e in entries) * scale

        rec = {
            "row": row,
            "impl": impl,
            "n": n,
            "threads": threads,
            # Seconds per call: CPU time of the thread unless the benchmark
            # timed itself (manual) or asked for wall-clock (threads).
            "t": med("real_time") if (manual or wall) else med("cpu_time"),
            "t_cpu": med("cpu_time"),
            "rows": entries[0].get("rows", 0.0),
            "bytes": entries[0].get("bytes", 0.0),
            "recall": entries[0].get("recall"),
            "nprobe": int(extra["nprobe"]) if "nprobe" in extra else None,
            "reps": len(entries),
        }
        results[(row, impl, n, threads, rec["nprobe"])] = rec
    return data["context"], results


def fmt_rate(x, unit=""):
    if x is None or x <= 0 or math.isinf(x):
        return "–"
    for scale, suffix in ((1e12, "T"), (1e9, "G"), (1e6, "M"), (1e3, "k")):
        if x >= scale:
            return f"{x / scale:.3g} {suffix}{unit}"
    return f"{x:.3g} {unit}"


def fmt_time(t):
    if t is None:
        return "–"
    for scale, suffix in ((1, "s"), (1e-3, "ms"), (1e-6, "µs")):
        if t >= scale:
            return f"{t / scale:.3g} {suffix}"
    return f"{t * 1e9:.3g} ns"


def fmt_n(n):
    k = round(math.log10(n)) if n > 0 else 0
    if 10**k == n:
        return "10" + str(k).translate(str.maketrans("0123456789-", "⁰¹²³⁴⁵⁶⁷⁸⁹⁻"))
    return f"{n:,}"


def write_csv(res, path):
    keys = ["row", "impl", "n", "threads", "nprobe", "t", "t_cpu", "rows", "bytes", "recall", "reps"]
    with open(path, "w") as f:
        f.write(",".join(keys) + "\n")
        for k in sorted(res, key=lambda k: (k[0], k[1], k[2], k[3], k[4] or 0)):
            r = res[k]
            f.write(",".join("" if r[c] is None else (f"{r[c]:.6g}" if isinstance(r[c], float) else str(r[c])) for c in keys) + "\n")


def fmt_ratio(r):
    return "–" if r is None else f"{r:.2f}"


def slope(ns, ts):
    """Least-squares exponent of t ~ n^e."""
    pts = [(math.log(n), math.log(t)) for n, t in zip(ns, ts) if t and t > 0]
    if len(pts) < 2:
        return None
    mx = sum(p[0] for p in pts) / len(pts)
    my = sum(p[1] for p in pts) / len(pts)
    sxx = sum((p[0] - mx) ** 2 for p in pts)
    return sum((p[0] - mx) * (p[1] - my) for p in pts) / sxx if sxx else None


def machine_lines(ctx, args):
    cpu = ctx.get("cpu_model", "unknown")
    mem_gb = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    mem_gb = int(line.split()[1]) / 1024 / 1024
    except OSError:
        pass
    caches = ", ".join(
        f"L{c['level']}{'d' if c['type'] == 'Data' else 'i' if c['type'] == 'Instruction' else ''} "
        f"{c['size'] // 1024} KiB" + (f" (shared by {c['num_sharing']})" if c.get("num_sharing", 1) > 1 else "")
        for c in ctx.get("caches", [])
    )
    load = ctx.get("load_avg")
    lines = [
        f"- Machine: {ctx.get('num_cpus')} cores, {cpu}, {ctx.get('mhz_per_cpu')} MHz, widest vector ISA {ctx.get('cpu_isa')}"
        + (f", {mem_gb:.0f} GiB RAM" if mem_gb else "")
        + f"; {platform.system()} {platform.release()}.",
        f"- Caches as reported: {caches}.",
        f"- Run: {ctx.get('date')}, mode **{args.mode}**, sizes N = {ctx.get('sizes')}, {ctx.get('setup')}."
        + (f" Load average at start {load[0]:.2f} / {load[1]:.2f} / {load[2]:.2f} (1/5/15 min)." if load else ""),
        f"- Build: zv_runtime Release (-O2, -ffp-contract=off); FAISS {ctx.get('faiss', 'absent')} from Debian's "
        "libfaiss-dev (generic build, `omp_set_num_threads(1)`, one query per call); Google Benchmark "
        + (f"{args.gbench}" if args.gbench else "from Debian") + ".",
    ]
    if args.elapsed:
        lines.append(f"- Benchmark run (data set-up and every benchmark): {args.elapsed}.")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--mode", default="full")
    ap.add_argument("--elapsed", default="")
    ap.add_argument("--gbench", default="")
    ap.add_argument("--batch", nargs="*", default=[], help="JSON of bench_batch runs, one per shape")
    ap.add_argument("--distributed", default="", help="distributed.json of bench_distributed.py")
    ap.add_argument("--openblas", default="", help="OPENBLAS_CORETYPE the FAISS runs used")
    ap.add_argument("--ivf-current", default="", help="stem of bench_ivf_current's .md and .csv")
    ap.add_argument("--kmeans", default="", help="bench_kmeans.py's JSON")
    ap.add_argument("--prescore", default="", help="bench_prescore's JSON (BM_Search, BM_Ivf, BM_Build)")
    ap.add_argument("--fashion", default="", help="bench_fashion.py's JSON (its PNG beside it)")
    ap.add_argument("--python-call", default="", help="bench_python_call.py's JSON")
    ap.add_argument("--sqlite", default="", help="bench_sqlite.py's JSON (its PNG beside it)")
    args = ap.parse_args()
    ctx, res = load(args.results)
    os.makedirs(args.out, exist_ok=True)
    # The compact table of every measured case (seconds per call), kept
    # beside the report; the raw JSON is larger and not needed to rebuild it.
    write_csv(res, os.path.join(args.out, "results.csv"))

    sizes = sorted({r["n"] for r in res.values() if not r["row"].startswith(("threads_", "ivf_sweep"))})
    if not sizes:
        sys.exit("no results")
    small, large = sizes[0], sizes[-1]

    def get(row, impl, n, threads=1, nprobe=None):
        return res.get((row, impl, n, threads, nprobe))

    def thread_n(tag, default):
        ns = {k[2] for k in res if k[0] == "threads_search_full_" + tag}
        return min(ns) if ns else default

    t_small, t_large = thread_n("cached", small), thread_n("memory", large)

    def ratio(row, impl, n):
        a, b = get(row, "zv", n), get(row, impl, n)
        if not a or not b or a["t"] <= 0:
            return None
        return b["t"] / a["t"]

    md = ["# zv_runtime benchmark report", ""]
    md.append(
        "Generated by `scripts/bench_report.sh` (bench/bench_report.cpp, then "
        "bench/report/make_report.py); do not edit by hand."
    )
    md.append("")
    md += machine_lines(ctx, args)
    md.append("")
    md.append(
        "**How to read it.** Every ratio is *baseline time / our time* for the same work, both "
        "measured in the same process run, so above 1 means faster than the baseline. Single-thread "
        "figures use the CPU time of the calling thread (median of the repetitions), which leaves out "
        "time other processes held the core; caches and memory bandwidth are still shared, so figures "
        "on a busy machine are noisy (read ratios, not absolute rates, and expect ±10–20 %). "
        "Thread-scaling figures are wall-clock."
    )
    md.append("")

    # ---- headline: targets
    checks = []
    for row, fn, case, base, target, _ in ROWS:
        if target is not None:
            r = ratio(row, base, large)
            checks.append((f"`{fn}` ({case}) vs {base}", r, target))
    for row, (peer, target) in PEERS.items():
        if target is not None:
            r = ratio(row, "faiss", large)
            fn, case = next((x[1], x[2]) for x in ROWS if x[0] == row)
            checks.append((f"`{fn}` ({case}) vs FAISS {peer}", r, target))
    # Small write batches (begin).
    small_writes = []
    for row, fn, case, target in SMALL_WRITES:
        n_sw = max((k[2] for k in res if k[0] == row and k[1] == "zv"), default=None)
        if n_sw is None:
            continue
        r = ratio(row, "naive", n_sw)
        small_writes.append((row, fn, case, n_sw, r))
        checks.append((f"small write batches: `{fn}`, {case} of random ids, base of {n_sw:,} rows, vs naive", r, target))
    # Small write batches (end).
    thread_checks = []
    for tag, target, label in (("cached", 1.8, "scaling 1 → 2 threads, cache-resident base"),):
        one = get("threads_search_full_" + tag, "zv", t_small, 1)
        two = get("threads_search_full_" + tag, "zv", t_small, 2)
        if one and two:
            cpu = 2 * one["t_cpu"] / two["t_cpu"] if two["t_cpu"] > 0 else None
            s1 = get("threads_cpu_capacity_" + tag, "spin", t_small, 1)
            s2 = get("threads_cpu_capacity_" + tag, "spin", t_small, 2)
            granted = s1["t"] / s2["t"] if s1 and s2 and s2["t"] > 0 else None
            thread_checks.append(
                (
                    f"`zv_index_search_full` {label} (N = {t_small:,}), wall-clock"
                    + (f"; CPU-time estimate {cpu:.2f}" if cpu else "")
                    + (f"; the machine granted 2 spinning threads {granted:.2f}× one thread's CPU" if granted else ""),
                    one["t"] / two["t"],
                    target,
                    granted,
                )
            )
    one_l = get("threads_read_limit_memory", "limit", t_large, 2)
    two_s = get("threads_search_full_memory", "zv", t_large, 2)
    if one_l and two_s:
        frac = (two_s["bytes"] / two_s["t"]) / (one_l["bytes"] / one_l["t"])
        s1 = get("threads_cpu_capacity_memory", "spin", t_large, 1)
        s2 = get("threads_cpu_capacity_memory", "spin", t_large, 2)
        granted = s1["t"] / s2["t"] if s1 and s2 and s2["t"] > 0 else None
        thread_checks.append(
            (
                f"`zv_index_search_full`, 2 threads, memory-bound (N = {t_large:,}): share of the 2-thread read limit"
                + (f" (measured alike; the machine granted 2 spinning threads {granted:.2f}× one thread's CPU)" if granted else ""),
                frac,
                0.75,
                None,
            )
        )
    batches = [load_batch(p) for p in args.batch]
    batch_checks = []
    for b in batches:
        batch_checks += batch_targets(b)
    # The pass's exact-search sweep over pixel scales, beside fashion.json.
    scales = None
    if args.fashion:
        scales_path = os.path.join(os.path.dirname(os.path.abspath(args.fashion)), "fashion_scales.json")
        if os.path.exists(scales_path):
            with open(scales_path) as f:
                scales = json.load(f)
            batch_checks += scale_targets(scales)
    if args.prescore and os.path.exists(args.prescore):
        batch_checks += ivf_order_targets(args.prescore)
    dist = None
    if args.distributed and os.path.exists(args.distributed):
        with open(args.distributed) as f:
            dist = json.load(f)
        batch_checks.append(
            (
                f"sharded batch search, 2 Dask workers vs 1 ({dist['rows']:,} × {dist['dim']}, "
                f"{dist['nq']} queries), wall-clock",
                dist.get("speedup_2_vs_1"),
                1.6,
            )
        )
    md.append(f"## Targets (at N = {large:,} unless stated)")
    md.append("")
    md.append("| check | measured | target | |")
    md.append("| --- | ---: | ---: | --- |")
    missed = []
    for label, r, target, *granted in checks + thread_checks + batch_checks:
        if r is None:
            md.append(f"| {label} | – | ≥ {target:g} | not measured |")
            continue
        if granted and granted[0] is not None and granted[0] < target and r < target:
            # Other processes held the cores: the target was out of reach of
            # any code during this run.
            md.append(f"| {label} | {fmt_ratio(r)} | ≥ {target:g} | not measurable in this run |")
            continue
        ok = r >= target
        if not ok:
            missed.append(label)
        md.append(f"| {label} | {fmt_ratio(r)} | ≥ {target:g} | {'met' if ok else '**missed**'} |")
    md.append("")

    # ---- growth: exponents of every row (and baselines) over the sizes
    growth = {}
    upper = sizes[-2:]
    for row, fn, case, base, target, _ in ROWS:
        ts = [get(row, "zv", n)["t"] if get(row, "zv", n) else None for n in sizes]
        bs = [get(row, base, n)["t"] if get(row, base, n) else None for n in sizes]
        growth[(row, base)] = (slope(sizes, ts), slope(upper, ts[-2:]), slope(upper, bs[-2:]))
    # Growth that a baseline doing the same work shows too comes from the
    # machine (caches, page faults), not from the operation: a case is
    # flagged only when it outgrows every baseline it is held against.
    outgrows = defaultdict(list)
    for (row, base), (e, eu, ebu) in growth.items():
        outgrows[row].append(eu is not None and eu > 1.1 and (ebu is None or eu > ebu + 0.1))
    superlinear = [key for key in growth if all(outgrows[key[0]])]

    # ---- small write batches (begin)
    if small_writes:
        md.append("## Small write batches")
        md.append("")
        md.append(
            "A few rows per call, the way a database writes: on a fresh index over the base, 200,000 random "
            "ids drawn from twice the base's id range (half of them base ids, half new) are inserted, or "
            "deleted, in batches of 1 or of 1,000; the naive store writes the same ids in the same batches "
            "(id map, ids, versions and vectors, tombstones). CPU time of the writes, page faults included."
        )
        md.append("")
        md.append("| function | case | base rows | ns/row (ours) | ns/row (naive) | ratio |")
        md.append("| --- | --- | ---: | ---: | ---: | ---: |")
        for row, fn, case, n_sw, r in small_writes:
            a_, b_ = get(row, "zv", n_sw), get(row, "naive", n_sw)
            ns_a = f"{1e9 * a_['t'] / a_['rows']:.0f}" if a_ and a_["rows"] else "–"
            ns_b = f"{1e9 * b_['t'] / b_['rows']:.0f}" if b_ and b_["rows"] else "–"
            md.append(f"| `{fn}` | {case} | {n_sw:,} | {ns_a} | {ns_b} | {fmt_ratio(r)} |")
        md.append("")
    # ---- small write batches (end)

    # ---- main table
    md.append("## Every operation")
    md.append("")
    md.append(
        f"Throughput in rows per second (for searches: rows scored or considered per query; GB/s "
        f"where the operation has a natural byte count) at N = {small:,} and N = {large:,}, dim 128, "
        "k 10. Growth: the exponent e of time per call ∝ N^e, fitted over all sizes and over the "
        f"top decade alone ({upper[0]:,} → {upper[-1]:,}), with the baseline's top-decade exponent "
        "in brackets. Every operation here does O(N) work except `zv_index_visible_count` (a stored "
        "count) and the IVF search (1024 centroids plus about N/64 listed rows). An operation is "
        "flagged super-linear when its top-decade exponent exceeds 1.1 and that of every baseline "
        "it is held against by more than 0.1; below the top decade, moving out of the caches raises per-row costs of "
        "operations and baselines alike."
    )
    md.append("")
    md.append(
        f"| function | case | rows/s @{fmt_n(small)} | rows/s @{fmt_n(large)} | GB/s @{fmt_n(large)} | "
        f"time/call @{fmt_n(large)} | baseline | ratio @{fmt_n(small)} | ratio @{fmt_n(large)} | target | "
        "e all | e top (baseline) |"
    )
    md.append("| --- | --- | ---: | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: | --- |")
    for row, fn, case, base, target, _ in ROWS:
        a_s, a_l = get(row, "zv", small), get(row, "zv", large)
        rs = a_s["rows"] / a_s["t"] if a_s else None
        rl = a_l["rows"] / a_l["t"] if a_l else None
        gb = a_l["bytes"] / a_l["t"] / 1e9 if a_l and a_l["bytes"] else None
        r_s, r_l = ratio(row, base, small), ratio(row, base, large)
        e, eu, ebu = growth[(row, base)]
        if e is not None and e < 0.2:
            # Constant time (a stored count): per-row rates and ratios would
            # only measure how small the call is.
            rs = rl = r_s = r_l = None
        flag = " **super-linear**" if (row, base) in superlinear else ""
        tgt = f"≥ {target:g}" + ("" if r_l is not None and r_l >= target else " ✗") if target else ""

        def fe(x):
            return "–" if x is None else f"{x:.2f}"

        md.append(
            f"| `{fn}` | {case} | {fmt_rate(rs)} | {fmt_rate(rl)} | {f'{gb:.1f}' if gb else '–'} | "
            f"{fmt_time(a_l['t']) if a_l else '–'} | {base} | "
            f"{fmt_ratio(r_s)} | {fmt_ratio(r_l)} | {tgt} | {fe(e)} | {fe(eu)} ({fe(ebu)}){flag} |"
        )
    md.append("")
    md.append("Baselines, each measured in the same run over the same rows or bytes:")
    md.append("")
    for k, v in BASELINES.items():
        md.append(f"- **{k}**: {v}.")
    md.append(
        "- The functions left out do no work that grows with the data: `zv_index_new`, `zv_index_free`, "
        "`zv_index_stats`, `zv_index_snapshot`, `zv_index_mutated`, `zv_index_sealed`, "
        "`zv_index_delta_count`, `zv_runtime_format_version`, `zv_tuner_defaults`, "
        "`zv_index_tuner_oversized` (one pass over the partition table), `zv_index_has_ivf`, "
        "`zv_index_set_ivf_nprobe`, `zv_index_clear_ivf`."
    )
    md.append(
        "- \"After writes\": N/10 inserts (half of them replacing base rows, half new ids) and about "
        "N/13 deletes (base and delta ids) on top of the base."
    )
    up, naive, floor = get("upsert", "zv", large), get("upsert", "naive", large), get("upsert", "memcpy", large)
    if up and naive and floor:
        md.append(
            "- Updates of ids that have delta rows: both stores copy the new rows, so copying them alone "
            f"(memcpy) bounds the speed-up over the naive store at {naive['t'] / floor['t']:.2f}× at "
            f"N = {large:,}; the runtime reaches {naive['t'] / up['t']:.2f}× ({floor['t'] / up['t']:.2f} "
            "of memcpy). The 2× insert target is held against new ids, where the stores differ."
        )
    md.append(
        "- First builds allocate their arrays, and on this machine the page faults of fresh memory "
        "cost several times the copy itself: their target is held against a copy into memory "
        "allocated for it (memcpy_fresh); rebuilds refill the arrays they replace and are held "
        "against memcpy."
    )
    md.append("")

    # ---- FAISS
    md.append("## Against FAISS (one thread, one query per call)")
    md.append("")
    md.append("| function | case | FAISS counterpart | N | our queries/s | FAISS queries/s | speed-up | target |")
    md.append("| --- | --- | --- | ---: | ---: | ---: | ---: | ---: |")
    for row, (peer, target) in PEERS.items():
        fn, case = next((x[1], x[2]) for x in ROWS if x[0] == row)
        for n in sizes:
            a, b = get(row, "zv", n), get(row, "faiss", n)
            if not a or not b:
                continue
            r = b["t"] / a["t"]
            tgt = f"≥ {target:g}" if target and n == large else ""
            md.append(f"| `{fn}` | {case} | {peer} | {n:,} | {fmt_rate(1 / a['t'])} | {fmt_rate(1 / b['t'])} | {r:.2f} | {tgt} |")
    md.append("")

    # ---- threads
    md.append("## Host threads on one handle")
    md.append("")
    md.append(
        "The same read-only call from 1 and 2 host threads on one handle (the machine has "
        f"{ctx.get('num_cpus')} cores). Wall-clock throughput of both threads together; the "
        "'CPU-time scaling' column is 2 × (CPU time per call with 1 thread) / (with 2 threads), "
        "i.e. the scaling if each thread had its core to itself, which separates interference "
        "between the threads from other processes taking the cores. The first row of each block "
        "spins on arithmetic alone: its wall-clock scaling is the CPU the machine granted two "
        "threads at that moment, and no row next to it can scale further."
    )
    md.append("")
    md.append("| call | N | 1 thread | 2 threads | scaling (wall) | scaling (CPU time) | GB/s, 2 threads | share of 2-thread read limit |")
    md.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for tag, n in (("cached", t_small), ("memory", t_large)):
        lim2 = get("threads_read_limit_" + tag, "limit", n, 2)
        for row, label in THREAD_ROWS:
            impl = {"threads_read_limit": "limit", "threads_cpu_capacity": "spin"}.get(row, "zv")
            one, two = get(f"{row}_{tag}", impl, n, 1), get(f"{row}_{tag}", impl, n, 2)
            if not one or not two:
                continue
            r1, r2 = one["rows"] / one["t"], two["rows"] / two["t"]
            cpu_scale = 2 * one["t_cpu"] / two["t_cpu"] if two["t_cpu"] > 0 else None
            gbs = two["bytes"] / two["t"] / 1e9 if two["bytes"] else None
            share = (gbs * 1e9) / (lim2["bytes"] / lim2["t"]) if gbs and lim2 else None
            md.append(
                f"| {label} | {n:,} | {fmt_rate(r1, 'rows/s')} | {fmt_rate(r2, 'rows/s')} | {r2 / r1:.2f} | "
                f"{fmt_ratio(cpu_scale)} | {f'{gbs:.1f}' if gbs else '–'} | {f'{share * 100:.0f} %' if share else '–'} |"
            )
    md.append("")
    md.append(f"Targets: ≥ 1.8× on the cache-resident base (N = {t_small:,}, {t_small * 512 / 2**20:.1f} MiB of vectors); ≥ 75 % of the two-thread read limit on the memory-bound base (N = {t_large:,}).")
    md.append("")

    # ---- IVF sweep
    sweep = [r for r in res.values() if r["row"] == "ivf_sweep"]
    if sweep:
        sn = sweep[0]["n"]
        impls = [i for i in ("zv_grouped", "zv", "faiss") if any(r["impl"] == i for r in sweep)]
        names = {"zv_grouped": "zv, list-grouped rows", "zv": "zv, rows in id order", "faiss": "FAISS IndexIVFFlat"}
        md.append(f"## IVF recall against queries per second (N = {sn:,}, 1024 lists)")
        md.append("")
        md.append(
            "Same centroids and the same lists for all three; recall@10 against the exact top-10 over "
            "100 queries. Data: unit vectors around 1024 random unit centres; centroids are the "
            "normalised cluster means and each row is listed under its own cluster."
        )
        md.append("")
        md.append("| nprobe | " + " | ".join(f"recall {names[i]}" for i in impls) + " | " + " | ".join(f"QPS {names[i]}" for i in impls) + " |")
        md.append("| ---: | " + " | ".join("---:" for _ in impls * 2) + " |")
        for np_ in sorted({r["nprobe"] for r in sweep}):
            rs = [get("ivf_sweep", i, sn, 1, np_) for i in impls]
            md.append(
                f"| {np_} | "
                + " | ".join(f"{r['recall']:.3f}" if r else "–" for r in rs)
                + " | "
                + " | ".join(fmt_rate(1 / r["t"]) if r else "–" for r in rs)
                + " |"
            )
        md.append("")

    # ---- batched searches and the sharded index
    for b in batches:
        md += batch_section(b, args.openblas)
    if dist is not None:
        md += distributed_section(dist)
    if args.ivf_current and os.path.exists(args.ivf_current + ".md"):
        md += ivf_current_section(args.ivf_current + ".md")
    if args.kmeans and os.path.exists(args.kmeans):
        md += kmeans_section(args.kmeans)
    if args.prescore and os.path.exists(args.prescore):
        lines, prescore_missed = prescore_section(args.prescore)
        md += lines
        missed += prescore_missed
    if scales is not None:
        md += scales_section(scales)
    if args.fashion and os.path.exists(args.fashion):
        md += fashion_section(args.fashion, args.out)
    if args.python_call and os.path.exists(args.python_call):
        lines, call_missed = python_call_section(args.python_call)
        md += lines
        missed += call_missed
    if args.sqlite and os.path.exists(args.sqlite):
        lines, sqlite_missed = sqlite_section(args.sqlite, args.out)
        md += lines
        missed += sqlite_missed

    # ---- plots
    plots = []
    plots.append(plot_growth(res, sizes, args.out))
    plots.append(plot_ratios(res, ROWS, PEERS, large, args.out, ratio))
    if sweep:
        plots.append(plot_sweep(sweep, args.out))
    plots.append(plot_threads(res, t_small, t_large, args.out, get))
    if args.ivf_current and os.path.exists(args.ivf_current + ".csv"):
        plots.append(plot_ivf_current(args.ivf_current + ".csv", args.out))
    md.append("## Plots")
    md.append("")
    for title, name in plots:
        if name:
            md.append(f"### {title}")
            md.append("")
            md.append(f"![{title}]({name})")
            md.append("")

    md.append("## Still slow")
    md.append("")
    if missed or superlinear:
        for m in missed:
            md.append(f"- missed target: {m}")
        for key in superlinear:
            e, eu, ebu = growth[key]
            md.append(
                f"- super-linear growth: `{key[0]}` (top-decade e = {eu:.2f}; {key[1]} baseline "
                + ("–" if ebu is None else f"{ebu:.2f}")
                + ")"
            )
    else:
        md.append("- no target missed, and no operation grows super-linearly.")
    worst = sorted(
        ((ratio(row, base, large), row, base) for row, _, _, base, _, _ in ROWS if ratio(row, base, large) is not None)
    )[:5]
    md.append("- lowest ratios against their baselines at N = {:,}, where to look next: ".format(large)
              + ", ".join(f"`{row}` {r:.2f} ({base})" for r, row, base in worst) + ".")
    md.append("")

    with open(os.path.join(args.out, "REPORT.md"), "w") as f:
        f.write("\n".join(md))
    print(f"wrote {os.path.join(args.out, 'REPORT.md')}")


BATCH_SEARCHES = [
    # (label, bench_batch case, single-call case, FAISS case, nprobe)
    ("`zv_index_search_full_batch`", "full_batch", "full_singles", "flat_ip", None),
    ("`zv_index_search_partition_batch` (one of 16 partitions)", "partition_batch", "partition_singles", None, None),
    ("`zv_index_search_filtered_batch` (kind 0)", "filtered_batch", "filtered_singles", None, None),
    ("`zv_index_search_ivf_batch`, nprobe 8", "ivf_batch", "ivf_singles", "ivf_flat", 8),
    ("`zv_index_search_ivf_batch`, nprobe 32", "ivf_batch", "ivf_singles", "ivf_flat", 32),
]
BATCH_NQ = (1, 16, 100, 1000)


def load_batch(path):
    """bench_batch's JSON: seconds per call by (case, nq, nprobe), CPU time of the
    calling thread except the thread rows (wall clock)."""
    data, runs = read_runs(path)
    out = {"context": data["context"], "t": {}, "same": {}, "fmas": {}, "peak": None, "threads": {}, "capacity": {}}
    for name, entries in runs.items():
        scale = UNIT[entries[0]["time_unit"]]
        parts = name.split("/")

        def med(key):
            return statistics.median(e[key] for e in entries) * scale

        if parts[0] == "BM_PeakLaneFma":
            out["peak"] = statistics.median(e["lane_fma_per_second"] for e in entries)
            out["lanes"] = entries[0].get("lanes")
        elif parts[0] == "BM_Threads":
            out["threads"][int(parts[1])] = med("real_time")
        elif parts[0] == "BM_CpuCapacity":
            out["capacity"][entries[0].get("threads", 1)] = med("real_time")
        elif parts[0] in ("BM_Batch", "BM_Singles", "BM_Faiss"):
            case, nq = parts[1], int(parts[2])
            nprobe = int(parts[3]) if len(parts) > 3 else None
            key = (case, nq, nprobe)
            out["t"][key] = med("cpu_time")
            if "same_ids" in entries[0]:
                out["same"][key] = entries[0]["same_ids"]
            if "lane_fmas" in entries[0]:
                out["fmas"][key] = entries[0]["lane_fmas"]
    ctx = data["context"]
    out["rows"] = int(ctx.get("zv_batch_rows", 0)) or None
    out["dim"] = int(ctx.get("zv_batch_dim", 0)) or None
    return out


def batch_qps(b, case, nq, nprobe):
    """Queries per second and whether it was carried over from a smaller nq (single
    calls take the same time per query at any nq and are capped on large bases)."""
    t = b["t"].get((case, nq, nprobe))
    if t:
        return nq / t, False
    if case.endswith("_singles"):
        done = [n for n in BATCH_NQ if n < nq and b["t"].get((case, n, nprobe))]
        if done:
            n = max(done)
            return n / b["t"][(case, n, nprobe)], True
    return None, False


def batch_shape_name(b):
    return f"{b['rows']:,} × {b['dim']}" if b["rows"] else "?"


def batch_share(b):
    t = b["t"].get(("full_batch", 1000, None))
    f = b["fmas"].get(("full_batch", 1000, None))
    return f / t / b["peak"] if t and f and b["peak"] else None


def batch_targets(b):
    shape = batch_shape_name(b)
    checks = []

    def ratio(a, base, nq, nprobe=None):
        qa, _ = batch_qps(b, a, nq, nprobe)
        qb, _ = batch_qps(b, base, nq, nprobe)
        return qa / qb if qa and qb else None

    checks.append((f"`zv_index_search_full_batch` vs FAISS IndexFlatIP, 1,000 queries ({shape})",
                   ratio("full_batch", "flat_ip", 1000), 4.0))  # with the pre-scoring pass
    checks.append((f"`zv_index_search_full_batch`, 1,000 queries: share of the peak lane-FMA rate ({shape})",
                   batch_share(b), 0.70))
    checks.append((f"`zv_index_search_full_batch`, 16 queries vs 16 single calls ({shape})",
                   ratio("full_batch", "full_singles", 16), 8.0))
    for nprobe in (8, 32):
        checks.append((f"`zv_index_search_ivf_batch` vs FAISS IndexIVFFlat, 1,000 queries, nprobe {nprobe}, "
                       f"list-grouped ({shape})", ratio("ivf_batch", "ivf_flat", 1000, nprobe), 3.0))
    th, cap = b["threads"], b["capacity"]
    granted = cap[1] / cap[2] if cap.get(1) and cap.get(2) else None
    checks.append((f"`zv_index_search_full_batch`, 1,000 queries split over 2 host threads vs 1 ({shape}), "
                   "wall-clock"
                   + (f"; the machine granted 2 spinning threads {granted:.2f}× one thread's CPU" if granted else ""),
                   th[1] / th[2] if th.get(1) and th.get(2) else None, 1.8, granted))
    return checks


def batch_section(b, openblas):
    shape = batch_shape_name(b)
    md = [f"## Batched searches ({shape}, k 10, one thread)", ""]
    kernels = b["context"].get("zv_prescore_kernels")
    md.append(
        "Queries per second of one batched call against (a) the same number of single calls and (b) FAISS "
        "searching the same queries in one call (`IndexFlatIP`; `IndexIVFFlat` over the same centroids and "
        "lists, base grouped by list, 256 lists), one thread, CPU time. FAISS's BLAS is OpenBLAS with "
        + (f"`OPENBLAS_CORETYPE={openblas}`" if openblas else "its own CPU detection")
        + " (Debian's OpenBLAS 0.3.21 does not recognise this CPU and otherwise falls back to a generic "
        "kernel). *same ids*: the share of queries whose top-10 ids FAISS and we agree on as sets (FAISS's "
        "BLAS path rounds differently, so a near-tie may differ). † single calls carried over from the "
        "largest nq measured: their time per query does not depend on nq."
        + (f" The pre-scoring pass runs on the `{kernels}` kernels." if kernels else "")
    )
    md.append("")
    md.append("| search | nq | batch q/s | single calls q/s | batch / singles | FAISS q/s | batch / FAISS | same ids |")
    md.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for label, case, singles, faiss, nprobe in BATCH_SEARCHES:
        for nq in BATCH_NQ:
            qb, _ = batch_qps(b, case, nq, nprobe)
            qs, carried = batch_qps(b, singles, nq, nprobe)
            qf, _ = batch_qps(b, faiss, nq, nprobe) if faiss else (None, False)
            same = b["same"].get((faiss, nq, nprobe)) if faiss else None
            md.append(
                f"| {label} | {nq:,} | {fmt_rate(qb) if qb else '–'} | "
                + (f"{fmt_rate(qs)}{' †' if carried else ''}" if qs else "–")
                + f" | {fmt_ratio(qb / qs) if qb and qs else '–'} | {fmt_rate(qf) if qf else '–'} | "
                + f"{fmt_ratio(qb / qf) if qb and qf else '–'} | "
                + (f"{same * 100:.0f} %" if same is not None else "–")
                + " |"
            )
    md.append("")
    share = batch_share(b)
    if b["peak"]:
        md.append(
            f"Peak lane-FMA rate of this core measured in the same run (register-only fma loop, "
            f"{b.get('lanes') or '?'} lanes): {b['peak'] / 1e9:.1f} G/s. The batch full search of 1,000 queries "
            f"does rows × dim × 1,000 lane-FMAs per call, top-k included: "
            + (f"**{share * 100:.0f} %** of the peak." if share else "not measured.")
        )
        md.append("")
    th = b["threads"]
    if th.get(1) and th.get(2):
        md.append(
            f"One batch of 1,000 full searches split over host threads (wall clock): 1 thread "
            f"{fmt_time(th[1])}, 2 threads {fmt_time(th[2])}: {th[1] / th[2]:.2f}×."
        )
        md.append("")
    return md


def distributed_section(d):
    nq = d["nq"]
    qps = lambda s: nq / s  # noqa: E731
    md = ["## Sharded search on Dask (`zv_runtime.distributed`)", ""]
    md.append(
        f"Full search of {nq} queries in one batch (k = {d['k']}) over {d['rows']:,} rows of dimension "
        f"{d['dim']}, one shard per worker process, one thread each, on {d['cpus']} CPUs; wall clock, best "
        f"of {d['reps']}, both clusters up at once and taking turns (bench/bench_distributed.py). Answers are "
        "checked equal to a local Index's."
    )
    md.append("")
    md.append("| | batch time | queries/s | vs 1 worker |")
    md.append("| --- | ---: | ---: | ---: |")
    md.append(f"| local Index (this process) | {fmt_time(d['local_batch_s'])} | {qps(d['local_batch_s']):.0f} | |")
    md.append(f"| 1 worker | {fmt_time(d['batch_s_1'])} | {qps(d['batch_s_1']):.0f} | 1.00× |")
    md.append(
        f"| 2 workers | {fmt_time(d['batch_s_2'])} | {qps(d['batch_s_2']):.0f} | "
        f"{d['speedup_2_vs_1']:.2f}× (target ≥ 1.6×) |"
    )
    md.append("")
    md.append(
        f"One query (median): local Index {d['local_query_s'] * 1e3:.2f} ms, through the 1-worker cluster "
        f"{d['query_s_1'] * 1e3:.2f} ms, the 2-worker cluster {d['query_s_2'] * 1e3:.2f} ms: "
        f"**{d['added_latency_s_2'] * 1e3:.2f} ms added** (one round trip per shard)."
    )
    md.append("")
    return md


FAMILY_TITLES = {
    "copies": "build and copies",
    "writes": "writes",
    "visibility": "visible rows and metadata",
    "searches": "searches",
}


def plot_growth(res, sizes, out):
    if len(sizes) < 2:
        return ("Cost growth", None)
    fams = list(FAMILY_TITLES)
    fig, axes = plt.subplots(1, len(fams), figsize=(16, 4.6))
    for ax, fam in zip(axes, fams):
        rows = [r for r in ROWS if r[5] == fam]
        rows = [r for i, r in enumerate(rows) if r[0] not in {x[0] for x in rows[:i]}]
        lo, hi = math.inf, 0
        for row, fn, case, base, _, _ in rows:
            pts = [(n, res[(row, "zv", n, 1, None)]["t"]) for n in sizes if (row, "zv", n, 1, None) in res]
            if len(pts) < 2:
                continue
            ax.loglog([p[0] for p in pts], [p[1] for p in pts], marker="o", ms=3, lw=1.2, label=row)
            lo, hi = min(lo, min(p[1] for p in pts)), max(hi, max(p[1] for p in pts))
        if hi > 0:
            # Slope-1 guide through the geometric middle of the panel.
            mid = math.sqrt(lo * hi)
            n0 = math.sqrt(sizes[0] * sizes[-1])
            ax.loglog(sizes, [mid * n / n0 for n in sizes], "k--", lw=0.8, label="slope 1")
        ax.set_title(FAMILY_TITLES[fam], fontsize=10)
        ax.set_xlabel("N (rows)")
        ax.grid(True, which="major", lw=0.3)
        ax.legend(fontsize=6, loc="upper left")
    axes[0].set_ylabel("seconds per call")
    fig.suptitle("Cost per call against N (log-log; a line parallel to the dashed one is linear)", fontsize=11)
    fig.tight_layout()
    name = "growth.png"
    fig.savefig(os.path.join(out, name), dpi=72)
    plt.close(fig)
    return ("Cost growth from N = {:,} to {:,}".format(sizes[0], sizes[-1]), name)


def plot_ratios(res, rows, peers, large, out, ratio):
    labels, vals, targets, colors = [], [], [], []
    for row, fn, case, base, target, _ in rows:
        r = ratio(row, base, large)
        if r is None:
            continue
        labels.append(f"{row} vs {base}")
        vals.append(r)
        targets.append(target)
        colors.append("tab:blue")
    for row, (peer, target) in peers.items():
        r = ratio(row, "faiss", large)
        if r is None:
            continue
        labels.append(f"{row} vs FAISS")
        vals.append(r)
        targets.append(target)
        colors.append("tab:orange")
    if not vals:
        return ("Ratios", None)
    fig, ax = plt.subplots(figsize=(9, 0.22 * len(vals) + 1.2))
    y = list(range(len(vals)))[::-1]
    ax.barh(y, vals, color=colors, height=0.7)
    for yi, t in zip(y, targets):
        if t is not None:
            ax.plot([t, t], [yi - 0.4, yi + 0.4], color="red", lw=2)
    ax.set_yticks(y)
    ax.set_yticklabels(labels, fontsize=7)
    ax.set_xscale("log")
    hi = 30.0
    ax.set_xlim(0.05, hi)
    for yi, v in zip(y, vals):
        if v > hi:
            ax.annotate(f"{v:.3g} →", (hi, yi), fontsize=6, ha="right", va="center", color="white")
    ax.axvline(1.0, color="k", lw=0.6)
    ax.set_xlabel("baseline time / our time (log; red tick = target)")
    ax.set_title(f"Ratios at N = {large:,}", fontsize=10)
    ax.grid(True, axis="x", which="both", lw=0.3)
    fig.tight_layout()
    name = "ratios.png"
    fig.savefig(os.path.join(out, name), dpi=72)
    plt.close(fig)
    return (f"Every ratio at N = {large:,}", name)


def plot_sweep(sweep, out):
    fig, ax = plt.subplots(figsize=(6.5, 4.2))
    names = {"zv_grouped": "zv, list-grouped", "zv": "zv, id order", "faiss": "FAISS IndexIVFFlat"}
    for impl in ("zv_grouped", "zv", "faiss"):
        pts = sorted((r["nprobe"], r["recall"], 1 / r["t"]) for r in sweep if r["impl"] == impl)
        if not pts:
            continue
        ax.plot([p[1] for p in pts], [p[2] for p in pts], marker="o", ms=3, label=names[impl])
        if impl == "zv_grouped":
            for np_, rc, q in pts:
                ax.annotate(str(np_), (rc, q), fontsize=6, textcoords="offset points", xytext=(3, 3))
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (1 thread)")
    ax.set_title(f"IVF, N = {sweep[0]['n']:,}, nprobe 1 … 128 (labels)", fontsize=10)
    ax.grid(True, which="both", lw=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    name = "recall_qps.png"
    fig.savefig(os.path.join(out, name), dpi=72)
    plt.close(fig)
    return ("IVF recall against QPS", name)


def plot_threads(res, small, large, out, get):
    groups = []
    for tag, n in (("cached", small), ("memory", large)):
        for row, label in THREAD_ROWS:
            impl = {"threads_read_limit": "limit", "threads_cpu_capacity": "spin"}.get(row, "zv")
            one, two = get(f"{row}_{tag}", impl, n, 1), get(f"{row}_{tag}", impl, n, 2)
            if one and two and two["t"] > 0 and two["t_cpu"] > 0:
                name = row.replace("threads_", "").replace("search_", "")
                groups.append((f"{name}\nN={n:,}", one["t"] / two["t"], 2 * one["t_cpu"] / two["t_cpu"]))
    if not groups:
        return ("Threads", None)
    fig, ax = plt.subplots(figsize=(9, 3.4))
    xs = list(range(len(groups)))
    ax.bar([x - 0.2 for x in xs], [g[1] for g in groups], width=0.4, label="wall-clock")
    ax.bar([x + 0.2 for x in xs], [g[2] for g in groups], width=0.4, label="CPU time (own core each)")
    for x, g in zip(xs, groups):
        ax.annotate(f"{g[1]:.2f}", (x - 0.2, g[1]), fontsize=7, ha="center", textcoords="offset points", xytext=(0, 2))
    ax.axhline(1.8, color="red", lw=1, ls="--", label="target 1.8 (cache-resident)")
    ax.axhline(2.0, color="k", lw=0.6)
    ax.set_xticks(xs)
    ax.set_xticklabels([g[0] for g in groups], fontsize=7)
    ax.set_ylabel("2-thread / 1-thread throughput")
    ax.set_title("Two host threads on one handle", fontsize=10)
    ax.legend(fontsize=7, loc="lower right")
    ax.grid(True, axis="y", lw=0.3)
    fig.tight_layout()
    name = "threads.png"
    fig.savefig(os.path.join(out, name), dpi=72)
    plt.close(fig)
    return ("Thread scaling", name)


def kmeans_section(path):
    """zv_runtime.kmeans against faiss.Kmeans, one thread each, same run."""
    with open(path) as f:
        k = json.load(f)
    md = ["## k-means against FAISS", "",
          f"{k['data']} data, {k['n']:,} x {k['dim']} into {k['nlist']:,} lists, "
          f"{k['iterations']} iterations, at most {k['max_points_per_list']} points per list "
          f"sampled; FAISS with OpenBLAS {k['openblas_coretype']}. Speed is FAISS's time over "
          "ours (target >= 2); the objective, ours over FAISS's (target <= 1.01), judged alike "
          "on every vector.", "",
          "| round | FAISS CPU s | ours CPU s | speed (CPU) | speed (wall) | objective |",
          "|---|---:|---:|---:|---:|---:|"]
    for i, r in enumerate(k["rounds"], 1):
        md.append(f"| {i} | {r['faiss']['cpu_s']:.1f} | {r['ours']['cpu_s']:.1f} | "
                  f"{r['speed_ratio_cpu']:.2f} | {r['speed_ratio_wall']:.2f} | "
                  f"{r['objective_ratio']:.4f} |")
    return md + [""]


# The pre-scoring pass, off against on in one process (bench_prescore): run
# prefix, case, and the target on off / on, or for the build on the codes'
# share of it, (on - off) / off, at most.
PRESCORE_ROWS = [
    ("BM_Search/data:0", "`zv_index_search_full`, one query: clustered rows (1,024 centres)", "speed", 3.0),
    ("BM_Search/data:1", "`zv_index_search_full`, one query: unit-norm random rows", "speed", 3.0),
    ("BM_Search/data:2", "`zv_index_search_full`, one query: adversarial, every row within 1e-4 of "
     "one vector (nothing can be skipped)", "speed", 1 / 1.1),
    ("BM_Ivf/nprobe:8", "`zv_index_search_ivf`, one query: nprobe 8 of 1,024 lists, list-grouped base",
     "speed", 2.5),
    ("BM_Ivf/nprobe:32", "`zv_index_search_ivf`, one query: nprobe 32 of 1,024 lists, list-grouped base",
     "speed", 2.5),
    ("BM_Build/prescore:{p}/fresh:0/dim:128", "`zv_index_build` into the same handle, 128 floats a row: "
     "the codes' share of the build", "share", 0.25),
    ("BM_Build/prescore:{p}/fresh:0/dim:768", "`zv_index_build` into the same handle, 768 floats a row "
     "(a fifth of the rows): the codes' share of the build", "share", 0.25),
    ("BM_Build/prescore:{p}/fresh:1/dim:128", "`zv_index_build` into a new handle, 128 floats a row: "
     "the codes' share of the build (their pages are touched for the first time too)", "share", 0.25),
    ("BM_Build/prescore:{p}/fresh:1/dim:768", "`zv_index_build` into a new handle, 768 floats a row: "
     "the codes' share of the build (their pages are touched for the first time too)", "share", 0.25),
]


# The IVF searches over a base in its own order (each list's rows spread over
# it) against the same lists over the base laid out by list, paired in one
# process (bench_prescore BM_IvfOrder): data set, label, and the target on
# the laid-out base's time over the spread one's.
IVF_ORDER = [
    (0, "clustered {rows} × 128, 1,024 lists", 10**6),
    (1, "Fashion-MNIST under L2 as stored, 256 lists", 0),
]


def ivf_order_targets(path):
    """Targets rows: per data set and call form, the spread base's speed
    against the laid-out base's at nprobe 8 and 32 (median over the
    repetitions of each paired run's own median ratio); the lower of the
    two is held against 0.9, at the size the target names (smaller runs,
    as --quick makes, are shown but not judged: their lists are a tenth as
    long)."""
    _, runs = read_runs(path)
    checks = []
    for data, what, judged_from in IVF_ORDER:
        for batch, form in ((0, "one query per call"), (1, "1,024 queries per batch call")):
            got, rows = {}, 0
            for nprobe in (8, 32):
                entries = runs.get(f"BM_IvfOrder/data:{data}/nprobe:{nprobe}/batch:{batch}")
                if entries:
                    got[nprobe] = statistics.median(e["speed_own_order"] for e in entries)
                    rows = int(entries[0].get("base_rows", 0))
            shown = " / ".join(f"{got[p]:.2f}" if p in got else "–" for p in (8, 32))
            judged = len(got) == 2 and rows >= judged_from
            label = (f"IVF ({form}) over a base in its own order vs the same lists laid out by "
                     f"list, {what.format(rows=f'{rows:,}')}, nprobe 8 / 32: {shown}"
                     + ("" if judged or not got else " (not judged at this size)"))
            checks.append((label, min(got.values()) if judged else None, 0.9))
    return checks


def prescore_section(path):
    """The pass switched off (the searches as they were) against on, per
    case: (markdown lines, labels of missed targets)."""
    _, runs = read_runs(path)

    def cpu(name):
        entries = runs.get(name)
        if not entries:
            return None, 0
        scale = UNIT[entries[0]["time_unit"]]
        return statistics.median(e["cpu_time"] for e in entries) * scale, len(entries)

    rows = next((int(e[0]["rows"]) for e in runs.values() if e and e[0].get("rows")), None)
    reps = max((len(e) for e in runs.values()), default=0)
    md = ["## Pre-scoring pass", ""]
    md.append(
        f"Each case run with the pass off (`zv_index_set_prescore(index, 0)`: the search as it was "
        f"before the pass) and on, in one process (bench/bench_prescore.cpp), repetitions of all cases in "
        f"random order; one thread, CPU time, median of {reps} repetitions; "
        + (f"{rows:,}" if rows else "?") + " rows of 128 floats, k 10, 32 queries taken in turn. "
        "Results are byte for byte the same either way (the test suite checks that); only the time "
        "differs. *speed*: time off / time on; *share*: (time on − time off) / time off."
    )
    # Runs shorter than this go to the plain scan (prescore_min_run at dim 128).
    short_lists = bool(rows) and rows // 1024 < 64
    if short_lists:
        md.append(
            f"At this size an IVF list holds about {rows // 1024} rows, fewer than the 64 a run needs "
            "before the pass takes it, so the IVF rows are not judged."
        )
    md.append("")
    md.append("| case | pass off | pass on | measured | target | |")
    md.append("| --- | ---: | ---: | ---: | ---: | --- |")
    missed = []
    for prefix, case, kind, target in PRESCORE_ROWS:
        def name(p):
            return prefix.format(p=p) if "{p}" in prefix else f"{prefix}/prescore:{p}"

        (off, _), (on, _) = cpu(name(0)), cpu(name(1))
        if off is None or on is None or off <= 0 or on <= 0:
            md.append(f"| {case} | – | – | – | – | not measured |")
            continue
        if kind == "speed":
            value, ok = off / on, off / on >= target
            shown = f"{value:.2f}×"
            want = (f"≥ {target:g}×" if target >= 1
                    else f"≥ {target:.2f}× (at most {round(100 / target - 100)} % slower)")
        else:
            value = (on - off) / off
            ok, shown, want = value <= target, f"{100 * value:.0f} %", f"≤ {100 * target:.0f} %"
        if short_lists and prefix.startswith("BM_Ivf"):
            verdict = "not judged at this size"
        else:
            verdict = "met" if ok else "**missed**"
            if not ok:
                missed.append(f"pre-scoring pass: {case}")
        md.append(f"| {case} | {fmt_time(off)} | {fmt_time(on)} | {shown} | {want} | {verdict} |")
    md.append("")
    return md, missed


# The scale each other scale's speed-up is held against.
SCALE_REFERENCE = "1/255"


def scale_speedups(scales):
    """{(metric, scale label): median speed-up of the pass}."""
    return {(c["metric"], c["scale"]): c["speedup"] for c in scales["cases"]}


def scale_targets(scales):
    """Per metric and scale, the pass's speed-up against its speed-up on
    pixels/255: at least 0.8 (the bound as tight at any scale)."""
    got = scale_speedups(scales)
    checks = []
    for c in scales["cases"]:
        ref = got.get((c["metric"], SCALE_REFERENCE))
        if c["scale"] == SCALE_REFERENCE or ref is None:
            continue
        checks.append((f"Fashion-MNIST exact single-query search, metric \"{c['metric']}\": the pass's "
                       f"speed-up on pixels × {c['scale']} / on pixels × {SCALE_REFERENCE}",
                       c["speedup"] / ref, 0.8))
    return checks


def scales_section(scales):
    """The pass's speed-up on exact search over the data's scale."""
    got = scale_speedups(scales)
    md = ["## Pre-scoring pass against the data's scale", "",
          f"Fashion-MNIST, {scales['rows']:,} training images as the base, {scales['queries']} test "
          f"images as queries, k = {scales['k']}, exact single-query search "
          "(`zv_index_search_filtered`, no filter: what `Index.search` calls) on the rows and queries "
          "as the Python package stores them (`\"l2\"`: the extra column -|x|²/2, a 1 in the query; "
          "`\"cosine\"`: normalised), the 0–255 pixels times each scale. Two indexes of the same rows, "
          f"the pass on and off, timed over the same queries in alternating order, {scales['rounds']} "
          "rounds; one thread, CPU time of the calling thread, through ctypes "
          "(bench/bench_fashion.py). *speed-up*: time off / time on, median over rounds (their "
          f"range in brackets); *against {SCALE_REFERENCE}*: that over the same metric's speed-up on "
          f"pixels × {SCALE_REFERENCE}. *results*: the two indexes' ids and scores byte for byte.", "",
          "| metric | pixels × | pass off, ms/query | pass on, ms/query | speed-up | against 1/255 | results |",
          "| --- | --- | ---: | ---: | ---: | ---: | --- |"]
    for c in scales["cases"]:
        ref = got.get((c["metric"], SCALE_REFERENCE))
        md.append(f"| {c['metric']} | {c['scale']} | {c['off_ms']:.2f} | {c['on_ms']:.2f} | "
                  f"{c['speedup']:.2f}× ({min(c['speedups']):.2f}–{max(c['speedups']):.2f}) | "
                  + ("–" if not ref else f"{c['speedup'] / ref:.2f}") + " | "
                  + ("identical" if c["identical"] else "**differ**") + " |")
    md.append("")
    return md


def fashion_interp(curve, recall):
    """Queries/s of a (recall, qps) curve at `recall`, linear between its
    points; None outside them."""
    pts = sorted(curve)
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r0 <= recall <= r1:
            return q0 if r1 == r0 else q0 + (q1 - q0) * (recall - r0) / (r1 - r0)
    return None


def fashion_section(path, out):
    """Single-query IVF on Fashion-MNIST against hnswlib (bench_fashion.py):
    both curves, and ours against hnswlib's interpolated at the same recall."""
    import shutil

    with open(path) as f:
        fm = json.load(f)
    pts = fm["points"]
    ours = sorted((p for p in pts if p["peer"] == "zv"), key=lambda p: p["value"])
    off = {p["value"]: p for p in pts if p["peer"] == "zv_no_pass"}
    hn = sorted((p for p in pts if p["peer"] == "hnswlib"), key=lambda p: p["value"])
    curve = [(p["recall"], p["qps"]) for p in hn]
    z = fm["zv"]
    md = ["## Fashion-MNIST: single-query IVF against hnswlib", "",
          f"{fm['rows']:,} training images x 784 as the base (pixels in [0, 1]), "
          f"{fm['queries']:,} test images as queries, k = {fm['k']}"
          + (f" (run {fm['run']}, mode {fm['mode']})" if fm.get("run") else "")
          + ", L2 through the inner-product "
          f"search with the extra column; {fm['nlist']} lists from `zv_runtime.kmeans`, the base "
          f"built sorted by list (lists of {z['list_rows_min']} to {z['list_rows_max']} rows). "
          f"hnswlib{' ' + fm['hnswlib']['version'] if fm['hnswlib']['version'] else ''}: "
          f"M {fm['hnswlib']['M']}, ef_construction "
          f"{fm['hnswlib']['ef_construction']}. One thread, one query per call in a Python loop: "
          f"ours straight into the C library through ctypes ({z['call_overhead_us']:.1f} us a "
          "call on an index with no list), hnswlib through its binding ("
          + (f"{fm['hnswlib']['call_overhead_us']:.1f} us a call on an index of one row"
             if fm["hnswlib"].get("call_overhead_us") is not None else "overhead not measured")
          + "); neither is subtracted. "
          f"CPU time of the calling thread, best of {fm['rounds']} rounds; recall@10 against "
          "exact float64 neighbours. The pass off is today's scan, in the same run.", "",
          "| nprobe | recall@10 | q/s, pass on | q/s, pass off | on / off | hnswlib q/s at that recall | ours / hnswlib |",
          "|---:|---:|---:|---:|---:|---:|---:|"]
    met = None
    for p in ours:
        o = off.get(p["value"])
        h = fashion_interp(curve, p["recall"])
        ratio = None if h is None else p["qps"] / h
        if p["recall"] >= 0.95 and ratio is not None:
            met = ratio >= 1.0 if met is None else met and ratio >= 1.0
        md.append(f"| {p['value']} | {p['recall']:.4f} | {p['qps']:,.0f} | "
                  + (f"{o['qps']:,.0f} | {p['qps'] / o['qps']:.2f}" if o else "– | –")
                  + " | " + ("–" if h is None else f"{h:,.0f}")
                  + " | " + ("–" if ratio is None else f"{ratio:.2f}") + " |")
    md += ["", "| hnswlib ef | recall@10 | q/s |", "|---:|---:|---:|"]
    for p in hn:
        md.append(f"| {p['value']} | {p['recall']:.4f} | {p['qps']:,.0f} |")
    verdict = ("not measured (no point of ours at recall >= 0.95 within hnswlib's curve)"
               if met is None else "met" if met else "missed")
    md += ["", f"Target (our queries/s at least hnswlib's at the same recall, at every nprobe "
           f"with recall@10 >= 0.95 inside hnswlib's measured range): **{verdict}**.", ""]
    png = os.path.join(os.path.dirname(os.path.abspath(path)), "fashion.png")
    if os.path.exists(png):
        if os.path.abspath(os.path.dirname(png)) != os.path.abspath(out):
            shutil.copy(png, out)
        md += ["![Fashion-MNIST: recall@10 against queries/s](fashion.png)", ""]
    return md


def python_call_section(path):
    """One Python search call on a 10-row index (bench_python_call.py): the
    package's extension, its ctypes path and hnswlib's knn_query, one process."""
    with open(path) as f:
        d = json.load(f)
    by = {(r["call"], r["metric"], r["path"]): r for r in d["results"]}
    calls = list(dict.fromkeys(r["call"] for r in d["results"] if r["path"] == "extension"))
    metrics = list(dict.fromkeys(r["metric"] for r in d["results"] if r["path"] == "extension"))

    def us(r):
        return f"{r['median_us']:.2f} ({r['p25_us']:.2f}–{r['p75_us']:.2f})"
    md = ["## One Python search call", "",
          f"A single query per call on a {d['rows']}-row index of dim {d['dim']}, k {d['k']}, "
          "where the call's own cost is nearly all there is: the package's compiled extension, "
          "its ctypes path (the fallback where the extension cannot be built) and hnswlib's "
          f"`knn_query` ({d['hnswlib']}) on the same rows in the same space, one process, "
          f"{d['rounds']} rounds in random order (bench/bench_python_call.py). CPU time of the "
          "calling thread per call, median (25th–75th percentile); the timing loop's own cost "
          f"is in the last row, not subtracted. Target: ≤ {d['target_us']:g} µs a call through "
          "the extension.", "",
          "| call | metric | extension µs | ctypes µs | hnswlib `knn_query` µs | extension / hnswlib "
          "| target |", "|---|---|---:|---:|---:|---:|---|"]
    missed = []
    for name in calls:
        for metric in metrics:
            ext, ct = by[(name, metric, "extension")], by[(name, metric, "ctypes")]
            hn = by[("knn_query", metric, "hnswlib")]
            ok = ext["median_us"] <= d["target_us"]
            if not ok:
                missed.append(f"Python `{name}`, {metric}: {ext['median_us']:.2f} µs a call")
            md.append(f"| `{name}` | {metric} | {us(ext)} | {us(ct)} | {us(hn)} | "
                      f"{ext['median_us'] / hn['median_us']:.2f} | "
                      f"{'met' if ok else '**missed**'} |")
    md.append(f"| (the timing loop alone) | | {us(by[('loop', '-', '-')])} | | | | |")
    return md + [""], missed


def sqlite_section(path, out):
    """The SQLite extension against sqlite-vec (bench_sqlite.py): the issue's
    targets, then the approximate curves and the costs. Returns the lines and
    the targets missed."""
    import shutil

    with open(path) as f:
        r = json.load(f)
    md = ["## SQLite: the `zv` extension against sqlite-vec", "",
          f"bench/bench_sqlite.py ({r['mode']} run, {r['seconds'] / 60:.1f} min): Debian's SQLite "
          f"{r['sqlite']} through Python's sqlite3 module, `zv_sqlite.so` and {r['vec0']}'s `vec0.so` "
          "loaded into the same connection, one thread, the same rows in both. Every measurement "
          "alternates between the two: inserts in blocks of 5,000 rows (one transaction), searches "
          "query by query (k = 10, one query a statement, `ORDER BY distance`), so a busy machine "
          "slows both alike; ratios are medians of the per-query ratios, with the 10th and 90th "
          "percentiles. Wall-clock time. Rows: Fashion-MNIST (L2) and random unit vectors of 384 "
          "floats (cosine) with integer columns passing 10 % and 1 %; queries: test images, fresh "
          "random unit vectors.", "",
          "| case | zv | sqlite-vec | zv / sqlite-vec | target |", "|---|---:|---:|---:|---|"]
    missed = []

    def row(label, zv, vec, ratio, target):
        met = "" if target is None else (" (met)" if ratio >= target else " (**missed**)")
        if target is not None and ratio < target:
            missed.append(f"SQLite: {label}: {ratio:.2f}x against a target of {target}x")
        md.append(f"| {label} | {zv} | {vec} | {ratio:.2f}x{met} | "
                  + ("–" if target is None else f">= {target}x") + " |")

    names = (("fashion", "Fashion-MNIST"), ("unit", "unit vectors"), ("million", "10^6 unit vectors"))
    for key, name in names:
        c = r.get(key)
        if not c:
            continue
        ins = c["insert"]
        if "ratio" in ins:
            row(f"{name}: bulk insert, {ins['rows']:,} rows, rows/s", f"{ins['rows_per_s']['zv']:,.0f}",
                f"{ins['rows_per_s']['vec']:,.0f}", ins["ratio"], 1)
        for sub, what in (("exact", "exact k=10"), ("filter_10pct", "exact, filter passing 10 %"),
                          ("filter_1pct", "exact, filter passing 1 %")):
            e = c.get(sub)
            if not e:
                continue
            sp = e["speedup"]
            row(f"{name}: {what}, ms a query (neighbours the same: {e['same_neighbours']:.1%}; rows "
                f"returned {e['rows_returned'][0]}-{e['rows_returned'][1]}; speed-up p10-p90 "
                f"{sp['p10']:.1f}-{sp['p90']:.1f}, {sp['n']} queries)",
                f"{e['ms']['zv']:.2f}", f"{e['ms']['vec']:.1f}", sp["median"], 20)
    md.append("")
    for key, name in (("million", "random unit vectors"), ("clustered", "unit vectors around 1024 centres"),
                      ("fashion", "Fashion-MNIST")):
        c = r.get(key)
        if not c or "ivf" not in c:
            continue
        vec_ms = c["exact"]["ms"]["vec"] if "exact" in c else r.get("million", {}).get("exact", {}).get("ms", {}).get("vec")
        zv_exact = c.get("zv_exact_ms", c["exact"]["ms"]["zv"] if "exact" in c else None)
        md += [f"**Approximate search, {name}** ({c['insert']['rows']:,} rows; `train nlist={c['train']['nlist']}` "
               f"took {c['train']['s']:.1f} s; zv exact {zv_exact:.2f} ms a query"
               + (f", sqlite-vec exact {vec_ms:.1f} ms" if vec_ms else "") + "):", "",
               "| nprobe | recall@10 | ms a query | against sqlite-vec exact |", "|---:|---:|---:|---:|"]
        best = None
        for p in c["ivf"]:
            md.append(f"| {p['nprobe']} | {p['recall']:.3f} | {p['ms']:.3f} | "
                      + (f"{p['speedup_vs_vec0_exact']:,.0f}x" if p.get("speedup_vs_vec0_exact") else "–") + " |")
            if best is None and p["recall"] >= 0.95:
                best = p
        md.append("")
        if key != "fashion" and vec_ms:
            if best is None:
                missed.append(f"SQLite: approximate search, {name}: recall 0.95 not reached")
                md += ["Target (recall@10 >= 0.95 at >= 500x sqlite-vec's exact queries/s): **missed**, "
                       "recall 0.95 not reached.", ""]
            else:
                ok = best["speedup_vs_vec0_exact"] >= 500
                if not ok:
                    missed.append(f"SQLite: approximate search, {name}: {best['speedup_vs_vec0_exact']:.0f}x "
                                  "sqlite-vec's exact at recall >= 0.95, against a target of 500x")
                md += [f"Target (recall@10 >= 0.95 at >= 500x sqlite-vec's exact queries/s): nprobe "
                       f"{best['nprobe']} reaches recall {best['recall']:.3f} at "
                       f"{best['speedup_vs_vec0_exact']:,.0f}x: **{'met' if ok else 'missed'}**.", ""]
    for key, alone in (("million", False), ("clustered", True)):
        m = r.get(key)
        if not m or "open" not in m:
            continue
        o = m["open"]
        ok = o["ratio_fresh"] <= 3
        if not ok:
            missed.append(f"SQLite: open and first search at 10^6 x 384 ({key}): {o['ratio_fresh']:.1f}x "
                          "reading the vector bytes into new memory, against a target of 3x")
        md += [f"**Open time**, 10^6 x 384, the table "
               + ("alone in its database" if alone else "beside sqlite-vec's copy of the rows in one file")
               + f": a new connection and its first search took {o['open_first_search_s']:.2f} s; reading "
               f"the vectors' {10**6 * 384 * 4 / 2**30:.2f} GiB from the page cache took {o['read_fresh_s']:.2f} s "
               f"into new memory ({o['ratio_fresh']:.1f}x: **{'met' if ok else 'missed'}**, target 3x) and "
               f"{o['read_warm_s']:.2f} s into memory already touched ({o['ratio_warm']:.1f}x); medians "
               "of interleaved repetitions."
               + (f" In a process with transparent huge pages off (the library asks for them for its copy "
                  f"of the rows, and the kernel may stall compacting memory to find them): "
                  f"{m['open_no_thp']['open_first_search_s']:.2f} s, "
                  f"{m['open_no_thp']['ratio_fresh']:.1f}x." if "open_no_thp" in m else ""), ""]
    md += ["**File size and memory** (dbstat; memory is the connection's index as `zv_info()` counts it, "
           "and the process's resident growth at the first search):", "",
           "| rows | zv file bytes | sqlite-vec file bytes | zv bytes a row | zv index in memory | resident growth |",
           "|---|---:|---:|---:|---:|---:|"]
    for key, name in names + (("clustered", "10^6 clustered"),):
        c = r.get(key)
        if not c:
            continue
        b = c.get("bytes", c["insert"]["bytes"])
        n = c["insert"]["rows"]
        md.append(f"| {name} ({n:,}) | {b['zv']:,} | " + (f"{b['vec']:,}" if "vec" in b else "–")
                  + f" | {b['zv'] / n:,.0f} | " + (f"{c['index_bytes']:,}" if "index_bytes" in c else "–")
                  + f" | {c['insert']['rss_growth_bytes']:,} |")
    md.append("")
    png = os.path.join(os.path.dirname(os.path.abspath(path)), "sqlite.png")
    if os.path.exists(png):
        if os.path.abspath(os.path.dirname(png)) != os.path.abspath(out):
            shutil.copy(png, out)
        md += ["![zv against sqlite-vec](sqlite.png)", ""]
    return md, missed


def ivf_current_section(path):
    """bench_ivf_current's tables, its headings one level down."""
    with open(path) as f:
        lines = f.read().splitlines()
    return [("#" + line) if line.startswith("#") else line for line in lines] + [""]


def plot_ivf_current(path, out):
    import csv

    with open(path) as f:
        rows = list(csv.DictReader(f))
    if not rows:
        return ("IVF over what is visible, filtered: recall against QPS", None)
    fig, ax = plt.subplots(figsize=(7, 4))
    for name in dict.fromkeys(r["filter"] for r in rows):
        rs = [r for r in rows if r["filter"] == name]
        xs, ys = [float(r["recall"]) for r in rs], [float(r["qps"]) for r in rs]
        line = ax.plot(xs, ys, marker="o", ms=3, label=f"{name}")[0]
        for r, x, y in zip(rs, xs, ys):
            ax.annotate(r["nprobe"], (x, y), fontsize=6, textcoords="offset points", xytext=(3, 3))
        ax.axhline(float(rs[0]["exact_qps"]), color=line.get_color(), lw=0.8, ls="--",
                   label=f"{name}: exact filtered search")
    ax.set_yscale("log")
    ax.set_xlabel("recall@10 against the exact filtered search")
    ax.set_ylabel("queries per second (1 thread)")
    ax.set_title("zv_index_search_ivf_current with a filter, nprobe (labels)", fontsize=10)
    ax.grid(True, which="both", lw=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    name = "ivf_current_recall_qps.png"
    fig.savefig(os.path.join(out, name), dpi=72)
    plt.close(fig)
    return ("IVF over what is visible, filtered: recall against QPS", name)


if __name__ == "__main__":
    main()
