"""The compacted state of an index: what ``compact()`` builds and ``save()``
writes, for :class:`~zv_runtime.Index` and the sharded index alike.

Its base is the visible rows in walk order (visible delta rows first, then
visible base rows), each partition keeping its rows that are still visible.
Rows that join the base from the delta join every IVF entry too: each goes
to the list whose centroid scores best against it, as the IVF search probes
(and as training lists rows): the scores of the library's batched search,
ties to the lowest list. An upserted id whose old base row was listed moves
with its vector: it leaves every list and joins the one its visible vector
belongs to. Within a list the joined rows come first, in walk order, then
the ids listed before, in their order. A row no centroid can score (NaN) is
left out of every list, as no probe could reach it.
"""

from __future__ import annotations

from typing import Callable, List, Optional, Tuple

import numpy as np

from .checks import _ID_LIMIT

__all__ = ["compacted", "relist"]

IvfArrays = Tuple[int, np.ndarray, np.ndarray, np.ndarray, int]


def _as_queries(metric: str, stored: np.ndarray) -> np.ndarray:
    """Stored rows as the queries that equal them: under "l2" the extra
    column -|x|**2 / 2 becomes the query's 1."""
    if metric != "l2":
        return stored
    q = stored.copy()
    q[:, -1] = 1.0
    return q


def _best_lists(centroids: np.ndarray, queries: np.ndarray) -> np.ndarray:
    """The best-scoring centroid of every query, ties to the lowest; -1 for
    a query no centroid scores."""
    from .index import Index

    with Index(centroids.shape[1]) as probe:
        probe._build(centroids, None, None, None, None)  # as stored: the library's own scores
        return probe.search_base(queries, 1).ids[:, 0].copy()


def relist(entry: IvfArrays, metric: str, joined: np.ndarray, joined_ids: np.ndarray) -> IvfArrays:
    """``entry`` (key, stored centroids, list ids, offsets, nprobe) with the
    rows ``joined`` (stored form) of ids ``joined_ids`` moved into their
    lists (see the module notes)."""
    key, centroids, list_ids, offsets, nprobe = entry
    nlist = len(centroids)
    if nlist == 0 or not len(joined_ids):
        return entry
    lists = _best_lists(centroids, _as_queries(metric, joined))
    placed = lists >= 0
    old = np.repeat(np.arange(nlist, dtype=np.int64), np.diff(offsets.astype(np.int64)))
    kept = ~np.isin(list_ids, joined_ids)
    owner = np.concatenate([lists[placed], old[kept]])
    ids = np.concatenate([joined_ids[placed], list_ids[kept]])
    order = np.argsort(owner, kind="stable")  # joined rows first in each list
    new_offsets = np.zeros(nlist + 1, np.int32)
    np.cumsum(np.bincount(owner, minlength=nlist), out=new_offsets[1:])
    return key, centroids, ids[order], new_offsets, nprobe


def compacted(*, dim: int, tag: int, sealed: bool, metric: str, prescore: bool,
              vectors: np.ndarray, ids: np.ndarray, delta: int, base_ids: Optional[np.ndarray],
              parts: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]],
              rowmeta: Callable[[np.ndarray], Tuple[np.ndarray, np.ndarray]],
              ivf: List[IvfArrays], empty_columns: int) -> dict:
    """The compacted state as arrays, rows in stored form.

    ``vectors`` and ``ids`` are the visible rows in walk order, the first
    ``delta`` of them delta rows; ``base_ids`` the base's ids in row order
    (needed only with partitions); ``parts`` the partition arrays of the
    last build; ``rowmeta(ids)`` reads metadata; ``ivf`` the registered
    entries by key; ``empty_columns`` the columns kept when no visible id
    holds metadata."""
    # Rows a base cannot hold, and every row of an index never built, come
    # back as delta rows.
    back = ~((ids >= 0) & (ids < _ID_LIMIT)) if sealed else np.ones(len(ids), bool)
    joined = np.flatnonzero(~back[:delta])
    keys, offsets, sizes = (parts if parts is not None else
                            (np.empty(0, np.int64), np.empty(0, np.int32), np.empty(0, np.int32)))
    if len(keys):
        # A base row is visible exactly when its id is among the visible base
        # rows' ids.
        visible = np.isin(base_ids, ids[delta:])
        before = np.zeros(len(base_ids) + 1, dtype=np.int64)
        np.cumsum(visible, out=before[1:])
        start = before[offsets]
        sizes = before[offsets.astype(np.int64) + sizes] - start
        offsets = len(joined) + start
    offsets, sizes = offsets.astype(np.int32), sizes.astype(np.int32)
    meta_ids = np.unique(ids)
    primary, columns = rowmeta(meta_ids)
    # An absent value reads as -1 either way; only ids with a value are kept.
    keep = (primary != -1) | (columns != -1).any(axis=1)
    columns = columns[keep]
    if not len(columns):  # no row carries the width: keep what an empty write may set
        columns = columns[:, :empty_columns]
    return {
        "dim": dim, "tag": tag, "sealed": sealed, "metric": metric, "prescore": prescore,
        "vectors": vectors[~back], "ids": ids[~back],
        "delta_vectors": vectors[back], "delta_ids": ids[back],
        "partition_keys": keys, "partition_offsets": offsets, "partition_sizes": sizes,
        "meta_ids": meta_ids[keep], "meta_primary": primary[keep], "meta_columns": columns,
        "ivf": [relist(e, metric, vectors[joined], ids[joined]) for e in ivf],
    }
