"""k-means and IVF training on the library's own batched search.

:func:`kmeans` clusters vectors under a metric; :func:`train_ivf` trains
centroids on a sample of an index's visible rows, puts every base row in the
list of its centroid and registers the result with ``Index.set_ivf``;
:func:`ivf_entry` is its last step on its own (rows and centroids in, the
arrays ``set_ivf`` takes out).

How it runs. Every assignment is a top-k search of the points, as one query
batch, over an index built on the centroids (in the metric's stored form,
:mod:`zv_runtime.metrics`), so the points' nearest centroids come from the
same scores the IVF search will use. The centroid update is vectorised:
points are sorted by list and summed in runs, a chunk at a time, into
float64 totals; after the first assignment only the points that changed
list are moved between totals.

Cosine k-means is spherical: centroids are normalised means. Under ``"l2"``
and ``"cosine"``, with at least 256 lists and no cap, a point is searched
over every centroid only on the first two assignments, every fifth, and the
last (so the assignment returned is exact); in between it searches the 64
centroids nearest to its own list's centroid, as a partition search of an
index whose partition j holds those of list j. Between two updates a point
rarely moves further than that, and the next full search puts back any that
did: on Gaussian noise, the hardest case, the final objective came out
0.3 % above that of full searches throughout, on clustered data no worse. Under ``"l2"`` the points are first moved so that their mean is at the
origin, which keeps the scores' rounding small against the distances.

Capped lists (``max_list_size``): points are placed in rounds. In each round
every point still unplaced asks for its nearest list among those with room
left; a list asked by more points than it has room for takes the nearest of
them (ties: lower point number), is then full, and turns the others away;
they ask again in the next round. So every point ends in the nearest list
that still had room when it was turned away from the better ones, and every
list strictly nearer to a point than its own is full.

Empty lists are re-seeded without randomness from the largest list (ties:
lowest number), so that the next assignment divides its points: under
``"l2"`` the new centroid is the point of that list farthest from its
centroid (which stays), and the points nearer to it than to the old centroid
move; under ``"ip"`` and ``"cosine"`` the old centroid c becomes two, c +
d/2 and c - d/2, with d the offset of that farthest point from c taken at
right angles to c, and the points split by the sign of their product with
d (which sums to zero over the list, as c is its mean). A second list
re-seeded from the same one takes the next farthest point. Only a list of
identical points cannot be divided.

Scale: scores are float32, so points whose largest component lies beyond
2**40 / sqrt(dim) (or below 2**-40) would overflow, fall to the empty
slot's score or underflow. Such points are trained, and assigned, scaled by
a power of two (exactly), and the centroids and objective scaled back.
"""

from __future__ import annotations

from typing import NamedTuple, Optional

import numpy as np

from .metrics import _finite_rows, check_metric, transform_rows, user_rows

__all__ = ["IvfEntry", "IvfTraining", "KMeansResult", "ivf_entry", "kmeans", "train_ivf"]

_CHUNK = 32768  # rows per step of the bulk NumPy passes: keeps temporaries small and reused
# Points whose scores float32 carries as they are: the largest component
# times sqrt(dim) at most _SCALE_TOP, the largest component at least
# _SCALE_BOTTOM; others are scaled by a power of two (see the module notes).
_SCALE_TOP = 2.0 ** 40
_SCALE_BOTTOM = 2.0 ** -40
_NEIGHBOURS = 64  # lists a point looks at between full searches
_FULL_EVERY = 5


class KMeansResult(NamedTuple):
    """What :func:`kmeans` returns."""

    centroids: np.ndarray
    assignment: np.ndarray
    objective: np.ndarray
    list_sizes: np.ndarray


KMeansResult.centroids.__doc__ = (
    "(nlist, dim) float32, in the vectors' own space; unit length under \"cosine\".")
KMeansResult.assignment.__doc__ = "(n,) int64: the list of every vector given, under the final centroids."
KMeansResult.objective.__doc__ = (
    "(iterations + 1,) float64: the mean, over the points, of the squared distance (\"l2\"), "
    "cosine similarity (\"cosine\") or inner product (\"ip\") to their centroid, at each "
    "assignment: one per iteration over the training sample, the last over every vector "
    "under the final centroids.")
