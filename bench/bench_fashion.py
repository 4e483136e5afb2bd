#!/usr/bin/env python3
"""Single-query IVF on Fashion-MNIST against hnswlib, one thread, same run.

    python3 bench/bench_fashion.py --out bench/report          # 60,000 x 784, 10,000 queries
    python3 bench/bench_fashion.py --quick --out DIR           # 20,000 rows, 1,000 queries

Base: the training images (pixels scaled to [0, 1]); queries: the test
images. L2 through the inner-product search with the extra column (the
package's metric="l2" forms); 256 lists from zv_runtime.kmeans, each base row
in the list of its nearest centroid, and the base built sorted by list so
that every list is one run of consecutive rows, as a host does to have the
lists streamed. hnswlib: M 16, ef_construction 200, ef swept.

Single query means one call per query, in a loop. Our calls go straight to
the C library through ctypes (zv_index_search_ivf on the stored query form,
prepared before the clock starts), hnswlib's through its Python binding
(knn_query on one row); each loop's own cost (the same calls on an index
with no list, or of one row) is measured and reported, not subtracted.
Each round runs every configuration once over all queries, our pass on and
off in alternating order, then hnswlib; queries/s is the best round's, in
CPU time of the calling thread (the machine may be shared); recall@10 is
against exact float64 neighbours. Writes fashion.json and fashion.png.

Before that, the pre-scoring pass against the data's scale: exact single-query
search (zv_index_search_filtered with no filter, what Index.search calls),
k = 10, on the stored forms of metric="l2" and "cosine" with the pixels
times 10^-3/255, 1/255, 1 (raw) and 10^3; two indexes of the same rows, the
pass on and off, for every scale of a metric at once: each round runs
every index over each chunk of 10 queries, in an order that rotates. Per
scale, the median over rounds of time off / time on, with their range, to
fashion_scales.json (--scales-only: this part alone).
"""

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import ctypes  # noqa: E402
import gzip  # noqa: E402
import json  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from datetime import datetime, timezone  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
from zv_runtime.library import library_path  # noqa: E402
from zv_runtime.metrics import transform_queries, transform_rows  # noqa: E402
from zv_runtime.training import ivf_entry, kmeans  # noqa: E402

DATA = os.environ.get("ZV_FASHION_MNIST", "/usr/share/datasets/fashion-mnist")
K = 10
NLIST = 256
KEY = 1


def pixels(name, n):
    """The first n images, raw 0-255 pixels as float32."""
    with gzip.open(os.path.join(DATA, name)) as f:
        raw = np.frombuffer(f.read(), np.uint8)
    return raw[16:16 + n * 784].reshape(n, 784).astype(np.float32)


def images(name, n):
    return (pixels(name, n) / 255.0).astype(np.float32)


def exact_neighbours(base, queries):
    """Top-K ids by float64 squared distance, ties to the lower id."""
    b = base.astype(np.float64)
    bn = np.einsum("ij,ij->i", b, b)
    out = np.empty((len(queries), K), np.int64)
    for s in range(0, len(queries), 500):
        q = queries[s:s + 500].astype(np.float64)
        d = bn[None, :] - 2.0 * (q @ b.T)
        part = np.argpartition(d, K, axis=1)[:, :K + 1]
        for i in range(len(q)):
            c = part[i][np.lexsort((part[i], d[i, part[i]]))]
            out[s + i] = c[:K]
    return out


def recall(found, truth):
    hits = sum(len(np.intersect1d(f[f >= 0], t)) for f, t in zip(found, truth))
    return hits / truth.size


def c_library(path=None):
    """The C library through ctypes, with the prototypes of the calls used here."""
    lib = ctypes.CDLL(path or library_path())
    p, i32, i64, u64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_uint64
    for name, res, args in [
        ("zv_index_new", p, [i32, i32]),
        ("zv_index_free", None, [p]),
        ("zv_index_build", i32, [p, p, i64, i32, p, p, p, p, i32]),
        ("zv_index_set_ivf", i32, [p, u64, i32, i32, p, p, p, i32]),
        ("zv_index_set_ivf_nprobe", i32, [p, u64, i32]),
        ("zv_index_set_prescore", i32, [p, i32]),
        ("zv_index_search_ivf", i32, [p, u64, p, i32, p, p]),
        ("zv_index_search_filtered", i32, [p, i32, i32, i64, p, i32, p, p]),
    ]:
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


