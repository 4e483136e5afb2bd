#!/usr/bin/python3
"""The zv SQLite extension against sqlite-vec, as a new user would meet
both: Debian's SQLite through Python's sqlite3 module, both extensions
loaded into the same connection, one thread, the same data, and every
measurement interleaved between the two (blocks of rows, query by query),
so a busy machine slows both alike.

    bench/bench_sqlite.py --zv build/release/sqlite/zv_sqlite.so \\
        --vec0 build-sqlite-vec/node_modules/sqlite-vec-linux-x64/vec0.so --out DIR [--quick]

Cases: Fashion-MNIST (L2), random unit vectors of 384 floats (cosine) with
integer columns passing 10 % and 1 %, and at 10^6 rows (full run only) the
approximate search, the open time, the file size and memory, on the random
vectors and on vectors clustered around 1024 centres (noise as long as
a centre, before normalising). Writes
DIR/sqlite.json and DIR/sqlite.png.
"""
import argparse
import gzip
import json
import mmap
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

FASHION = "/usr/share/datasets/fashion-mnist/"
K = 10
BLOCK = 5000  # rows per interleaved insert block


def connect(path, zv, vec0):
    conn = sqlite3.connect(path)
    conn.enable_load_extension(True)
    conn.load_extension(zv)
    if vec0:
        conn.load_extension(vec0)
    conn.enable_load_extension(False)
    return conn


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def spread(ratios):
    """Median and the 10th / 90th percentiles of per-query ratios."""
    r = sorted(ratios)
    pick = lambda p: r[min(len(r) - 1, int(p * (len(r) - 1) + 0.5))]
    return {"median": statistics.median(r), "p10": pick(0.1), "p90": pick(0.9), "n": len(r)}


