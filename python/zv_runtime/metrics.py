"""Squared L2 and cosine searches, exact, through the inner-product library.

The library only ranks by inner product. Two transforms make the other
metrics exact rankings of the same kind:

``"l2"``
    Each stored row x gets one more column, -|x|^2 / 2, and each query q one
    more component, 1. The library's score is then q.x - |x|^2 / 2, and
    |q - x|^2 = |q|^2 - 2 * score: the highest score is the nearest row.
``"cosine"``
    Rows and queries are scaled to unit length (a zero vector stays zero), so
    the score is the cosine similarity. Rows are stored normalised; their
    original lengths are not kept.
``"ip"``
    Nothing changes.

Names: :func:`check_metric` also takes the common spellings of each metric,
in any case ("dot" and "inner_product" for "ip"; "euclidean" and
"sqeuclidean" for "l2", whose scores are squared distances either way;
"cos" and "angular" for "cosine", whose scores are similarities); the name
stored and reported is always the canonical one.

Range: under ``"l2"`` a row's Euclidean norm may not exceed
:data:`L2_MAX_NORM`, and :func:`check_stored` refuses rows that break that
or hold NaN or infinity, before any write.

:func:`metric_scores` turns the library's scores back into the metric's own
terms: squared L2 distances, ascending, for ``"l2"``; cosine similarities,
descending, for ``"cosine"``. Unreached slots keep EMPTY_ID and EMPTY_SCORE,
so "score above EMPTY_SCORE" still tells hits from empty slots.

How accurate an L2 distance is. The score carries float32 rounding relative
to |q|.|x| + |x|^2 / 2, not to the distance, so ``|q|^2 - 2 * score`` loses
digits when neighbours are close compared with their length (a row's
distance to itself comes out as a small number, not 0). Given the hits'
stored vectors, :func:`metric_scores` instead recomputes each distance in
float64 from the vectors, rounded once to float32: the float32 nearest to the
true squared distance, 0 for identical vectors, as NumPy or scikit-learn
working in float64 would give. Ranking still comes from the library's
scores, so two rows whose distances differ by less than that rounding may
come out in either order (they are re-sorted by the exact distances among the
hits, never swapped with a row outside them).
"""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

__all__ = [
    "L2_MAX_NORM",
    "METRICS",
    "METRIC_ALIASES",
    "check_metric",
    "check_stored",
    "higher_is_better",
    "metric_scores",
    "score_kind",
    "stored_dim",
    "transform_queries",
    "transform_rows",
    "user_rows",
]

#: The metrics an index can rank by.
METRICS = ("ip", "l2", "cosine")

#: Under "l2", the largest Euclidean norm of a row, query or centroid: the
#: stored score q.x - |x|**2 / 2 of any two such vectors stays finite and far
#: above the empty slot's -1e30, so every row ranks by its distance.
L2_MAX_NORM = 1e14

#: Other names each metric is known by (compared in lower case, with "-"
#: and " " read as "_").
METRIC_ALIASES = {
    "ip": ("dot", "inner_product"),
    "l2": ("euclidean", "sqeuclidean"),
    "cosine": ("cos", "angular"),
}

_KIND = {"ip": "inner product", "l2": "squared L2 distance", "cosine": "cosine similarity"}
_CANONICAL = {name: m for m in METRICS for name in (m,) + METRIC_ALIASES[m]}
_NAMES = "; ".join(f"{m!r} (also {', '.join(map(repr, METRIC_ALIASES[m]))})" for m in METRICS)


def check_metric(metric) -> str:
    """The canonical name (one of :data:`METRICS`) of ``metric``, given as
    that name or one in :data:`METRIC_ALIASES`, in any case; else
    ValueError listing them."""
    if metric in METRICS:
        return metric
    canonical = (_CANONICAL.get(metric.lower().replace("-", "_").replace(" ", "_"))
                 if isinstance(metric, str) else None)
    if canonical is None:
        raise ValueError(f"metric must be one of {_NAMES}, got {metric!r}")
    return canonical


