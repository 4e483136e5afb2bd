"""Tightness of candidate 8-bit pre-scoring schemes: the share of rows whose
upper bound (estimate + bound, real arithmetic; the float rounding terms are
far smaller) cannot beat the final 10th score, i.e. rows a scan skips at
k = 10 once its threshold has settled. Usage: /usr/bin/python3 bench/prescore_schemes.py"""
import gzip
import sys

import numpy as np

K = 10


def unit(a):
    return a / np.linalg.norm(a, axis=1, keepdims=True)


def datasets(rng):
    n, dim = 100_000, 128
    yield "unit-norm random", unit(rng.standard_normal((n, dim))), unit(rng.standard_normal((50, dim)))
    centres = unit(rng.standard_normal((1024, dim)))
    rows = unit(centres[rng.integers(0, 1024, n)] + 0.7 / np.sqrt(dim) * rng.standard_normal((n, dim)))
    qs = unit(centres[rng.integers(0, 1024, 50)] + 0.7 / np.sqrt(dim) * rng.standard_normal((50, dim)))
    yield "clustered (1,024 centres)", rows, qs
    path = "/usr/share/datasets/fashion-mnist/"
    try:
        with gzip.open(path + "train-images-idx3-ubyte.gz") as f:
            x = np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784) / 255.0
        with gzip.open(path + "t10k-images-idx3-ubyte.gz") as f:
            q = np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784)[:50] / 255.0
    except OSError:
        return
    rows = np.hstack([x, -0.5 * (x * x).sum(1, keepdims=True)])
    qs = np.hstack([q, np.ones((len(q), 1))])
    yield "Fashion-MNIST + L2 column", rows, qs


def int8_query(w):
    t = np.abs(w).max() / 127
    u = np.round(w / t) if t > 0 else np.zeros_like(w)
    return t, u, w - t * u


def per_row(rows):
    a = np.abs(rows).max(1) / 127
    c = np.round(rows / a[:, None])
    e = rows - a[:, None] * c
    cn, en = np.linalg.norm(c, axis=1), np.linalg.norm(e, axis=1)

    def ub(q):
        t, u, d = int8_query(q)
        return a * t * (c @ u) + a * np.linalg.norm(d) * cn + np.linalg.norm(q) * en
    return ub


def per_column(rows, keep_wide, per_row_norms=True):
    lo, hi = rows.min(0), rows.max(0)
    step = (hi - lo) / 255
    wide = int(np.argmax(step))
    if keep_wide:
        lo[wide] = step[wide] = 0
    safe = np.where(step > 0, step, 1)
    c = np.clip(np.round((rows - lo) / safe), 0, 255) * (step > 0)
    e = rows - lo - step * c
    if keep_wide:
        e[:, wide] = 0
    mid = np.round(c.mean(0))
    cn, en = np.linalg.norm(c - mid, axis=1), np.linalg.norm(e, axis=1)
    v = rows[:, wide] if keep_wide else 0

    def ub(q):
        w = q * step
        t, u, d = int8_query(w)
        base = q @ lo + d @ mid + t * (c @ u) + (q[wide] * v if keep_wide else 0)
        qr = q.copy()
        if keep_wide:
            qr[wide] = 0
        if per_row_norms:
            return base + np.linalg.norm(d) * cn + np.linalg.norm(qr) * en
        # No per-row extras: every residual at most half a step.
        return base + np.abs(d) @ np.abs(c - mid).max(0) + 0.5 * np.abs(qr) @ step
    return ub


SCHEMES = [
    ("per-row scale (int8, symmetric)", lambda r: per_row(r)),
    ("per-column affine, per-query bound only", lambda r: per_column(r, False, False)),
    ("per-column affine", lambda r: per_column(r, False)),
    ("per-column affine, widest column kept as a float", lambda r: per_column(r, True)),
]


def main():
    rng = np.random.default_rng(7)
    print("| data | " + " | ".join(s for s, _ in SCHEMES) + " |")
    print("| --- " * (len(SCHEMES) + 1) + "|")
    for name, rows, qs in datasets(rng):
        fns = [make(rows) for _, make in SCHEMES]
        skipped = np.zeros(len(SCHEMES))
        for q in qs:
            s = rows @ q
            tenth = np.sort(s)[-K]
            for i, fn in enumerate(fns):
                skipped[i] += np.mean(fn(q) <= tenth)
        cells = " | ".join(f"{100 * x / len(qs):.2f} %" for x in skipped)
        print(f"| {name} | {cells} |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
