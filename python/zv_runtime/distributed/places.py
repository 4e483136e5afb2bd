"""Places: where a hit stands in the order one index offers rows. Each
shard's hits carry their places, and the client merges the shards' hits on
(score, place), so ties fall as they would in one index."""

from __future__ import annotations

import numpy as np

from ..results import EMPTY_ID, EMPTY_SCORE

_EMPTY_SCORE32 = np.float32(EMPTY_SCORE)
# Walk places: delta rows by (write number << 32 | position in the call),
# base rows after every delta row, by the first global row of their shard.
_BASE_PLACE = 1 << 62


def _member(sorted_values: np.ndarray, values: np.ndarray):
    """(is each of ``values`` in ``sorted_values``, where it is or would go)."""
    at = np.searchsorted(sorted_values, values)
    if not len(sorted_values):
        return np.zeros(values.shape, bool), at
    return sorted_values[np.minimum(at, len(sorted_values) - 1)] == values, at


class _Places:
    """id -> place of the delta rows a shard holds, as sorted runs merged like
    a binary counter: at most log2(n) runs, so adding n ids costs about
    n log n whatever the number already held, and a lookup searches each
    run once."""

    def __init__(self):
        self.runs = []  # (sorted ids, their places), lengths decreasing

    def lookup(self, ids: np.ndarray):
        """(is each id held, its place where it is)."""
        found = np.zeros(ids.shape, bool)
        place = np.zeros(ids.shape, np.int64)
        for run_ids, run_places in self.runs:
            hit, at = _member(run_ids, ids)
            place[hit] = run_places[at[hit]]
            found |= hit
        return found, place

    def add(self, ids: np.ndarray, places: np.ndarray) -> None:
        """Adds ids not held yet (unique)."""
        if not len(ids):
            return
        order = np.argsort(ids)
        self.runs.append((ids[order], places[order]))
        while len(self.runs) > 1 and len(self.runs[-2][0]) <= len(self.runs[-1][0]):
            (a, pa), (b, pb) = self.runs.pop(), self.runs.pop()
            merged, mp = np.concatenate([a, b]), np.concatenate([pa, pb])
            order = np.argsort(merged, kind="stable")
            self.runs.append((merged[order], mp[order]))


def _rank_within(qi: np.ndarray, hid: np.ndarray, si: np.ndarray) -> np.ndarray:
    """For hits (query qi, id hid, slot si): how many hits of the same id
    come earlier in the same query."""
    if not len(qi):
        return np.zeros(0, np.int64)
    g = np.lexsort((si, hid, qi))
    gq, gid = qi[g], hid[g]
    new_group = np.ones(len(g), bool)
    new_group[1:] = (gq[1:] != gq[:-1]) | (gid[1:] != gid[:-1])
    starts = np.flatnonzero(new_group)
    rank = np.empty(len(g), np.int64)
    rank[g] = np.arange(len(g)) - np.repeat(starts, np.diff(np.append(starts, len(g))))
    return rank


def _merge(parts, nq, m):
    """Top m of the shards' hits, in shard order, ties by place (or by shard
    order when a search carries no places)."""
    ids = np.full((nq, m), EMPTY_ID, np.int64)
    scores = np.full((nq, m), _EMPTY_SCORE32, np.float32)
    if not parts:
        return ids, scores
    all_ids = np.concatenate([p[0] for p in parts], axis=1)
    all_scores = np.concatenate([p[1] for p in parts], axis=1)
    rank = -all_scores.astype(np.float64)
    rank[all_scores == _EMPTY_SCORE32] = np.inf
    if parts[0][2] is None:
        order = np.argsort(rank, axis=1, kind="stable")
    else:
        places = np.concatenate([p[2] for p in parts], axis=1)
        order = np.lexsort((places, rank), axis=1)
    take = order[:, :m]
    got_ids = np.take_along_axis(all_ids, take, axis=1)
    got_scores = np.take_along_axis(all_scores, take, axis=1)
    hit = got_scores != _EMPTY_SCORE32
    w = take.shape[1]
    ids[:, :w] = np.where(hit, got_ids, EMPTY_ID)
    scores[:, :w] = np.where(hit, got_scores, _EMPTY_SCORE32)
    return ids, scores