class Ours:
    """The C library through ctypes, one call per query."""

    def __init__(self, base, centroids, path=None):
        lib = c_library(path)
        self.lib = lib
        t = time.perf_counter()
        entry = ivf_entry(base, np.arange(len(base), dtype=np.int64), centroids, metric="l2")
        # The base sorted by list: list c is rows offsets[c] .. offsets[c + 1].
        ids = np.ascontiguousarray(entry.list_ids)
        rows = np.ascontiguousarray(transform_rows("l2", base[ids]), dtype=np.float32)
        self.dim = rows.shape[1]
        self.h = lib.zv_index_new(self.dim, 0)
        lib.zv_index_build(self.h, rows.ctypes.data, len(rows), self.dim, ids.ctypes.data,
                           None, None, None, 0)
        c = np.ascontiguousarray(entry.centroids, dtype=np.float32)
        offsets = np.ascontiguousarray(entry.list_offsets, dtype=np.int32)
        lib.zv_index_set_ivf(self.h, KEY, len(c), 8, c.ctypes.data, ids.ctypes.data,
                             offsets.ctypes.data, len(ids))
        self.setup_s = time.perf_counter() - t
        self.sizes = entry.list_sizes

    def run(self, queries, nprobe, prescore):
        lib, h = self.lib, self.h
        lib.zv_index_set_prescore(h, int(prescore))
        lib.zv_index_set_ivf_nprobe(h, KEY, int(nprobe))
        q = np.ascontiguousarray(transform_queries("l2", queries), dtype=np.float32)
        n = len(q)
        ids = np.empty((n, K), np.int64)
        scores = np.empty((n, K), np.float32)
        qp, ip, sp = q.ctypes.data, ids.ctypes.data, scores.ctypes.data
        qs, isz, ssz = q.strides[0], ids.strides[0], scores.strides[0]
        search = lib.zv_index_search_ivf
        t = time.thread_time()
        for i in range(n):
            search(h, KEY, qp + i * qs, K, ip + i * isz, sp + i * ssz)
        dt = time.thread_time() - t
        return n / dt, ids

    def call_overhead(self, n):
        """Seconds per call of the same loop on an index with no IVF entry."""
        lib = self.lib
        h = lib.zv_index_new(self.dim, 0)
        q = np.zeros(self.dim, np.float32)
        ids = np.empty(K, np.int64)
        scores = np.empty(K, np.float32)
        search = lib.zv_index_search_ivf
        qp, ip, sp = q.ctypes.data, ids.ctypes.data, scores.ctypes.data
        t = time.thread_time()
        for i in range(n):
            search(h, KEY, qp, K, ip, sp)
        dt = time.thread_time() - t
        lib.zv_index_free(h)
        return dt / n


class Hnsw:
    def __init__(self, base):
        import hnswlib

        t = time.perf_counter()
        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), M=16, ef_construction=200, random_seed=100)
        self.index.add_items(base, np.arange(len(base)), num_threads=1)
        self.index.set_num_threads(1)
        self.setup_s = time.perf_counter() - t
        try:
            from importlib.metadata import version

            self.version = version("hnswlib")
        except Exception:  # not installed as a distribution
            self.version = ""
        self.dim = base.shape[1]

    def call_overhead(self, n):
        """Seconds per call of the same loop on an index of one row."""
        import hnswlib

        tiny = hnswlib.Index(space="l2", dim=self.dim)
        tiny.init_index(max_elements=1, M=16, ef_construction=200)
        tiny.add_items(np.zeros((1, self.dim), np.float32), np.zeros(1))
        tiny.set_num_threads(1)
        q = np.zeros((n, self.dim), np.float32)
        knn = tiny.knn_query
        t = time.thread_time()
        for i in range(n):
            knn(q[i:i + 1], k=1, num_threads=1)
        return (time.thread_time() - t) / n

    def run(self, queries, ef):
        self.index.set_ef(int(ef))
        n = len(queries)
        ids = np.empty((n, K), np.int64)
        knn = self.index.knn_query
        t = time.thread_time()
        for i in range(n):
            ids[i] = knn(queries[i:i + 1], k=K, num_threads=1)[0][0]
        dt = time.thread_time() - t
        return n / dt, ids


# Pixel scales of the exact-search sweep, as (label, factor on 0-255 pixels).
SCALES = (("10^-3/255", 1e-3 / 255), ("1/255", 1 / 255), ("1 (raw)", 1.0), ("10^3", 1e3))