KMeansResult.list_sizes.__doc__ = "(nlist,) int64: vectors per list in ``assignment``."


class IvfEntry(NamedTuple):
    """What :func:`ivf_entry` returns: ``centroids`` in the index's stored
    form, ``list_ids`` and ``list_offsets`` for ``Index.set_ivf``, the
    ``list_sizes`` and the mean ``objective`` of the rows' assignment."""

    centroids: np.ndarray
    list_ids: np.ndarray
    list_offsets: np.ndarray
    list_sizes: np.ndarray
    objective: float


class IvfTraining(NamedTuple):
    """What :func:`train_ivf` did: the entry registered under ``key`` with
    ``nlist`` lists and probe count ``nprobe``, trained under ``metric`` on
    ``sample_size`` visible rows, listing ``rows_listed`` base rows;
    ``centroids`` in the user's space, ``list_sizes``, and ``objective`` as
    in :class:`KMeansResult` (the last value over the listed base rows)."""

    key: int
    nlist: int
    nprobe: int
    metric: str
    sample_size: int
    rows_listed: int
    centroids: np.ndarray
    list_sizes: np.ndarray
    objective: np.ndarray


# --------------------------------------------------------------------------
# Checks and helpers
# --------------------------------------------------------------------------


def _int_arg(value, name: str, lo: int, hi: Optional[int] = None) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    v = int(value)
    if v < lo or (hi is not None and v > hi):
        raise ValueError(f"{name} must lie in [{lo}, {hi if hi is not None else 'inf'}], got {v}")
    return v


def _points(vectors, name: str = "vectors") -> np.ndarray:
    x = np.asarray(vectors)
    if x.ndim != 2:
        raise ValueError(f"{name} must have shape (n, dim), got {x.shape}")
    x = np.ascontiguousarray(x, dtype=np.float32)
    _finite_rows(x, name)
    return x


def _exponent(*arrays: np.ndarray) -> int:
    """e such that arrays times 2**-e score within float32's range (see
    _SCALE_TOP); 0, no scaling, when they already do."""
    top, dim = 0.0, 1
    for a in arrays:
        if a.size:
            top = max(top, float(a.max()), -float(a.min()))
            dim = max(dim, a.shape[1])
    if top == 0.0 or (_SCALE_BOTTOM <= top and top * np.sqrt(dim) <= _SCALE_TOP):
        return 0
    return int(np.frexp(top)[1])  # the largest component comes to [0.5, 1)


def _scaled(x: np.ndarray, e: int) -> np.ndarray:
    return x if e == 0 else np.ldexp(x, -e).astype(np.float32, copy=False)


class _NoBar:
    def update(self, n=1):
        pass

    def set_postfix_str(self, s, refresh=True):
        pass

    def close(self):
        pass


def _bar(progress, total: int, desc: str):
    """A tqdm bar: always shown for progress=True, shown once a second has
    passed for None, never for False or without tqdm."""
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be None, True or False, got {progress!r}")
    if progress is False:
        return _NoBar()
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoBar()
    return tqdm(total=total, desc=desc, unit="step", leave=False, delay=0 if progress else 1.0)


def _index_class():
    from . import Index  # late: the package imports this module
    return Index


def _search(rows: np.ndarray, queries: np.ndarray, k: int, threads: int):
    """Top-k of every query over ``rows`` (ids are row numbers): (ids, scores)."""
    with _index_class()(rows.shape[1]) as index:
        index.build(rows)
        res = index.search_base(queries, k, threads=threads)
    return res.ids, res.scores


def _best(ids: np.ndarray, scores: np.ndarray):
    """The first slot of each query: (list, score). Every point of finite,
    scaled input scores some centroid; a point that scored none would be
    given list -1, so it is refused here rather than counted nowhere."""
    if len(ids) and ids[:, 0].min() < 0:
        raise ValueError("k-means: a point scored no centroid (its scores overflow float32)")
    return ids[:, 0].copy(), scores[:, 0].copy()


