"""What searches and stats return."""

from __future__ import annotations

from typing import List, NamedTuple, Union

import numpy as np

#: Id of an unreached result slot.
EMPTY_ID = -1
#: Score of an unreached result slot: the float32 nearest to -1e30.
EMPTY_SCORE = float(np.float32(-1e30))


class SearchResult(NamedTuple):
    """Top-k hits, best first: ``ids`` (int64) and ``scores`` (float32).

    The last axis holds k slots: (k,) for one query, (nq, k) for a batch of
    nq queries. Unreached slots hold EMPTY_ID and EMPTY_SCORE
    and follow every hit; :meth:`hits` drops them.
    """

    ids: np.ndarray
    scores: np.ndarray

    def hits(self) -> Union["SearchResult", List["SearchResult"]]:
        """The hits without the unreached slots: for one query a SearchResult
        of the filled prefix, for a batch a list with one such result per
        query. A hit always scores above EMPTY_SCORE, so the empty slots are
        exactly those holding EMPTY_SCORE."""
        if self.ids.ndim == 2:
            return [SearchResult(i, s).hits() for i, s in zip(self.ids, self.scores)]
        n = int(np.count_nonzero(self.scores > np.float32(EMPTY_SCORE)))
        return SearchResult(self.ids[:n], self.scores[:n])


SearchResult.ids.__doc__ = "Ids of the hits, int64; EMPTY_ID in unreached slots."
SearchResult.scores.__doc__ = "Scores of the hits, float32, non-increasing; EMPTY_SCORE in unreached slots."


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