def exact_scales(rows, nq, rounds, path=None):
    """The pass's speed-up on exact single-query search at every scale."""
    lib = c_library(path)
    base = pixels("train-images-idx3-ubyte.gz", rows)
    queries = pixels("t10k-images-idx3-ubyte.gz", nq)
    ids = np.arange(rows, dtype=np.int64)
    search = lib.zv_index_search_filtered

    def run(h, q, out_ids, out_scores, lo, hi):
        qs, isz, ssz = q.strides[0], out_ids.strides[0], out_scores.strides[0]
        qp, ip, sp = q.ctypes.data, out_ids.ctypes.data, out_scores.ctypes.data
        t = time.thread_time()
        for i in range(lo, hi):
            search(h, 0, 0, 0, qp + i * qs, K, ip + i * isz, sp + i * ssz)
        return time.thread_time() - t

    out = []
    for metric in ("l2", "cosine"):
        # Every scale's two indexes at once, so that all of them meet the
        # same machine: each chunk of queries runs on each in turn.
        cfgs = [(s, pre) for s in range(len(SCALES)) for pre in (1, 0)]
        hs, qs, got = {}, {}, {}
        for s, (_, factor) in enumerate(SCALES):
            f = np.float32(factor)
            stored = np.ascontiguousarray(transform_rows(metric, base * f), dtype=np.float32)
            qs[s] = np.ascontiguousarray(transform_queries(metric, queries * f), dtype=np.float32)
            dim = stored.shape[1]
            for pre in (1, 0):
                h = lib.zv_index_new(dim, 0)
                lib.zv_index_set_prescore(h, pre)
                lib.zv_index_build(h, stored.ctypes.data, rows, dim, ids.ctypes.data,
                                   None, None, None, 0)
                hs[(s, pre)] = h
                got[(s, pre)] = (np.empty((nq, K), np.int64), np.empty((nq, K), np.float32))
            del stored
        times = {c: [0.0] * rounds for c in cfgs}
        chunk = 10
        for r in range(rounds):
            for n, lo in enumerate(range(0, nq, chunk)):
                turn = r * 7 + n
                for c in cfgs[turn % len(cfgs):] + cfgs[:turn % len(cfgs)]:
                    times[c][r] += run(hs[c], qs[c[0]], *got[c], lo, min(nq, lo + chunk))
        for s, (label, factor) in enumerate(SCALES):
            on, off = times[(s, 1)], times[(s, 0)]
            speedups = [b / a for a, b in zip(on, off)]
            # The pass never changes a result.
            same = all(np.array_equal(a.view(np.uint8), b.view(np.uint8))
                       for a, b in zip(got[(s, 1)], got[(s, 0)]))
            out.append({"metric": metric, "scale": label, "factor": factor,
                        "speedup": float(np.median(speedups)), "speedups": speedups,
                        "on_ms": 1e3 * float(np.median(on)) / nq,
                        "off_ms": 1e3 * float(np.median(off)) / nq, "identical": bool(same)})
            print(f"exact {metric:6s} x {label:9s}  pass on {out[-1]['on_ms']:.2f} ms, off "
                  f"{out[-1]['off_ms']:.2f} ms: {out[-1]['speedup']:.2f}x "
                  f"({min(speedups):.2f}-{max(speedups):.2f})", file=sys.stderr)
        for h in hs.values():
            lib.zv_index_free(h)
    return {"rows": rows, "queries": nq, "rounds": rounds, "k": K,
            "run": datetime.now(timezone.utc).isoformat(timespec="seconds"), "cases": out}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="20,000 rows, 1,000 queries, 2 rounds")
    ap.add_argument("--rows", type=int, default=None)
    ap.add_argument("--queries", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--nprobe", default="1,2,3,4,5,6,8,12,16")
    ap.add_argument("--ef", default="10,15,20,30,40,60,80")
    ap.add_argument("--no-hnsw", action="store_true", help="ours only (engine work)")
    ap.add_argument("--scale-queries", type=int, default=None,
                    help="queries of the exact-search sweep (100; quick 50)")
    ap.add_argument("--scales-only", action="store_true", help="the exact-search sweep alone")
    ap.add_argument("--out", default=str(ROOT / "bench" / "report"))
    args = ap.parse_args()
    rows = args.rows or (20000 if args.quick else 60000)
    nq = args.queries or (1000 if args.quick else 10000)
    rounds = args.rounds or (2 if args.quick else 3)
    od = Path(args.out)
    od.mkdir(parents=True, exist_ok=True)
    scales = exact_scales(rows, args.scale_queries or (50 if args.quick else 100),
                          args.rounds or (3 if args.quick else 5))
    (od / "fashion_scales.json").write_text(json.dumps(scales, indent=1) + "\n")
    if args.scales_only:
        return
    nprobes = [int(x) for x in args.nprobe.split(",")]
    efs = [int(x) for x in args.ef.split(",")]

    base = images("train-images-idx3-ubyte.gz", rows)
    queries = images("t10k-images-idx3-ubyte.gz", nq)
    t = time.thread_time()
    truth = exact_neighbours(base, queries)
    truth_s = time.thread_time() - t
    t = time.thread_time()
    km = kmeans(base, NLIST, metric="l2", seed=0, progress=False)
    kmeans_s = time.thread_time() - t
    ours = Ours(base, km.centroids)
    hnsw = None if args.no_hnsw else Hnsw(base)

    best = {}
    recalls = {}

    def keep(key, qps, ids):
        best[key] = max(best.get(key, 0.0), qps)
        recalls[key] = recall(ids, truth)

    for r in range(rounds):
        for i, p in enumerate(nprobes):
            # Pass on and off alternate which goes first.
            for pre in ((1, 0) if (r + i) % 2 == 0 else (0, 1)):
                keep(("ours", pre, p), *ours.run(queries, p, pre))
        if hnsw is not None:
            for ef in efs:
                keep(("hnswlib", 0, ef), *hnsw.run(queries, ef))
        print(f"round {r + 1}/{rounds} done", file=sys.stderr)
    overhead = ours.call_overhead(nq)
    hnsw_overhead = hnsw.call_overhead(nq) if hnsw is not None else None

    points = []
    for (peer, pre, param), qps in sorted(best.items()):
        points.append({"peer": peer if peer == "hnswlib" else ("zv" if pre else "zv_no_pass"),
                       "param": "ef" if peer == "hnswlib" else "nprobe", "value": param,
                       "qps": qps, "recall": recalls[(peer, pre, param)]})
    out = {
        "rows": rows, "queries": nq, "dim": 784, "k": K, "nlist": NLIST, "rounds": rounds,
        "mode": "quick" if args.quick else "full",
        "run": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        "machine": platform.processor() or platform.machine(),
        "hnswlib": {"M": 16, "ef_construction": 200, "version": hnsw.version if hnsw else None,
                    "build_s": hnsw.setup_s if hnsw else None,
                    "call_overhead_us": hnsw_overhead * 1e6 if hnsw else None},
        "zv": {"kmeans_s": kmeans_s, "build_s": ours.setup_s,
               "list_rows_min": int(ours.sizes.min()), "list_rows_max": int(ours.sizes.max()),
               "call_overhead_us": overhead * 1e6},
        "truth_s": truth_s,
        "points": points,
    }
    (od / "fashion.json").write_text(json.dumps(out, indent=1) + "\n")
    plot(out, od / "fashion.png")
    for pt in points:
        print(f"{pt['peer']:11s} {pt['param']:6s} {pt['value']:3d}  {pt['qps']:9.0f} q/s  "
              f"recall@10 {pt['recall']:.4f}")
    print(f"call overhead {overhead * 1e6:.2f} us", file=sys.stderr)


def plot(res, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    labels = {"zv": "zv_runtime IVF, pass on", "zv_no_pass": "zv_runtime IVF, pass off",
              "hnswlib": "hnswlib (M 16, efC 200)"}
    styles = {"zv": "o-", "zv_no_pass": "s--", "hnswlib": "^-"}
    for peer in ("zv", "zv_no_pass", "hnswlib"):
        pts = sorted((p for p in res["points"] if p["peer"] == peer), key=lambda p: p["value"])
        if not pts:
            continue
        ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], styles[peer],
                label=labels[peer])
        for p in pts:
            ax.annotate(str(p["value"]), (p["recall"], p["qps"]), fontsize=7,
                        textcoords="offset points", xytext=(3, 3))
    ax.axvline(0.95, color="grey", lw=0.8, ls=":")
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries/s (one thread, one query per call)")
    ax.set_title(f"Fashion-MNIST {res['rows']:,} x 784, {res['queries']:,} queries, L2")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    main()