def _row_sq_norms(x: np.ndarray) -> np.ndarray:
    out = np.empty(len(x), dtype=np.float64)
    for lo in range(0, len(x), _CHUNK):
        c = x[lo:lo + _CHUNK]
        out[lo:lo + _CHUNK] = np.einsum("ij,ij->i", c, c, dtype=np.float64)
    return out


def _segment_sums(q: np.ndarray, d: int, idx: Optional[np.ndarray], labels: np.ndarray,
                  nlist: int, out: np.ndarray, sign: float = 1.0) -> None:
    """out[c] += sign * the sum of the points q[idx, :d] (every row when idx
    is None) whose label is c; labels are those of the rows taken. Rows are
    sorted by label and summed in runs, a chunk at a time, into float64."""
    for lo in range(0, len(labels), _CHUNK):
        lab = labels[lo:lo + _CHUNK]
        order = np.argsort(lab, kind="stable")
        rows = order + lo if idx is None else idx[lo:lo + _CHUNK][order]
        block = np.take(q, rows, axis=0)[:, :d]  # whole rows: take's fast path
        counts = np.bincount(lab, minlength=nlist)
        present = np.flatnonzero(counts)
        starts = (np.cumsum(counts) - counts)[present]
        sums = np.add.reduceat(block, starts, axis=0).astype(np.float64)
        if sign > 0:
            out[present] += sums
        else:
            out[present] -= sums


# --------------------------------------------------------------------------
# Assignment
# --------------------------------------------------------------------------


def _capped(queries: np.ndarray, rows: np.ndarray, sq_norms: Optional[np.ndarray], cap: int,
            threads: int):
    """Nearest list with room for every query, in the rounds the module notes
    describe. ``sq_norms`` (for the Euclidean form) turns scores into
    distances, which is what points compete on; otherwise higher scores win.
    Returns (assignment, scores)."""
    n, nlist = len(queries), len(rows)
    assignment = np.full(n, -1, dtype=np.int64)
    scores = np.zeros(n, dtype=np.float32)
    room = np.full(nlist, cap, dtype=np.int64)
    waiting = np.arange(n)
    while len(waiting):
        open_lists = np.flatnonzero(room > 0)
        asking = queries if len(waiting) == n else np.take(queries, waiting, axis=0)
        best, s = _best(*_search(rows[open_lists], asking, 1, threads))
        choice = open_lists[best]
        cost = (sq_norms[waiting] - 2.0 * s) if sq_norms is not None else -s.astype(np.float64)
        order = np.lexsort((waiting, cost, choice))
        ch = choice[order]
        first = np.searchsorted(ch, ch)  # start of each list's run among the askers
        taken = (np.arange(len(ch)) - first) < room[ch]
        won = order[taken]
        assignment[waiting[won]] = choice[won]
        scores[waiting[won]] = s[won]
        room -= np.bincount(choice[won], minlength=nlist)
        waiting = np.sort(waiting[order[~taken]])
    return assignment, scores


def _assign(queries: np.ndarray, rows: np.ndarray, sq_norms: Optional[np.ndarray],
            cap: Optional[int], threads: int):
    if cap is not None:
        return _capped(queries, rows, sq_norms, cap, threads)
    return _best(*_search(rows, queries, 1, threads))


def _query_form(x: np.ndarray, unit: bool, extra: bool,
                shift: Optional[np.ndarray] = None) -> np.ndarray:
    """Points as queries, written a chunk at a time: scaled to unit length
    (``unit``) or moved by -``shift``, with a last component 1 (``extra``,
    the Euclidean form of :mod:`zv_runtime.metrics`)."""
    if not (unit or extra or shift is not None):
        return x
    n, d = x.shape
    q = np.empty((n, d + extra), dtype=np.float32)
    if extra:
        q[:, d] = 1.0
    for lo in range(0, n, _CHUNK):
        c, out = x[lo:lo + _CHUNK], q[lo:lo + _CHUNK, :d]
        if unit:
            norms = np.sqrt(np.einsum("ij,ij->i", c, c, dtype=np.float64))
            inv = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0)
            np.multiply(c, inv[:, None].astype(np.float32), out=out)
        elif shift is not None:
            np.subtract(c, shift, out=out)
        else:
            out[...] = c
    return q


