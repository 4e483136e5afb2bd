"""What searches and stats return."""

from __future__ import annotations

from typing import List, NamedTuple, Union

import numpy as np

#: Id of an unreached result slot.
EMPTY_ID = -1
#: Score of an unreached result slot: the float32 nearest to -1e30.
EMPTY_SCORE = float(np.float32(-1e30))


class _Hits(NamedTuple):
    ids: np.ndarray
    scores: np.ndarray


class SearchResult(_Hits):
    """Top-k hits, best first: ``ids`` (int64) and ``scores`` (float32), and
    ``metric``, what the scores are: "ip" (inner products, descending), "l2"
    (squared Euclidean distances, ascending) or "cosine" (cosine
    similarities, descending).

    The last axis holds k slots: (k,) for one query, (nq, k) for a batch of
    nq queries. Unreached slots hold EMPTY_ID and EMPTY_SCORE
    and follow every hit; :meth:`hits` drops them.
    """

    metric = "ip"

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
