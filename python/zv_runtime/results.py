"""What searches and stats return."""

from __future__ import annotations

import dis
import sys
from typing import List, NamedTuple, Union

import numpy as np

#: Id of an unreached result slot.
EMPTY_ID = -1
#: Score of an unreached result slot: the float32 nearest to -1e30.
EMPTY_SCORE = float(np.float32(-1e30))


class _Hits(NamedTuple):
    ids: np.ndarray
    scores: np.ndarray


# What callers name the two values when they unpack a result: FAISS's
# searches return (distances, ids), so `D, I = index.search(...)` reads ids
# as distances and scores as ids, and nothing downstream need fail. Names
# are compared in lower case, by their last "_"-separated word, without
# trailing digits or underscores.
_ID_NAMES = frozenset({"i", "id", "ids", "idx", "idxs", "index", "indices", "indexes", "label",
                       "labels", "nn", "knn", "neighbors", "neighbours", "nbrs", "keys"})
_SCORE_NAMES = frozenset({"d", "dis", "dist", "dists", "distance", "distances", "score", "scores",
                          "sim", "sims", "similarity", "similarities"})
_STORES = frozenset({"STORE_FAST", "STORE_NAME", "STORE_GLOBAL", "STORE_DEREF", "STORE_ATTR",
                     "STORE_SUBSCR", "STORE_FAST_STORE_FAST"})
_swapped_at: dict = {}  # (code, offset) -> whether the unpacking there names (scores, ids)


def _word(name) -> str:
    return name.strip("_").lower().rsplit("_", 1)[-1].rstrip("0123456789") if name else ""


def _names_swapped(code, offset: int) -> bool:
    """Whether the two-target unpacking at ``offset`` of ``code`` stores into
    names that read (scores, ids)."""
    key = (code, offset)
    swapped = _swapped_at.get(key)
    if swapped is None:
        names, after = [], False
        for ins in dis.get_instructions(code):
            if not after:
                after = ins.offset == offset and ins.opname == "UNPACK_SEQUENCE" and ins.arg == 2
                if ins.offset >= offset and not after:
                    break
            elif ins.opname in _STORES:
                names += list(ins.argval) if isinstance(ins.argval, tuple) else [
                    ins.argval if ins.opname != "STORE_SUBSCR" else None]
                if len(names) >= 2:
                    break
            elif not ins.opname.startswith("LOAD_"):
                break
        first, second = (_word(n) for n in (names + [None, None])[:2])
        swapped = ((first in _SCORE_NAMES or second in _ID_NAMES)
                   and not (first in _ID_NAMES or second in _SCORE_NAMES))
        if len(_swapped_at) > 4096:
            _swapped_at.clear()
        _swapped_at[key] = swapped
    return swapped


class SearchResult(_Hits):
    """Top-k hits, best first: ``ids`` (int64) and ``scores`` (float32), and
    ``metric``, what the scores are: "ip" (inner products, descending), "l2"
    (squared Euclidean distances, ascending) or "cosine" (cosine
    similarities, descending).

    The last axis holds k slots: (k,) for one query, (nq, k) for a batch of
    nq queries. Unreached slots hold EMPTY_ID and EMPTY_SCORE
    and follow every hit; :meth:`hits` drops them.

    **Ids first, then scores**: ``ids, scores = index.search(q, k)``. This
    is the reverse of FAISS, whose searches return ``(distances, ids)``.
    Unpacked into names that read the FAISS way round (``D, I = ...``,
    ``dist, idx = ...``, ``_, I = ...``), a result raises ValueError
    instead of handing over its ids as distances; ``.ids`` and ``.scores``
    always work.
    """

    metric = "ip"

    def __iter__(self):
        caller = sys._getframe(1)
        swapped = _swapped_at.get((caller.f_code, caller.f_lasti))  # the common case, inline
        if swapped is None:
            swapped = _names_swapped(caller.f_code, caller.f_lasti)
        if swapped:
            raise ValueError(
                "zv_runtime searches return (ids, scores), not FAISS's (distances, ids): "
                "unpack as `ids, scores = index.search(...)`, or read result.ids and "
                "result.scores")
        return tuple.__iter__(self)

    def __new__(cls, ids, scores, metric: str = "ip"):
        self = super().__new__(cls, ids, scores)
        if metric != "ip":
            self.metric = metric
        return self

    def __getnewargs__(self):
        return (self.ids, self.scores, self.metric)

    def hits(self) -> Union["SearchResult", List["SearchResult"]]:
        """The hits without the unreached slots: for one query a SearchResult
        of the filled prefix, for a batch a list with one such result per
        query. A hit always scores above EMPTY_SCORE (a distance is never
        negative), so the empty slots are exactly those holding
        EMPTY_SCORE."""
        if self.ids.ndim == 2:
            return [SearchResult(i, s, self.metric).hits() for i, s in zip(self.ids, self.scores)]
        n = int(np.count_nonzero(self.scores > np.float32(EMPTY_SCORE)))
        return SearchResult(self.ids[:n], self.scores[:n], self.metric)


SearchResult.ids.__doc__ = "Ids of the hits, int64; EMPTY_ID in unreached slots."
SearchResult.scores.__doc__ = ("Scores of the hits, float32, best first (ascending distances under "
                               "\"l2\", else descending); EMPTY_SCORE in unreached slots.")


class IndexStats(NamedTuple):
    """What :meth:`Index.stats` reports."""

    base_count: int
    dim: int
    tag: int
    partition_count: int


IndexStats.base_count.__doc__ = "Rows in the base as built (deleted and shadowed ones included)."
IndexStats.dim.__doc__ = "Vector dimension."
IndexStats.tag.__doc__ = "The host's opaque value given at creation."
IndexStats.partition_count.__doc__ = "Partitions of the base."