def _centroid_rows(c: np.ndarray, metric: str) -> np.ndarray:
    """Centroids (working form) as rows of the search index."""
    return c if metric == "ip" else transform_rows("l2", c)


# --------------------------------------------------------------------------
# Lloyd iterations
# --------------------------------------------------------------------------


class _Lloyd:
    """k-means state over training points in working form: ``q`` the points as
    queries, ``q[:, :d]`` the points themselves."""

    def __init__(self, q, d, nlist, metric, cap, init, threads, unscale=1.0):
        self.q, self.d, self.nlist, self.metric, self.cap, self.threads = (
            q, d, nlist, metric, cap, threads)
        self.unscale = unscale  # objective of the points as given / as trained
        self.x = q[:, :d]
        self.sq = _row_sq_norms(self.x) if metric != "ip" else None
        self.local = metric != "ip" and cap is None and nlist >= 4 * _NEIGHBOURS
        self.c = np.ascontiguousarray(np.take(q, init, axis=0)[:, :d], dtype=np.float32)
        self.a = np.full(len(q), -1, dtype=np.int64)
        self.sums = np.zeros((nlist, d), dtype=np.float64)
        self.counts = np.zeros(nlist, dtype=np.int64)
        self.steps = 0
        self.searched_rows = 0  # centroids scored, summed over points
        self._near = None  # the index of neighbourhoods, rebuilt in place
        self._sorted = None  # the points in list order

    def close(self):
        if self._near is not None:
            self._near.close()

    def assign(self, final: bool = False) -> float:
        """One assignment step; returns its objective. Full searches come
        first, twice, then every _FULL_EVERY steps and for the final one."""
        old = self.a.copy()
        rows = _centroid_rows(self.c, self.metric)
        if self.local and not final and self.steps >= 2 and self.steps % _FULL_EVERY:
            self._assign_near(rows)
        else:
            self.a, _ = _assign(self.q, rows, self.sq, self.cap, self.threads)
            self.searched_rows += len(self.q) * self.nlist
        self.steps += 1
        self._resum(old)
        return self._objective()

    def _assign_near(self, rows):
        """Each point searches the _NEIGHBOURS lists nearest to its own list's
        centroid: partition j of one index holds those of list j."""
        k = _NEIGHBOURS
        cq = np.ones((self.nlist, self.d + 1), dtype=np.float32)
        cq[:, :self.d] = self.c
        near, _ = _search(rows, cq, k, self.threads)
        if self._near is None:
            self._near = _index_class()(self.d + 1)
            self._sorted = np.empty_like(self.q)
        keys = np.arange(self.nlist, dtype=np.int64)
        self._near.build(np.take(rows, near.ravel(), axis=0), near.ravel(), keys,
                         (keys * k).astype(np.int32), np.full(self.nlist, k, np.int32))
        order = np.argsort(self.a, kind="stable")
        counts = np.bincount(self.a, minlength=self.nlist)
        ends = np.cumsum(counts)
        np.take(self.q, order, axis=0, out=self._sorted)
        new = np.empty_like(self.a)
        for j in np.flatnonzero(counts):
            lo, hi = ends[j] - counts[j], ends[j]
            res = self._near.search_base_partition(int(j), self._sorted[lo:hi], 1)  # small: one thread
            new[order[lo:hi]] = _best(res.ids, res.scores)[0]
        self.a = new
        self.searched_rows += len(self.q) * k

    def _resum(self, old):
        """Brings the per-list sums and counts to the new assignment, moving
        only the points that changed list."""
        if old[0] < 0:  # first assignment
            _segment_sums(self.q, self.d, None, self.a, self.nlist, self.sums)
        else:
            moved = np.flatnonzero(self.a != old)
            _segment_sums(self.q, self.d, moved, old[moved], self.nlist, self.sums, -1.0)
            _segment_sums(self.q, self.d, moved, self.a[moved], self.nlist, self.sums)
        self.counts = np.bincount(self.a, minlength=self.nlist)

    def _objective(self) -> float:
        c = self.c.astype(np.float64)
        cross = float(np.einsum("ij,ij->", c, self.sums))
        n = len(self.a)
        if self.metric != "l2":
            return cross / n * self.unscale
        norms = np.einsum("ij,ij->i", c, c)
        return (max(float(self.sq.sum()) - 2.0 * cross + float(norms @ self.counts), 0.0) / n
                * self.unscale)

    def update(self):
        """New centroids from the sums; empty lists re-seeded (see the module
        notes)."""
        c = self.c.astype(np.float64)
        full = self.counts > 0
        c[full] = self.sums[full] / self.counts[full, None]
        empty = np.flatnonzero(~full)
        if len(empty):
            self._reseed(c, empty)
        if self.metric == "cosine":
            norms = np.sqrt(np.einsum("ij,ij->i", c, c))
            c /= np.where(norms > 0, norms, 1.0)[:, None]
        self.c = c.astype(np.float32)


    def _reseed(self, c: np.ndarray, empty: np.ndarray) -> None:
        """Gives each empty list of ``c`` (float64, updated in place) a
        centroid that divides the largest list at the next assignment."""
        counts = self.counts.copy()
        order = np.argsort(self.a, kind="stable")  # points by list, in point order
        ends = np.cumsum(self.counts)
        used = {}  # list -> its points already taken as seeds
        for j in empty:
            big = int(np.argmax(counts))
            members = order[ends[big] - self.counts[big]:ends[big]]
            if not len(members):  # no list holds two points: nothing to divide
                break
            offsets = self.x[members].astype(np.float64) - c[big]
            far = np.einsum("ij,ij->i", offsets, offsets)
            taken = used.setdefault(big, [])
            far[taken] = -1.0
            at = int(np.argmax(far))  # the farthest, lowest point number among equals
            taken.append(at)
            if self.metric == "l2":
                c[j] = self.x[members[at]]
            else:
                d = offsets[at]
                cc = float(c[big] @ c[big])
                if cc > 0:
                    across = d - (d @ c[big]) / cc * c[big]
                    if np.any(across):
                        d = across
                c[j] = c[big] + 0.5 * d
                c[big] = c[big] - 0.5 * d
            counts[j] = counts[big] // 2
            counts[big] -= counts[j]