def score_kind(metric: str) -> str:
    """What a score means under ``metric``: "inner product", "squared L2
    distance" or "cosine similarity"."""
    return _KIND[check_metric(metric)]


def higher_is_better(metric: str) -> bool:
    """True when results come best first by descending score (``"ip"``,
    ``"cosine"``), False when by ascending distance (``"l2"``)."""
    return check_metric(metric) != "l2"


def stored_dim(metric: str, dim: int) -> int:
    """Width of a stored row for user vectors of ``dim`` values."""
    return dim + 1 if check_metric(metric) == "l2" else dim


def _matrix(a, name: str) -> np.ndarray:
    arr = np.asarray(a, dtype=np.float32)
    if arr.ndim not in (1, 2):
        raise ValueError(f"{name} must be 1- or 2-dimensional, got shape {arr.shape}")
    return arr


def _unit(arr: np.ndarray) -> np.ndarray:
    # A row holding infinity comes out NaN, quietly: check_stored names it.
    with np.errstate(invalid="ignore", over="ignore"):
        norms = np.sqrt(np.einsum("...j,...j->...", arr, arr, dtype=np.float64))
        inv = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0).astype(np.float32)
        return np.ascontiguousarray(arr * inv[..., None], dtype=np.float32)


def _half_sq_norms(arr: np.ndarray) -> np.ndarray:
    # float64 and rounded once, so the extra column is as exact as float32 allows
    return 0.5 * np.einsum("...j,...j->...", arr, arr, dtype=np.float64)


def transform_rows(metric: str, vectors) -> np.ndarray:
    """Rows as the library stores them under ``metric``: float32, C order,
    shape (..., stored_dim)."""
    v = _matrix(vectors, "vectors")
    metric = check_metric(metric)
    if metric == "l2":
        out = np.empty(v.shape[:-1] + (v.shape[-1] + 1,), dtype=np.float32)
        out[..., :-1] = v
        with np.errstate(over="ignore"):  # beyond float32: -inf, which check_stored names
            out[..., -1] = -_half_sq_norms(v)
        return out
    if metric == "cosine":
        return _unit(v)
    return np.ascontiguousarray(v)


# Values per step of a check over rows: its temporaries stay small.
_CHECK_VALUES = 1 << 20
# The stored L2 column of a row at L2_MAX_NORM, rounded to float32.
_L2_COLUMN_FLOOR = np.float32(-0.5 * L2_MAX_NORM ** 2)


