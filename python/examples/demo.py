"""The life of an index from Python: build, exact search, IVF training and
search with recall, writes and candidate search, metadata and filtered search.

From a source checkout, with the library built in build/release:

    PYTHONPATH=python ZV_RUNTIME_LIBRARY=build/release/engine/libzv_runtime.so.1 \
        python3 python/examples/demo.py [n]

or, with the package installed (pip install ./python), python3 python/examples/demo.py [n].
Without files it runs on n synthetic unit vectors (default 50,000). Real data:
--base FILE [--queries FILE], each a .fvecs file or an IDX image file such as
Fashion-MNIST's train-images-idx3-ubyte.gz (without --queries the last rows
of the base are held out). --metric ip|l2|cosine (default: l2 for files, ip
for the synthetic unit vectors); --nlist lists (default: about 4 sqrt(n)).
"""
import argparse
import gzip
import time

import numpy as np
import zv_runtime as zv


def read_vectors(path):
    """Rows of a .fvecs file (each: int32 dimension, then that many float32)
    or of an IDX file of unsigned bytes (gzipped or not), as float32."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        raw = f.read()
    if raw[:2] == b"\0\0" and raw[2] == 8:  # IDX, unsigned bytes
        dims = np.frombuffer(raw, ">i4", raw[3], 4)
        return np.frombuffer(raw, np.uint8, offset=4 + 4 * raw[3]).reshape(dims[0], -1).astype(np.float32)
    dim = int(np.frombuffer(raw, "<i4", 1)[0]) if len(raw) >= 4 else 0
    if dim <= 0 or len(raw) % (4 * (dim + 1)):
        raise SystemExit(f"{path}: not a .fvecs or IDX file")
    rows = np.frombuffer(raw, "<f4").reshape(-1, dim + 1)
    if not (rows[:, 0].view("<i4") == dim).all():
        raise SystemExit(f"{path}: rows of differing dimension")
    return np.ascontiguousarray(rows[:, 1:])


parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("n", nargs="?", type=int, default=50_000, help="synthetic rows")
parser.add_argument("--base", help=".fvecs or IDX file of base vectors")
parser.add_argument("--queries", help=".fvecs or IDX file of query vectors")
parser.add_argument("--metric", choices=zv.metrics.METRICS)
parser.add_argument("--nlist", type=int)
args = parser.parse_args()
rng = np.random.default_rng(42)
k, nq_default = 10, 200
unit = lambda x: (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)
if args.base:
    data = read_vectors(args.base)
    if args.queries:
        base, queries = data, read_vectors(args.queries)[:nq_default]
    else:
        base, queries = data[:-nq_default], data[-nq_default:]
    metric = args.metric or "l2"
else:  # unit vectors clustered around 32 centres
    dim, parts = 64, 32
    centres = unit(rng.standard_normal((parts, dim)))
    labels = rng.integers(0, parts, args.n + 50)
    data = unit(centres[labels] + 1.1 / np.sqrt(dim) * rng.standard_normal((args.n + 50, dim)))
    base, queries = data[: args.n], data[args.n:]
    metric = args.metric or "ip"
n, dim, nq = len(base), base.shape[1], len(queries)
nlist = args.nlist or max(1, min(n, int(4 * np.sqrt(n))))
print(f"{n} rows of dimension {dim}, {nq} queries, metric {metric}, {nlist} lists")


def timed(what, fn, count=1):
    t = time.perf_counter()
    out = fn()
    dt = time.perf_counter() - t
    print(f"{what:<40} {dt:8.3f} s" + (f" {count / dt:12.0f} /s" if count > 1 else ""))
    return out


def recall(truth, got):
    return np.mean([len(set(t) & set(g)) / len(t) for t, g in zip(truth, got)])


with zv.Index(dim, metric=metric) as index:
    # Partitions: the lists of a small k-means, so a query's own partition
    # holds most of its neighbours.
    groups = zv.kmeans(base, min(16, n), metric=metric, iterations=5, progress=False)
    v, ids, keys, offsets, sizes = zv.group_by_partition(base, groups.assignment)
    timed("build", lambda: index.build(v, ids, keys, offsets, sizes), n)
    exact = timed("exact search", lambda: index.search(queries, k, threads=2), nq).ids
    with zv.Index(dim, metric=metric) as nearest:  # each query's own partition
        nearest.build(groups.centroids)
        own = nearest.search(queries, 1).ids[:, 0]
    part = [index.search_base_partition(int(own[i]), q, k).ids if own[i] in keys else []
            for i, q in enumerate(queries)]
    print(f"recall@{k} of the query's own partition: {recall(exact, part):.3f}")

    done = timed("IVF training (k-means)", lambda: index.train_ivf(1, nlist, progress=False,
                                                                  threads=2))
    print(f"  objective {done.objective[0]:.4g} -> {done.objective[-1]:.4g}, "
          f"lists of {done.list_sizes.min()} to {done.list_sizes.max()} rows")
    for nprobe in (1, 4, 16):
        index.set_ivf_nprobe(1, nprobe)
        got = timed(f"IVF search, nprobe {nprobe}", lambda: index.search_base_ivf(1, queries, k),
                    nq).ids
        print(f"  recall@{k}: {recall(exact, got):.3f}")

    new_ids = n + np.arange(1000)
    index.insert(base[:1000] + queries[:1], new_ids)
    version = index.delete(exact[:, 0])  # the best base hit of every query
    print(f"version {version}, visible rows {index.visible_count()}, delta rows {index.delta_count}")
    cands = [np.concatenate([index.search_base_ivf(1, q, 10 * k).ids, new_ids]) for q in queries]
    got = [index.search_candidates(c, q, k).ids for c, q in zip(cands, queries)]
    print(f"candidate search recall@{k} vs visible state: "
          f"{recall(index.search(queries, k).ids, got):.3f}")

    all_ids = np.arange(n + 1000)
    index.set_rowmeta(all_ids, all_ids % 16, np.stack([all_ids % 10, 2015 + all_ids % 7], 1))
    hits = timed("filtered search (tenant 3)", lambda: index.search(queries, k, primary=3), nq)
    assert np.all(index.export_rowmeta(hits.ids[hits.ids != zv.EMPTY_ID])[0] == 3)
    print(f"{len(index.match_ids(column=1, value=2020))} visible rows from 2020")
    usage = index.memory_usage()
    print("memory: " + ", ".join(f"{part} {b / 2**20:.1f} MiB" for part, b in usage.items()))