# --------------------------------------------------------------------------
# Public functions
# --------------------------------------------------------------------------


def _check_common(nlist, iterations, max_points_per_list, seed, max_list_size, threads):
    nlist = _int_arg(nlist, "nlist", 1, 2**31 - 2)
    iterations = _int_arg(iterations, "iterations", 0)
    max_points_per_list = _int_arg(max_points_per_list, "max_points_per_list", 1)
    seed = _int_arg(seed, "seed", 0)
    if max_list_size is not None:
        max_list_size = _int_arg(max_list_size, "max_list_size", 1)
    threads = _int_arg(threads, "threads", 1, 1024)
    return nlist, iterations, max_points_per_list, seed, max_list_size, threads


def _train(x, nlist, metric, iterations, max_points_per_list, seed, cap, cap_rows, threads,
           bar):
    """Trains on a sample of x; returns (centroids in x's space, objective
    per iteration, sample rows or None for all, the trainer). ``cap`` is
    the list cap over ``cap_rows`` rows, scaled here to the sample."""
    n, d = x.shape
    if n < nlist:
        raise ValueError(f"nlist ({nlist}) must not exceed the number of vectors ({n})")
    rng = np.random.default_rng(seed)
    m = min(n, nlist * max_points_per_list)
    sample = None if m == n else np.sort(rng.choice(n, m, replace=False))
    xs = x if sample is None else np.take(x, sample, axis=0)
    e = _exponent(xs)
    xs = _scaled(xs, e)
    shift = None
    if metric == "l2":  # centred: rounding stays small against the distances
        shift = np.einsum("ij->j", xs, dtype=np.float64).astype(np.float32) / np.float32(m)
    train_cap = None if cap is None else max(-(-cap * m // cap_rows), -(-m // nlist))
    euclid = metric != "ip"
    lloyd = _Lloyd(_query_form(xs, metric == "cosine", euclid, shift), d, nlist, metric, train_cap,
                   rng.choice(m, nlist, replace=False), threads,
                   1.0 if metric == "cosine" else 4.0 ** e)
    objective = []
    try:
        for _ in range(iterations):
            objective.append(lloyd.assign())
            lloyd.update()
            bar.update()
            bar.set_postfix_str(f"objective {objective[-1]:.6g}", refresh=False)
    finally:
        lloyd.close()
    c = lloyd.c if shift is None else lloyd.c + shift
    c = np.ldexp(c, e) if e and metric != "cosine" else c  # cosine centroids are unit
    return np.ascontiguousarray(c, dtype=np.float32), objective, sample, lloyd


def _final_assignment(x, centroids, metric, cap, threads):
    """Every row of x to its centroid (capped when cap is given) by the
    scores the IVF search probes with, and the mean objective."""
    e = _exponent(x, centroids)
    x, centroids = _scaled(x, e), _scaled(centroids, e)
    unscale = 1.0 if metric == "cosine" else 4.0 ** e
    sq = None
    if metric == "l2":
        q, sq = _query_form(x, False, True), _row_sq_norms(x)
    else:
        q = _query_form(x, metric == "cosine", False)
    a, s = _assign(q, transform_rows(metric, centroids), sq, cap, threads)
    s = s.astype(np.float64)
    if not len(x):
        return a, 0.0
    if metric == "l2":
        return a, float(np.maximum(sq - 2.0 * s, 0.0).mean()) * unscale
    return a, float(s.mean()) * unscale


def kmeans(vectors, nlist: int, *, metric: str = "ip", iterations: int = 20,
           max_points_per_list: int = 256, seed: int = 0, max_list_size: Optional[int] = None,
           progress: Optional[bool] = None, threads: int = 1) -> KMeansResult:
    """Clusters ``vectors`` (n, dim) into ``nlist`` lists under ``metric``
    ("ip", "l2" or "cosine"; see :mod:`zv_runtime.metrics`).

    Trains on a sample of at most ``nlist * max_points_per_list`` vectors
    drawn with ``seed`` (all of them when there are no more), starting from
    ``nlist`` of them, for ``iterations`` rounds of assignment and update;
    then assigns every vector to the final centroids. ``max_list_size`` caps
    every list (see the module notes for the rule; it must allow n vectors),
    scaled to the sample while training. ``threads`` splits each search over
    host threads; results do not depend on it. ``progress``: a tqdm bar,
    shown when the work takes more than about a second (None), always
    (True) or never (False). The same arguments give the same bits.

    Any finite vectors train, however large or small (see the module notes
    on scale). Raises ValueError for an unknown metric, vectors holding NaN
    or infinity, nlist above n, or a cap too small for n.
    """
    metric = check_metric(metric)
    nlist, iterations, max_points_per_list, seed, cap, threads = _check_common(
        nlist, iterations, max_points_per_list, seed, max_list_size, threads)
    x = _points(vectors)
    if cap is not None and cap * nlist < len(x):
        raise ValueError(f"max_list_size ({cap}) times nlist ({nlist}) must be at least "
                         f"the number of vectors ({len(x)})")
    bar = _bar(progress, iterations + 1, "k-means")
    try:
        centroids, objective, sample, lloyd = _train(
            x, nlist, metric, iterations, max_points_per_list, seed, cap, len(x), threads, bar)
        if sample is None:  # the training points are every vector
            objective.append(lloyd.assign(final=True))
            assignment = lloyd.a
        else:
            assignment, obj = _final_assignment(x, centroids, metric, cap, threads)
            objective.append(obj)
        bar.update()
    finally:
        bar.close()
    sizes = np.bincount(assignment, minlength=nlist).astype(np.int64)
    return KMeansResult(centroids, assignment.astype(np.int64), np.array(objective), sizes)


def ivf_entry(vectors, ids, centroids, *, metric: str, max_list_size: Optional[int] = None,
              threads: int = 1) -> IvfEntry:
    """The IVF arrays for ``Index.set_ivf`` from rows and trained centroids.

    ``vectors`` (n, dim) and ``ids`` are the rows to list, in the user's
    space; ``centroids`` (nlist, dim) come from :func:`kmeans` under the same
    ``metric``. Each row goes to its nearest centroid under the metric (the
    list the IVF search will probe first for a query equal to it), capped at
    ``max_list_size`` per list by the module's rule. Returns the centroids in
    the index's stored form, the concatenated lists (ids in row order within
    a list), the nlist + 1 offsets, the list sizes and the mean objective.
    """
    from . import ivf_lists

    metric = check_metric(metric)
    x = _points(vectors)
    c = _points(centroids, "centroids")
    ids = np.asarray(ids, dtype=np.int64)
    if ids.shape != (len(x),):
        raise ValueError(f"ids must have shape ({len(x)},), got {ids.shape}")
    if c.shape[1] != x.shape[1] or len(c) == 0:
        raise ValueError(f"centroids must have shape (nlist >= 1, {x.shape[1]}), got {c.shape}")
    cap = None if max_list_size is None else _int_arg(max_list_size, "max_list_size", 1)
    if cap is not None and cap * len(c) < len(x):
        raise ValueError(f"max_list_size ({cap}) times nlist ({len(c)}) must be at least "
                         f"the number of rows ({len(x)})")
    threads = _int_arg(threads, "threads", 1, 1024)
    a, obj = _final_assignment(x, c, metric, cap, threads)
    list_ids, offsets = ivf_lists(ids, a, len(c))
    sizes = np.diff(offsets).astype(np.int64)
    return IvfEntry(transform_rows(metric, c), list_ids, offsets, sizes, obj)


def train_ivf(index, key: int, nlist: int, *, metric: str, nprobe: int = 8,
              iterations: int = 20, max_points_per_list: int = 256, seed: int = 0,
              max_list_size: Optional[int] = None, progress: Optional[bool] = None,
              threads: int = 1) -> IvfTraining:
    """Trains and registers an IVF index on ``index`` under ``key``.

    ``index`` holds its rows in ``metric``'s stored form
    (:func:`zv_runtime.metrics.transform_rows`). Centroids are trained as
    :func:`kmeans` trains them, on a sample of at most ``nlist *
    max_points_per_list`` of the visible rows; then every base row (what the
    IVF search reads) is put in its list by :func:`ivf_entry`, capped at
    ``max_list_size`` rows per list, and ``index.set_ivf(key, ...,
    nprobe)`` registers the entry. Returns what was done: the centroids in
    the user's space, the list sizes, the objective per iteration (the last
    over the listed base rows), the sample size and the rows listed.
    """
    metric = check_metric(metric)
    nlist, iterations, max_points_per_list, seed, cap, threads = _check_common(
        nlist, iterations, max_points_per_list, seed, max_list_size, threads)
    nprobe = _int_arg(nprobe, "nprobe", -(2**31), 2**31 - 1)
    visible, _ = index.export_visible()
    base, base_ids = index.export_base()
    if metric == "l2" and index.dim < 1:
        raise ValueError("an index of metric 'l2' stores dim + 1 >= 1 values per row")
    visible, base = user_rows(metric, visible), user_rows(metric, base)
    if cap is not None and cap * nlist < len(base):
        raise ValueError(f"max_list_size ({cap}) times nlist ({nlist}) must be at least "
                         f"the number of base rows ({len(base)})")
    bar = _bar(progress, iterations + 1, "IVF training")
    try:
        x = _points(visible, "visible rows")
        centroids, objective, sample, _ = _train(x, nlist, metric, iterations, max_points_per_list,
                                                 seed, cap, max(len(base), 1), threads, bar)
        entry = ivf_entry(base, base_ids, centroids, metric=metric, max_list_size=cap,
                          threads=threads)
        objective.append(entry.objective)
        bar.update()
    finally:
        bar.close()
    index.set_ivf(key, entry.centroids, entry.list_ids, entry.list_offsets, nprobe)
    return IvfTraining(key, nlist, nprobe, metric, len(x) if sample is None else len(sample),
                       len(base_ids), centroids, entry.list_sizes, np.array(objective))
