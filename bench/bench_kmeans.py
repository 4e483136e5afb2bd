#!/usr/bin/env python3
"""k-means of zv_runtime.kmeans against FAISS's faiss.Kmeans, one thread each,
same run, same data, same iterations and sample size.

    python3 bench/bench_kmeans.py            # 10^6 x 128 into 4,096 lists, 20 iterations
    python3 bench/bench_kmeans.py --quick    # 10^5 x 128 into 1,024 lists

Both sides train with max_points_per_list (FAISS: max_points_per_centroid)
256, so the whole set is the sample at both sizes. Each round runs both,
alternating which goes first; times are CPU seconds of this process (one
thread each, so this leaves out time other processes held the core) and
wall seconds. The objective compared is that of each side's final centroids
over every vector, judged alike: the mean squared distance to the nearest
centroid, from one exact float64 pass of our own. Results go to a JSON file
(default bench/kmeans_results.json, not committed).

FAISS is measured with OpenBLAS's real kernel for the CPU:
OPENBLAS_CORETYPE=SkylakeX on AVX-512, Haswell on AVX2 (whatever the
environment says; --coretype=NAME overrides), one OpenBLAS thread, one
OpenMP thread, all set here before NumPy loads.
"""

import os
import sys


def _cpuinfo(field):
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith(field):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return ""


_FLAGS = set(_cpuinfo("flags").split())
_CORETYPE = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--coretype=")]
os.environ["OPENBLAS_CORETYPE"] = (_CORETYPE[-1] if _CORETYPE else
                                   "SkylakeX" if "avx512f" in _FLAGS else "Haswell")
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402
from datetime import datetime, timezone  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
import zv_runtime  # noqa: E402
from zv_runtime.metrics import transform_queries, transform_rows  # noqa: E402
from zv_runtime.training import kmeans  # noqa: E402


def clustered(n, dim, centres, noise, seed):
    """Unit vectors around `centres` random unit centres, the layout of the
    engine benchmarks' data: centre + uniform noise of spread `noise`,
    normalised."""
    rng = np.random.default_rng(seed)
    c = rng.uniform(-1, 1, (centres, dim)).astype(np.float32)
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    out = np.empty((n, dim), np.float32)
    a = np.float32(noise * np.sqrt(3.0 / dim))
    for lo in range(0, n, 65536):
        m = min(65536, n - lo)
        v = c[rng.integers(0, centres, m)] + a * rng.uniform(-1, 1, (m, dim)).astype(np.float32)
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        out[lo:lo + m] = v
    return out


def gaussian(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim), dtype=np.float32)


def mean_nearest_sq(x, centroids):
    """Mean squared distance of every vector to its nearest centroid, the
    nearest found by our search and its distance recomputed in float64."""
    total = 0.0
    with zv_runtime.Index(x.shape[1] + 1) as index:
        index.build(transform_rows("l2", centroids))
        for lo in range(0, len(x), 65536):
            q = x[lo:lo + 65536]
            ids = index.search_base(transform_queries("l2", q), 1).ids[:, 0]
            diff = q.astype(np.float64) - centroids[ids].astype(np.float64)
            total += float(np.einsum("ij,ij->", diff, diff))
    return total / len(x)


def run_faiss(x, nlist, iterations, seed):
    import faiss
    faiss.omp_set_num_threads(1)
    km = faiss.Kmeans(x.shape[1], nlist, niter=iterations, seed=seed,
                      max_points_per_centroid=256, verbose=False)
    t0, c0 = time.perf_counter(), time.process_time()
    km.train(x)
    cpu, wall = time.process_time() - c0, time.perf_counter() - t0
    return {"cpu_s": cpu, "wall_s": wall, "centroids": km.centroids.copy(),
            "objective_per_iteration": [o / len(x) for o in km.obj]}


def run_ours(x, nlist, iterations, seed):
    t0, c0 = time.perf_counter(), time.process_time()
    r = kmeans(x, nlist, metric="l2", iterations=iterations, seed=seed,
                          max_points_per_list=256, progress=False, threads=1)
    cpu, wall = time.process_time() - c0, time.perf_counter() - t0
    return {"cpu_s": cpu, "wall_s": wall, "centroids": r.centroids,
            "objective_per_iteration": [float(o) for o in r.objective]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="10^5 vectors into 1,024 lists")
    ap.add_argument("--n", type=int)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--nlist", type=int)
    ap.add_argument("--iterations", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=1, help="rounds of both, alternating the order")
    ap.add_argument("--data", choices=["clustered", "gaussian"], default="clustered")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--coretype", help="OPENBLAS_CORETYPE for FAISS (default: by the CPU)")
    ap.add_argument("--out", default=str(ROOT / "bench" / "kmeans_results.json"))
    args = ap.parse_args()
    n = args.n or (100_000 if args.quick else 1_000_000)
    nlist = args.nlist or (1024 if args.quick else 4096)

    x = (clustered(n, args.dim, 1024, 1.9, args.seed) if args.data == "clustered"
         else gaussian(n, args.dim, args.seed))
    print(f"{args.data} data {n} x {args.dim} into {nlist} lists, {args.iterations} iterations, "
          f"OPENBLAS_CORETYPE={os.environ['OPENBLAS_CORETYPE']}, "
          f"load {os.getloadavg()[0]:.2f}", flush=True)
    rounds = []
    for r in range(args.rounds):
        order = ["faiss", "ours"] if r % 2 == 0 else ["ours", "faiss"]
        got = {}
        for side in order:
            got[side] = (run_faiss if side == "faiss" else run_ours)(x, nlist, args.iterations,
                                                                    args.seed + r)
            print(f"  round {r + 1} {side}: {got[side]['cpu_s']:.2f} s CPU, "
                  f"{got[side]['wall_s']:.2f} s wall", flush=True)
        for side in got:
            got[side]["final_objective"] = mean_nearest_sq(x, got[side].pop("centroids"))
        rounds.append({
            "order": order, **got,
            "speed_ratio_cpu": got["faiss"]["cpu_s"] / got["ours"]["cpu_s"],
            "speed_ratio_wall": got["faiss"]["wall_s"] / got["ours"]["wall_s"],
            "objective_ratio": got["ours"]["final_objective"] / got["faiss"]["final_objective"],
        })
        print(f"  round {r + 1}: speed ratio (FAISS time / ours) {rounds[-1]['speed_ratio_cpu']:.2f} "
              f"CPU, {rounds[-1]['speed_ratio_wall']:.2f} wall; objective ours / FAISS "
              f"{rounds[-1]['objective_ratio']:.4f}", flush=True)
    summary = {
        "median_speed_ratio_cpu": statistics.median(r["speed_ratio_cpu"] for r in rounds),
        "median_speed_ratio_wall": statistics.median(r["speed_ratio_wall"] for r in rounds),
        "max_objective_ratio": max(r["objective_ratio"] for r in rounds),
    }
    result = {
        "when": datetime.now(timezone.utc).isoformat(timespec="seconds"),
        "machine": {"cpu": _cpuinfo("model name") or platform.machine(),
                    "avx512f": "avx512f" in _FLAGS, "cores": os.cpu_count(),
                    "load_at_end": os.getloadavg()},
        "openblas_coretype": os.environ["OPENBLAS_CORETYPE"],
        "data": args.data, "n": n, "dim": args.dim, "nlist": nlist,
        "iterations": args.iterations, "max_points_per_list": 256,
        "rounds": rounds, "summary": summary,
    }
    Path(args.out).write_text(json.dumps(result, indent=1))
    print(json.dumps(summary), "->", args.out)


if __name__ == "__main__":
    main()