def _finite_rows(rows: np.ndarray, name: str) -> None:
    """ValueError naming ``name`` when ``rows`` hold NaN or infinity."""
    from .checks import _finite

    step = max(1, _CHECK_VALUES // max(rows.shape[1], 1))
    for lo in range(0, len(rows), step):
        chunk = rows[lo:lo + step]
        # A sum is one pass with no temporaries; NaN and infinity carry
        # through it, and only a sum that is not finite is looked at closely
        # (finite values may overflow it).
        with np.errstate(over="ignore", invalid="ignore"):
            total = chunk.sum()
        if not np.isfinite(total):
            _finite(chunk, name)


def check_stored(metric: str, stored: np.ndarray, name: str, first_row: int = 0) -> np.ndarray:
    """``stored``, rows (n, stored_dim) as :func:`transform_rows` gives them,
    unchanged; ValueError naming ``name`` when a row holds NaN or infinity
    (no search could rank it) or, under ``"l2"``, when a row's Euclidean
    norm exceeds :data:`L2_MAX_NORM` (its score q.x - |x|**2 / 2 would fall
    to the empty slot's or overflow float32, so it would not rank by its
    distance). Under ``"cosine"`` a row with infinity is NaN once stored.
    Rows are named by their number plus ``first_row``."""
    if check_metric(metric) != "l2":
        _finite_rows(stored, name)
    elif len(stored):
        # -|x|**2 / 2 of a row holding NaN or infinity is NaN or -inf: only
        # the column needs reading unless it shows a row to refuse.
        column = stored[:, -1]
        if not column.min() >= _L2_COLUMN_FLOOR:
            _finite_rows(stored[:, :-1], name)
            row = int(np.argmin(column))
            norm = float(np.linalg.norm(stored[row, :-1].astype(np.float64)))
            raise ValueError(
                f"{name}: row {first_row + row} has Euclidean norm {norm:.3g}, above "
                f"{L2_MAX_NORM:g}, the largest a metric 'l2' index takes (its squared "
                "distance would not rank in float32); scale the data down")
    return stored


def transform_queries(metric: str, queries) -> np.ndarray:
    """Queries as the library must see them under ``metric``."""
    q = _matrix(queries, "queries")
    metric = check_metric(metric)
    if metric == "l2":
        out = np.ones(q.shape[:-1] + (q.shape[-1] + 1,), dtype=np.float32)
        out[..., :-1] = q
        return out
    if metric == "cosine":
        return _unit(q)
    return np.ascontiguousarray(q)


def user_rows(metric: str, stored) -> np.ndarray:
    """The user's vectors back from stored rows: without the extra column for
    ``"l2"``; for ``"cosine"`` the normalised rows as stored."""
    s = _matrix(stored, "stored")
    return s[..., :-1] if check_metric(metric) == "l2" else s


def metric_scores(metric: str, ids, scores, queries,
                  vectors: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """The library's ``(ids, scores)`` in the metric's own terms.

    ``ids`` and ``scores`` have shape (m,) for one query or (nq, m) for a
    batch; ``queries`` are the user's queries (not transformed), (dim,) or
    (nq, dim). For ``"l2"`` the scores become squared distances, ascending;
    ``vectors``, the user's vectors of the hits, shape (..., m, dim), makes
    them exact (see the module notes) and re-sorts the hits by them, ties in
    slot order. For ``"cosine"`` the scores are the similarities, clamped to
    [-1, 1] (unit vectors in float32 can score a hair above 1). Unreached
    slots keep EMPTY_ID and EMPTY_SCORE. Returns new arrays.
    """
    from . import EMPTY_SCORE

    ids = np.array(ids, dtype=np.int64)
    scores = np.array(scores, dtype=np.float32)
    if ids.shape != scores.shape:
        raise ValueError(f"ids and scores must have one shape, got {ids.shape} and {scores.shape}")
    hit = scores > np.float32(EMPTY_SCORE)
    metric = check_metric(metric)
    if metric == "ip":
        return ids, scores
    if metric == "cosine":
        scores[hit] = np.clip(scores[hit], -1.0, 1.0)
        return ids, scores
    q = _matrix(queries, "queries").astype(np.float64)
    if q.shape[:-1] != scores.shape[:-1]:
        raise ValueError(f"queries of shape {q.shape} do not match scores of shape {scores.shape}")
    if vectors is None:
        qq = np.einsum("...j,...j->...", q, q)[..., None]
        dist = np.maximum(qq - 2.0 * scores.astype(np.float64), 0.0)
    else:
        v = np.asarray(vectors, dtype=np.float32)
        if v.shape[:-1] != scores.shape or v.shape[-1] != q.shape[-1]:
            raise ValueError(f"vectors must have shape {scores.shape + (q.shape[-1],)}, "
                             f"got {v.shape}")
        diff = v.astype(np.float64) - q[..., None, :]
        dist = np.einsum("...j,...j->...", diff, diff)
        # hits first (ascending, stable), empty slots after them as before
        key = np.where(hit, dist, np.inf)
        order = np.argsort(key, axis=-1, kind="stable")
        ids = np.take_along_axis(ids, order, axis=-1)
        dist = np.take_along_axis(dist, order, axis=-1)
        hit = np.take_along_axis(hit, order, axis=-1)
    scores[...] = np.where(hit, dist.astype(np.float32), np.float32(EMPTY_SCORE))
    return ids, scores