def unit_rows(seed, n, dim, centres=None, noise=0.0):
    """n random unit vectors; around `centres` (picked at random) with Gaussian noise if given."""
    rng = np.random.default_rng(seed)
    if centres is None:
        x = rng.standard_normal((n, dim), dtype=np.float32)
    else:
        x = centres[rng.integers(0, len(centres), n)] + noise * rng.standard_normal((n, dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32)


class Pair:
    """One zv table and one vec0 table over the same rows, in one connection."""

    def __init__(self, conn, name, dim, metric, columns, vec0=True):
        self.conn, self.name, self.columns = conn, name, columns
        cols = "".join(f", {c} integer" for c in columns)
        conn.execute(f"CREATE VIRTUAL TABLE {name}_zv USING zv(embedding float[{dim}], metric={metric}{cols})")
        if vec0:
            conn.execute(f"CREATE VIRTUAL TABLE {name}_vec USING vec0(embedding float[{dim}] "
                         f"distance_metric={metric}{cols})")
        self.tables = ["zv", "vec"] if vec0 else ["zv"]
        self.insert_s = {t: 0.0 for t in self.tables}
        self.rows = 0

    def insert(self, blocks):
        """Rows from `blocks` (an iterator of (first rowid, vectors, column values)) into
        both tables, block by block, alternating which goes first; one transaction."""
        with self.conn:
            for b, (first, x, vals) in enumerate(blocks):
                marks = ", ?" * len(self.columns)
                rows = [(first + i, x[i].tobytes(), *[int(v[i]) for v in vals]) for i in range(len(x))]
                for t in (self.tables if b % 2 == 0 else self.tables[::-1]):
                    cols = "".join(f", {c}" for c in self.columns)
                    start = time.perf_counter()
                    self.conn.executemany(f"INSERT INTO {self.name}_{t}(rowid, embedding{cols}) "
                                          f"VALUES (?, ?{marks})", rows)
                    self.insert_s[t] += time.perf_counter() - start
                self.rows += len(x)

    def knn(self, t, q, where="", k=K):
        start = time.perf_counter()
        hits = self.conn.execute(f"SELECT rowid, distance FROM {self.name}_{t} WHERE embedding MATCH ? "
                                 f"AND k = {k}{where} ORDER BY distance", (q.tobytes(),)).fetchall()
        return time.perf_counter() - start, [h[0] for h in hits]

    def compare(self, queries, where=""):
        """Each query on both tables, alternating which goes first: per-query
        times, the speed-up, and how many neighbours agree."""
        ratios, times, overlap, counts = [], {t: [] for t in self.tables}, [], []
        for i, q in enumerate(queries):
            got = {}
            for t in (self.tables if i % 2 == 0 else self.tables[::-1]):
                s, ids = self.knn(t, q, where)
                times[t].append(s)
                got[t] = ids
            ratios.append(times["vec"][-1] / times["zv"][-1])
            overlap.append(len(set(got["zv"]) & set(got["vec"])) / max(1, len(got["vec"])))
            counts.append(len(got["zv"]))
        return {"ms": {t: 1e3 * statistics.median(v) for t, v in times.items()},
                "speedup": spread(ratios), "same_neighbours": float(np.mean(overlap)),
                "rows_returned": [int(min(counts)), int(max(counts))]}

    def table_bytes(self, t):
        return int(self.conn.execute("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name LIKE ?",
                                     (f"{self.name}_{t}%",)).fetchone()[0])


def insert_case(pair, blocks):
    pair.insert(blocks)
    out = {"rows": pair.rows, "rows_per_s": {t: pair.rows / s for t, s in pair.insert_s.items()}}
    if "vec" in pair.insert_s:
        out["ratio"] = pair.insert_s["vec"] / pair.insert_s["zv"]
    # The first search after the bulk load reads the table into memory.
    q = np.zeros(pair.conn.execute(f"SELECT length(embedding) / 4 FROM {pair.name}_zv LIMIT 1").fetchone()[0],
                 np.float32)
    q[0] = 1
    before = rss()
    out["first_search_s"] = pair.knn("zv", q)[0]
    out["rss_growth_bytes"] = rss() - before
    out["bytes"] = {t: pair.table_bytes(t) for t in pair.tables}
    return out


def sweep(pair, queries, exact_ids, nprobes, vec_ms=None):
    """Recall@K against the exact search and ms per query, per nprobe."""
    curve = []
    for nprobe in nprobes:
        times, recall = [], []
        for q, e in zip(queries, exact_ids):
            s, ids = pair.knn("zv", q, f" AND nprobe = {nprobe}")
            times.append(s)
            recall.append(len(set(ids) & set(e)) / K)
        ms = 1e3 * statistics.median(times)
        point = {"nprobe": nprobe, "recall": float(np.mean(recall)), "ms": ms}
        if vec_ms:
            point["speedup_vs_vec0_exact"] = vec_ms / ms
        curve.append(point)
    return curve


def fashion(args, path):
    def idx(name, offset):
        with gzip.open(FASHION + name) as f:
            return np.frombuffer(f.read(), np.uint8)[offset:]

    n = 20000 if args.quick else 60000
    nq = 20 if args.quick else 100
    base = idx("train-images-idx3-ubyte.gz", 16).reshape(-1, 784)[:n].astype(np.float32)
    queries = idx("t10k-images-idx3-ubyte.gz", 16).reshape(-1, 784)[:nq].astype(np.float32)
    conn = connect(path, args.zv, args.vec0)
    pair = Pair(conn, "fashion", 784, "l2", [])
    out = {"insert": insert_case(pair, ((i, base[i:i + BLOCK], []) for i in range(0, n, BLOCK)))}
    out["exact"] = pair.compare(queries)
    exact_ids = [pair.knn("zv", q)[1] for q in queries]
    nlist = int(round(4 * np.sqrt(n)))
    start = time.perf_counter()
    with conn:
        conn.execute("INSERT INTO fashion_zv(fashion_zv) VALUES (?)", (f"train nlist={nlist}",))
    out["train"] = {"nlist": nlist, "s": time.perf_counter() - start}
    out["ivf"] = sweep(pair, queries, exact_ids, [1, 2, 4, 8, 16, 32], out["exact"]["ms"]["vec"])
    conn.close()
    return out


def random_case(args, path):
    n = 30000 if args.quick else 100000
    nq = 20 if args.quick else 50
    conn = connect(path, args.zv, args.vec0)
    pair = Pair(conn, "unit", 384, "cosine", ["c10", "c100"])
    blocks = ((i, unit_rows(i, min(BLOCK, n - i), 384), [np.arange(i, i + min(BLOCK, n - i)) % 10,
                                                        np.arange(i, i + min(BLOCK, n - i)) % 100])
              for i in range(0, n, BLOCK))
    out = {"insert": insert_case(pair, blocks)}
    queries = unit_rows(10**9, nq, 384)
    out["exact"] = pair.compare(queries)
    out["filter_10pct"] = pair.compare(queries, " AND c10 = 3")
    out["filter_1pct"] = pair.compare(queries, " AND c100 = 42")
    conn.close()
    return out


def open_time(path, zv, table, dim, n, reps=5):
    """Opening the database and the first search, against reading the
    vectors' bytes from the page cache into new memory and into memory
    already touched, interleaved. No buffer outlives its own measurement:
    holding 1.5 GB more during the open made it twice as slow here."""
    nbytes = n * dim * 4

    def read_into(buf):
        start = time.perf_counter()
        with open(path, "rb", buffering=0) as f:
            view, got = memoryview(buf), 0
            while got < nbytes:
                k = f.readinto(view[got:got + (1 << 20)])
                if not k:
                    break
                got += k
        return time.perf_counter() - start

    def read(warm):
        m = mmap.mmap(-1, nbytes)
        try:
            if warm:
                read_into(m)  # touches every page first
            return read_into(m)
        finally:
            m.close()

    os.sync()  # no write-back of the bulk load running underneath
    read(False)  # the file in the page cache
    q = unit_rows(7, 1, dim)[0]
    rows = []
    for _ in range(reps):
        t_fresh, t_warm = read(False), read(True)
        start = time.perf_counter()
        conn = connect(path, zv, None)
        conn.execute(f"SELECT rowid FROM {table} WHERE embedding MATCH ? AND k = {K}", (q.tobytes(),)).fetchall()
        t_open = time.perf_counter() - start
        conn.close()
        rows.append((t_warm, t_fresh, t_open))
    return {"read_warm_s": statistics.median(r[0] for r in rows),
            "read_fresh_s": statistics.median(r[1] for r in rows),
            "open_first_search_s": statistics.median(r[2] for r in rows),
            "ratio_warm": statistics.median(r[2] / r[0] for r in rows),
            "ratio_fresh": statistics.median(r[2] / r[1] for r in rows)}


def million(args, workdir, clustered):
    n, dim, nq = 1000000, 384, 50
    path = os.path.join(workdir, "clustered.db" if clustered else "million.db")
    vec0 = None if clustered else args.vec0
    centres = unit_rows(3, 1024, dim) if clustered else None
    gen = lambda seed, m: unit_rows(seed, m, dim, centres, 1.0 / np.sqrt(dim)) if clustered else unit_rows(seed, m, dim)
    conn = connect(path, args.zv, vec0)
    pair = Pair(conn, "big", dim, "cosine", ["c10"], vec0=not clustered)
    blocks = ((i, gen(i, 50000), [np.arange(i, i + 50000) % 10]) for i in range(0, n, 50000))
    out = {"insert": insert_case(pair, blocks)}
    queries = gen(10**9, nq)
    exact_zv = [pair.knn("zv", q) for q in queries]
    out["zv_exact_ms"] = 1e3 * statistics.median(s for s, _ in exact_zv)
    if not clustered:
        out["exact"] = pair.compare(queries[:5])  # sqlite-vec takes seconds a query here
    vec_ms = out["exact"]["ms"]["vec"] if not clustered else args.vec_ms_million
    start = time.perf_counter()
    with conn:
        conn.execute("INSERT INTO big_zv(big_zv) VALUES ('train nlist=1024')")
    out["train"] = {"nlist": 1024, "s": time.perf_counter() - start}
    pair.knn("zv", queries[0])  # loads the trained table
    info = json.loads(conn.execute("SELECT zv_info('big_zv')").fetchone()[0])
    out["index_bytes"] = info["bytes"]
    out["ivf"] = sweep(pair, queries, [ids for _, ids in exact_zv],
                       [1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 768], vec_ms)
    out["bytes"] = {t: pair.table_bytes(t) for t in pair.tables}
    conn.close()
    out["open"] = open_time(path, args.zv, "big_zv", dim, n)
    # The same in a process with transparent huge pages off: the library
    # asks for them for its copy of the rows, and the kernel may stall to
    # compact memory for them.
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--zv", args.zv, "--vec0", args.vec0,
                           "--out", args.out, "--open-time", path, "--no-thp"],
                          capture_output=True, text=True, check=True)
    out["open_no_thp"] = json.loads(proc.stdout)
    if not clustered:
        args.vec_ms_million = vec_ms
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return out


