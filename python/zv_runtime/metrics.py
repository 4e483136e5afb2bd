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
    "check_metric",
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

_KIND = {"ip": "inner product", "l2": "squared L2 distance", "cosine": "cosine similarity"}


def check_metric(metric) -> str:
    """``metric`` if it is one of :data:`METRICS`, else ValueError."""
    if not isinstance(metric, str) or metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(map(repr, METRICS))}, got {metric!r}")
    return metric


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
    if check_metric(metric) == "l2":
        out = np.empty(v.shape[:-1] + (v.shape[-1] + 1,), dtype=np.float32)
        out[..., :-1] = v
        out[..., -1] = -_half_sq_norms(v)
        return out
    if metric == "cosine":
        return _unit(v)
    return np.ascontiguousarray(v)


def transform_queries(metric: str, queries) -> np.ndarray:
    """Queries as the library must see them under ``metric``."""
    q = _matrix(queries, "queries")
    if check_metric(metric) == "l2":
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
    if check_metric(metric) == "ip":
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
