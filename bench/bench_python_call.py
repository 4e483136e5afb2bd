#!/usr/bin/env python3
"""What one Python search call costs on a 10-row index: the package's
compiled extension, its ctypes path and hnswlib's knn_query, one process.

    python3 bench/bench_python_call.py --out DIR/python_call.json [--quick]

Every search a service calls one query at a time, under each metric, on an
index of 10 rows of dim 128 (the library's own work is then a sliver of the
call), k 10: ``search`` (no filter, a primary filter, ``ivf=key`` with
``nprobe``), ``search_base``, ``search_base_partition``,
``search_base_ivf``, ``search_candidates``. The ctypes path is the same
package with the extension left out of the index, as where it cannot be
built. hnswlib: the same 10 rows in the same space (M 16, ef_construction
200, ef 10), ``knn_query`` of one row. The query is a float32 array.

Each round times every configuration once, in a fresh random order, over
enough calls to take about 5 ms; a figure is the CPU time of the calling
thread per call (the machine may be shared), the median of the rounds with
its 25th and 75th percentiles. The loop's own cost (a call of an empty
lambda) is reported, not subtracted. Needs ZV_RUNTIME_EXTENSION or an
installed extension; the script refuses to run without it.
"""

import argparse
import json
import platform
import random
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
import zv_runtime as zv  # noqa: E402
from zv_runtime import index as index_module  # noqa: E402

ROWS, K = 10, 10
TARGET_US = 5.0
METRICS = ("ip", "l2", "cosine")
CANDIDATES = np.arange(0, 10, 2, dtype=np.int64)
CALLS = {
    "search": lambda ix, q: ix.search(q, K),
    "search(primary=1)": lambda ix, q: ix.search(q, K, primary=1),
    "search(ivf=1, nprobe=2)": lambda ix, q: ix.search(q, K, ivf=1, nprobe=2),
    "search_base": lambda ix, q: ix.search_base(q, K),
    "search_base_partition": lambda ix, q: ix.search_base_partition(5, q, K),
    "search_base_ivf": lambda ix, q: ix.search_base_ivf(1, q, K),
    "search_candidates": lambda ix, q: ix.search_candidates(CANDIDATES, q, K),
}


def make_index(metric, vectors, extension):
    saved = index_module._native
    if not extension:
        index_module._native = None
    try:
        ix = zv.Index(vectors.shape[1], metric)
    finally:
        index_module._native = saved
    ids = np.arange(ROWS)
    ix.build(vectors, ids, [1, 5], [0, 5], [5, 5])
    ix.set_rowmeta(ids, ids % 2)
    ix.set_ivf(1, vectors[:2], *zv.ivf_lists(ids, ids % 2, 2), nprobe=1)
    return ix


def make_hnsw(metric, vectors):
    import hnswlib

    h = hnswlib.Index(space=metric, dim=vectors.shape[1])
    h.init_index(max_elements=ROWS, M=16, ef_construction=200, random_seed=1)
    h.add_items(vectors, np.arange(ROWS))
    h.set_ef(K)
    return h


def per_call_us(fn, n):
    t0 = time.thread_time_ns()
    for _ in range(n):
        fn()
    return (time.thread_time_ns() - t0) / n / 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="JSON file to write")
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--quick", action="store_true", help="5 rounds")
    args = ap.parse_args()
    if zv.extension_path() is None:
        sys.exit("bench_python_call: the extension is not loaded; set ZV_RUNTIME_EXTENSION")
    rounds = 5 if args.quick else args.rounds
    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((ROWS, args.dim)).astype(np.float32)
    query = rng.standard_normal(args.dim).astype(np.float32)

    configs = {("loop", "-", "-"): lambda: None}
    for metric in METRICS:
        for path in ("extension", "ctypes"):
            ix = make_index(metric, vectors, path == "extension")
            for name, call in CALLS.items():
                configs[(name, metric, path)] = (lambda c, i: lambda: c(i, query))(call, ix)
        h = make_hnsw(metric, vectors)
        configs[("knn_query", metric, "hnswlib")] = lambda h=h: h.knn_query(query, k=K)
    for (name, metric, path), fn in configs.items():  # both paths answer alike
        if path == "extension":
            fast, slow = fn(), configs[(name, metric, "ctypes")]()
            assert fast.ids.tobytes() == slow.ids.tobytes(), (name, metric)
            assert fast.scores.tobytes() == slow.scores.tobytes(), (name, metric)
    calls = {key: max(20, int(5000 / max(per_call_us(fn, 50), 0.05)))
             for key, fn in configs.items()}

    times = {key: [] for key in configs}
    keys = list(configs)
    for _ in range(rounds):
        random.shuffle(keys)
        for key in keys:
            times[key].append(per_call_us(configs[key], calls[key]))

    results = []
    for (name, metric, path), t in times.items():
        p25, med, p75 = np.percentile(t, [25, 50, 75])
        results.append({"call": name, "metric": metric, "path": path, "median_us": med,
                        "p25_us": p25, "p75_us": p75, "calls": calls[(name, metric, path)]})
    try:
        from importlib.metadata import version
        hnsw_version = version("hnswlib")
    except Exception:  # noqa: BLE001 - Debian's module may carry no metadata
        hnsw_version = "?"
    out = {"rows": ROWS, "dim": args.dim, "k": K, "rounds": rounds, "target_us": TARGET_US,
           "python": platform.python_version(), "numpy": np.__version__, "hnswlib": hnsw_version,
           "extension": zv.extension_path(), "cpu": platform.processor() or platform.machine(),
           "date": datetime.now(timezone.utc).isoformat(timespec="seconds"), "results": results}
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(out, f, indent=1)
    by = {(r["call"], r["metric"], r["path"]): r["median_us"] for r in results}
    print(f"{'call':26} {'metric':7} {'extension':>10} {'ctypes':>8} {'hnswlib':>8}  (µs a call)")
    for name in CALLS:
        for metric in METRICS:
            ext, ct = by[(name, metric, "extension")], by[(name, metric, "ctypes")]
            print(f"{name:26} {metric:7} {ext:10.2f} {ct:8.2f} "
                  f"{by[('knn_query', metric, 'hnswlib')]:8.2f}")


if __name__ == "__main__":
    main()
