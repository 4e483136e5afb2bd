#!/usr/bin/python3
"""Fashion-MNIST in a SQLite vector table: load, search exactly, filter by
label, train an IVF index in SQL, search approximately, reopen.

    python3 python/examples/sqlite_fashion.py [--n 60000] [--queries 200] [--db images.db]

Needs Debian's dataset-fashion-mnist and a Python whose sqlite3 module loads
extensions (Debian's /usr/bin/python3 does).
"""
import argparse
import gzip
import os
import sqlite3
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from zv_runtime import sqlite as zvsqlite  # noqa: E402

DATA = "/usr/share/datasets/fashion-mnist/"


def idx(name, offset):
    with gzip.open(DATA + name) as f:
        return np.frombuffer(f.read(), np.uint8)[offset:]


def knn(conn, q, k, extra=""):
    return [r[0] for r in conn.execute(
        f"SELECT rowid, distance FROM images WHERE pixels MATCH ? AND k = {k}{extra} ORDER BY distance",
        (q.tobytes(),))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=60000, help="training images stored (at most 60000)")
    ap.add_argument("--queries", type=int, default=200, help="test images searched for")
    ap.add_argument("--db", default="", help="database file (default: a temporary one)")
    args = ap.parse_args()

    base = idx("train-images-idx3-ubyte.gz", 16).reshape(-1, 784)[:args.n].astype(np.float32)
    labels = idx("train-labels-idx1-ubyte.gz", 8)[:args.n]
    queries = idx("t10k-images-idx3-ubyte.gz", 16).reshape(-1, 784)[:args.queries].astype(np.float32)
    query_labels = idx("t10k-labels-idx1-ubyte.gz", 8)[:args.queries]
    path = args.db or os.path.join(tempfile.mkdtemp(), "images.db")
    if os.path.exists(path):
        os.remove(path)

    conn = sqlite3.connect(path)
    zvsqlite.load(conn)
    conn.execute("CREATE VIRTUAL TABLE images USING zv(pixels float[784], metric=l2, label integer)")
    t = time.perf_counter()
    with conn:
        conn.executemany("INSERT INTO images(rowid, pixels, label) VALUES (?, ?, ?)",
                         ((i, base[i].tobytes(), int(labels[i])) for i in range(len(base))))
    print(f"inserted {len(base)} images in {time.perf_counter() - t:.1f} s")

    t = time.perf_counter()
    exact = [knn(conn, q, 10) for q in queries]
    print(f"exact k=10: {(time.perf_counter() - t) / len(queries) * 1e3:.2f} ms per query")
    # The nearest image must be one of the squared distances NumPy finds.
    d = ((base - queries[0]) ** 2).sum(axis=1)
    assert exact[0][0] in set(np.flatnonzero(d == d.min())), "exact search disagrees with NumPy"

    # Only images of the query's own label: always 10 rows, each of that label.
    same = [knn(conn, q, 10, f" AND label = {int(lab)}") for q, lab in zip(queries, query_labels)]
    assert all(len(s) == 10 and set(labels[s]) == {lab} for s, lab in zip(same, query_labels))
    agree = np.mean([labels[e[0]] == lab for e, lab in zip(exact, query_labels)])
    print(f"nearest image has the query's label for {agree:.1%} of the queries")

    nlist = max(1, int(round(4 * np.sqrt(len(base)))))
    t = time.perf_counter()
    with conn:
        conn.execute("INSERT INTO images(images) VALUES (?)", (f"train nlist={nlist}",))
    print(f"trained {nlist} lists in {time.perf_counter() - t:.1f} s")
    for nprobe in (1, 4, 16):
        t = time.perf_counter()
        approx = [knn(conn, q, 10, f" AND nprobe = {nprobe}") for q in queries]
        ms = (time.perf_counter() - t) / len(queries) * 1e3
        recall = np.mean([len(set(a) & set(e)) / 10 for a, e in zip(approx, exact)])
        print(f"nprobe {nprobe:2d}: recall@10 {recall:.3f}, {ms:.2f} ms per query")
    conn.close()

    # A new connection loads the table, lists included: no retraining.
    conn = sqlite3.connect(path)
    zvsqlite.load(conn)
    again = knn(conn, queries[0], 10)
    assert again == exact[0], "a reopened table answers differently"
    print(f"reopened {path}: same answer")
    conn.close()


if __name__ == "__main__":
    main()