def plot(result, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
    bars = []
    for case, label in (("fashion", "F-MNIST"), ("unit", "10^5 unit"), ("million", "10^6 unit")):
        c = result.get(case, {})
        if "insert" in c and "ratio" in c["insert"]:
            bars.append((f"{label}\ninsert", c["insert"]["ratio"]))
        for key, name in (("exact", "exact"), ("filter_10pct", "10 %"), ("filter_1pct", "1 %")):
            if key in c:
                bars.append((f"{label}\n{name}", c[key]["speedup"]["median"]))
    left.bar(range(len(bars)), [b[1] for b in bars], color="tab:blue")
    left.set_xticks(range(len(bars)), [b[0] for b in bars], fontsize=7)
    left.axhline(20, color="tab:red", ls="--", lw=1, label="target 20x (searches)")
    left.axhline(1, color="gray", ls=":", lw=1, label="parity (insert)")
    left.set_yscale("log")
    left.set_ylabel("zv speed / sqlite-vec speed")
    left.legend(fontsize=7)
    left.set_title("zv against sqlite-vec, k = 10, one query a statement", fontsize=9)
    for case, label in (("million", "10^6 random unit"), ("clustered", "10^6 clustered"), ("fashion", "Fashion-MNIST")):
        if case in result and "ivf" in result[case]:
            curve = result[case]["ivf"]
            right.plot([p["recall"] for p in curve], [1e3 / p["ms"] for p in curve], "o-", ms=3, label=f"zv IVF, {label}")
    if "million" in result:
        right.axhline(1e3 / result["million"]["exact"]["ms"]["vec"], color="tab:red", ls="--", lw=1,
                      label="sqlite-vec exact, 10^6")
        right.axhline(500e3 / result["million"]["exact"]["ms"]["vec"], color="tab:red", ls=":", lw=1,
                      label="500x sqlite-vec exact")
        right.axhline(1e3 / result["million"]["zv_exact_ms"], color="tab:green", ls="--", lw=1, label="zv exact, 10^6")
    right.axvline(0.95, color="gray", ls=":", lw=1)
    right.set_yscale("log")
    right.set_xlabel("recall@10")
    right.set_ylabel("queries/s (one a statement)")
    right.legend(fontsize=7)
    right.set_title("approximate search: recall against queries/s", fontsize=9)
    fig.tight_layout()
    fig.savefig(png, dpi=110)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zv", required=True)
    ap.add_argument("--vec0", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cases", default="fashion,unit,million,clustered",
                    help="which to run (the 10^6 ones only without --quick)")
    ap.add_argument("--open-time", default="", help=argparse.SUPPRESS)  # the 10^6 database alone
    ap.add_argument("--no-thp", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.open_time:
        if args.no_thp:
            import ctypes
            ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)  # PR_SET_THP_DISABLE
        print(json.dumps(open_time(args.open_time, os.path.abspath(args.zv), "big_zv", 384, 1000000)))
        return 0
    cases = set(args.cases.split(","))
    args.zv, args.vec0 = os.path.abspath(args.zv), os.path.abspath(args.vec0)
    os.makedirs(args.out, exist_ok=True)
    result = {"mode": "quick" if args.quick else "full", "sqlite": sqlite3.sqlite_version,
              "vec0": "sqlite-vec-linux-x64 0.1.9"}
    with tempfile.TemporaryDirectory() as work:
        started = time.perf_counter()
        if "fashion" in cases and os.path.isdir(FASHION):
            result["fashion"] = fashion(args, os.path.join(work, "fashion.db"))
            print("fashion", json.dumps(result["fashion"]), flush=True)
        if "unit" in cases:
            result["unit"] = random_case(args, os.path.join(work, "unit.db"))
            print("unit", json.dumps(result["unit"]), flush=True)
        args.vec_ms_million = None
        if not args.quick and "million" in cases:
            result["million"] = million(args, work, False)
            print("million", json.dumps(result["million"]), flush=True)
        if not args.quick and "clustered" in cases:
            result["clustered"] = million(args, work, True)
            print("clustered", json.dumps(result["clustered"]), flush=True)
        result["seconds"] = time.perf_counter() - started
    with open(os.path.join(args.out, "sqlite.json"), "w") as f:
        json.dump(result, f, indent=1)
    plot(result, os.path.join(args.out, "sqlite.png"))


if __name__ == "__main__":
    sys.exit(main())
