"""An index spread over the workers of a Dask cluster that answers exactly
what one :class:`zv_runtime.Index` given the same calls answers, ids and
score bits included.

``ShardedIndex(client, dim, shards=None, tag=0, metric="ip")`` keeps one zv
index per shard inside a Dask actor on a worker (one shard per worker by
default). It
has the methods of :class:`~zv_runtime.Index` that a scaled-out host needs:
``build``, ``insert``, ``delete``, ``set_rowmeta``, ``set_ivf``, ``train_ivf``,
``set_ivf_nprobe``, ``has_ivf``, ``clear_ivf``, ``set_prescore`` (and
``prescore``), ``visible_count`` (and ``len()``), ``get``,
``export_visible``, ``memory_usage``, the searches (``search`` over the
current state with its filters, exact or with ``ivf=``/``nprobe=``,
``search_candidates``, ``search_base``, ``search_base_partition``,
``search_base_ivf``; one query or a 2-D batch; ``threads=`` is each
shard's), ``compact``, ``save`` and ``load`` (the file format of
``Index``), ``stats`` and ``close`` (and a ``with`` block), with the same
arguments and return types.

Layout, and why the answers match one index:

- **Metrics.** The client turns rows, centroids and queries into the
  metric's stored form and the scores back, as one index does; the shards
  rank by inner product over the stored rows.
- **Base rows** are cut into contiguous row ranges, one per shard, in shard
  order, cut at partition boundaries where the partitions allow it. A full
  or partition search offers rows in row order, so each shard's top-k, put
  side by side in shard order and stably sorted by score, is the one index's
  top-k. A partition that straddles a cut is searched on both shards.
- **Writes** of an id go to its home shard, picked from the id by a fixed
  hash; that shard holds the id's delta row and its real tombstone. Every
  other shard gets a tombstone for the id: once an id has been written, its
  base rows are never visible again (an insert shadows them, a delete hides
  them, and only an insert undoes a delete), so hiding them everywhere else
  is exact, and stays exact after a rebuild moves the id's base rows.
- **Walk order.** Each home shard remembers, for every delta row it holds,
  the place of its first insertion (write number, position in the call).
  The current-state search merges on (score, place): delta rows by that place,
  then base rows by shard order, which is row order.
- **IVF** entries are registered on every shard, each shard keeping only the
  listed ids whose base row it holds (for an id on several rows, the shard
  of the last one: the row an id lookup finds). Same centroids, same probes;
  each hit carries its place in the offer order (probe rank, position in
  the list), and the merge sorts on (score, place).
- **IVF over the current state** probes, per query, as many lists as one
  index would: every list's count of offered rows depends on the writes and
  the filter but not on the query, so each shard reports its counts once
  (kept until the next write) and the client, ranking the centroids itself,
  finds each query's list count. Each shard then searches exactly those
  lists, asking for at most the rows it holds there, so it never probes
  further on its own. Delta hits place ahead of base hits, by walk place.
- **Metadata** is replicated on every shard: any shard may show a row of an
  id, and the filter reads the id's metadata where the row is.
- **Candidates.** Each shard scores the candidates whose row it shows (its
  delta rows, and base ids whose lookups land on it); a hit is placed at its
  candidate's position, the j-th hit of an id at its j-th occurrence.
- **Compaction and files.** ``compact()``, ``save()`` and
  ``export_visible()`` gather the visible rows on the client in one index's
  walk order (delta rows by place, then base rows by shard), with the
  metadata and IVF entries of shard 0, and compact them as one Index does
  (:mod:`zv_runtime.compaction`); ``compact()`` and ``load()`` then build a
  new ShardedIndex from that state.

Limits:

- A base built from a ``dask.array`` with ``ids`` given as a dask array is
  assumed to hold each id on one shard only. If an id has base rows on two
  shards, ``search_ivf`` and ``search_candidates`` score the last row of
  each such shard instead of the single last row. With NumPy ids (or the
  default ids) this case is handled exactly.
- Every write reaches every shard (the tombstones above), so a write needs
  all shards alive. Metadata costs its size on every worker.
- ``compact()``, ``save()`` and ``export_visible()`` hold every visible row
  on the client at once.
- The write counter must stay below 2**30 writes.

Faults: when a worker holding shards dies, its shards are lost for good (their
data lived only there). A call that needs a lost shard raises
:class:`ShardLostError` naming it; a search with ``allow_partial=True``
answers from the live shards and lists the missing ones in the result's
``missing_shards``. A write that returned has been applied on every shard; a
write that raised may have been applied on the shards that were alive.

Arguments are checked on the client by the package's one checker before any
shard is asked to change, so a refused call leaves every shard as it was.
Unlike :class:`~zv_runtime.Index`, one ``ShardedIndex`` must not be written
while another call runs on it.
"""

from __future__ import annotations

import asyncio
import os
from typing import List, Optional, Sequence

import numpy as np

from . import metrics
from .checks import (_I32, _I32_MAX, _I64, _ID_LIMIT, _array, _count, _filter, _flag, _ids,
                     _int, _ivf, _k, _key, _partitions, _rowmeta, _rows_and_ids)
from .index import Index, ivf_lists
from .results import EMPTY_ID, EMPTY_SCORE, IndexStats, SearchResult

__all__ = ["ShardLostError", "ShardedIndex", "ShardedSearchResult"]

_EMPTY_SCORE32 = np.float32(EMPTY_SCORE)
# Walk places: delta rows by (write number << 32 | position in the call),
# base rows after every delta row, by the first global row of their shard.
_BASE_PLACE = 1 << 62


class ShardLostError(RuntimeError):
    """A call needed shards whose worker is gone. ``shards`` lists them."""

    def __init__(self, shards: Sequence[int], addresses: Sequence[str]):
        self.shards = tuple(shards)
        where = ", ".join(f"{s} (worker {a})" for s, a in zip(shards, addresses))
        super().__init__(f"sharded index: shard(s) lost: {where}")


class ShardedSearchResult(SearchResult):
    """A :class:`~zv_runtime.SearchResult` that also says which shards did not
    answer (only ever non-empty with ``allow_partial=True``)."""

    missing_shards: tuple = ()


# --------------------------------------------------------------------------
# Helpers. Arguments are checked by the package's one checker
# (zv_runtime.checks), on the client, before any shard is asked to change.
# --------------------------------------------------------------------------


def _home(ids: np.ndarray, shards: int) -> np.ndarray:
    """The home shard of each id: a fixed multiplicative hash."""
    h = ids.view(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    return ((h >> np.uint64(33)) % np.uint64(shards)).astype(np.int64)


def _lists(list_ids: np.ndarray, offsets: np.ndarray):
    """The (list, position) of every listed id: the checked offsets cut
    list_ids into consecutive lists, so positions are 0..n-1 in order."""
    lst = np.repeat(np.arange(len(offsets) - 1, dtype=np.int64), np.diff(offsets.astype(np.int64)))
    return lst, np.arange(len(list_ids), dtype=np.int64)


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


# --------------------------------------------------------------------------
# One shard, living in a Dask actor on a worker
# --------------------------------------------------------------------------


class _IvfPart:
    """This shard's part of one IVF entry."""

    def __init__(self, centroids, list_ids, offsets, nprobe):
        self.centroids, self.list_ids, self.offsets = centroids, list_ids, offsets
        self.nprobe = int(nprobe)
        self.nlist = len(centroids)
        self.probe = None  # centroids as a base: its full search gives the probe order


class _Shard:
    def __init__(self, dim, tag, prescore=True):
        self.index = Index(dim, tag=tag, prescore=prescore)
        self.start = 0                          # global row of the first base row
        self.held = np.empty(0, np.int64)       # sorted base ids whose lookups land here
        self.places = _Places()                 # delta rows held here, by id
        self.ivf = {}
        self.offers = {}                        # (key, filter) -> what ivf_offers found

    def close(self):
        self.index.close()
        for part in self.ivf.values():
            if part.probe is not None:
                part.probe.close()

    # -- writes --------------------------------------------------------------

    def build(self, vectors, ids, keys, offsets, sizes, start, shadowed):
        vectors = np.ascontiguousarray(vectors, dtype=np.float32)
        ids = np.ascontiguousarray(ids, dtype=np.int64)
        if len(keys):
            self.index.build(vectors, ids, keys, offsets, sizes)
        else:
            self.index.build(vectors, ids)
        self.start = int(start)
        self.held = np.setdiff1d(np.unique(ids), shadowed, assume_unique=True)
        self.offers = {}
        for key in self.ivf:
            self._register(key)
        return len(ids)

    def write(self, number, vectors, ids, positions, tombstones):
        self.offers = {}
        if len(tombstones):
            self.index.delete(tombstones)
        if len(ids):
            # A new delta row takes its place at the id's first occurrence.
            uniq, first = np.unique(ids, return_index=True)
            new = ~self.places.lookup(uniq)[0]
            self.places.add(uniq[new], (np.int64(number) << np.int64(32)) | positions[first[new]])
            self.index.insert(vectors, ids)

    def delete(self, ids):
        self.offers = {}
        self.index.delete(ids)

    def set_rowmeta(self, ids, primary, columns):
        self.offers = {}
        self.index.set_rowmeta(ids, primary, columns)

    def set_ivf(self, key, centroids, list_ids, offsets, nprobe):
        old = self.ivf.get(key)
        if old is not None and old.probe is not None:
            old.probe.close()
        self.ivf[key] = _IvfPart(centroids, list_ids, offsets, nprobe)
        self.offers = {}
        self._register(key)

    def set_ivf_nprobe(self, key, nprobe):
        self.ivf[key].nprobe = int(nprobe)
        self.index.set_ivf_nprobe(key, nprobe)

    def set_prescore(self, enabled):
        self.index.set_prescore(enabled)

    def clear_ivf(self):
        for part in self.ivf.values():
            if part.probe is not None:
                part.probe.close()
        self.ivf = {}
        self.offers = {}
        self.index.clear_ivf()

    def _register(self, key):
        """Registers the part of entry `key` whose ids this shard holds, in the
        entry's list and position order."""
        p = self.ivf[key]
        lst, pos = _lists(p.list_ids, p.offsets)
        ids = p.list_ids[pos]
        keep = np.isin(ids, self.held)
        lst, pos, ids = lst[keep], pos[keep], ids[keep]
        offsets = np.zeros(p.nlist + 1, np.int32)
        np.cumsum(np.bincount(lst, minlength=p.nlist), out=offsets[1:])
        self.index.set_ivf(key, p.centroids, ids, offsets, p.nprobe)
        # Both fit in int32: list numbers and positions come from int32 counts.
        p.kept_list, p.kept_pos = lst.astype(np.int32), pos.astype(np.int32)
        order = np.argsort(ids, kind="stable")
        p.sorted_ids, p.sorted_at = ids[order], order.astype(np.int32)
        p.repeats = bool(len(ids) and np.any(p.sorted_ids[1:] == p.sorted_ids[:-1]))
        if p.probe is None and p.nlist > 0:
            p.probe = Index(p.centroids.shape[1])
            p.probe.build(p.centroids)

    # -- reads ---------------------------------------------------------------

    def visible_count(self):
        return self.index.visible_count()

    def delta_count(self):
        count = self.index.delta_count
        return count() if callable(count) else count

    def search(self, kind, queries, k, arg, threads=1):
        """(ids, scores, places or None) for a 2-D batch; places order hits of
        different shards the way the one index offers them."""
        index = self.index
        if kind == "full":
            r = index.search_base(queries, k, threads=threads)
        elif kind == "partition":
            r = index.search_base_partition(arg, queries, k, threads=threads)
        elif kind == "filtered":
            r = index.search(queries, k, threads=threads, **arg)
        elif kind == "ivf_current":
            return self._search_ivf_current(queries, k, *arg, threads)
        elif kind == "candidates":
            return self._search_candidates(queries, k, arg, threads)
        else:
            r = index.search_base_ivf(arg, queries, k, threads=threads)
        ids, scores = np.asarray(r[0]).reshape(len(queries), -1), np.asarray(r[1]).reshape(len(queries), -1)
        if kind == "filtered":
            return ids, scores, self._walk_places(ids, scores)
        if kind == "ivf":
            return ids, scores, self._offer_places(arg, queries, ids, scores)
        return ids, scores, None

    def ivf_offers(self, key, flt):
        """What this shard offers to the IVF search over the current state
        under ``flt`` whatever the query: (visible delta rows passing, visible
        passing base rows of each list of its part of entry ``key``). Kept
        until the shard changes."""
        memo = (key, tuple(sorted(flt.items())))
        got = self.offers.get(memo)
        if got is None:
            passing = self.index.match_ids(**flt)
            # A held id's base rows are hidden once it has been written, so a
            # passing id with a delta row here passes through that row only.
            delta = self.places.lookup(passing)[0]
            p = self.ivf[key]
            offered = _member(np.unique(passing[~delta]), p.sorted_ids)[0]
            lists = p.kept_list[p.sorted_at[offered]]
            got = int(np.count_nonzero(delta)), np.bincount(lists, minlength=p.nlist)
            self.offers[memo] = got
        return got

    def _search_ivf_current(self, queries, k, key, flt, probes, slots, threads):
        """The library's search over the current state, query q probing
        exactly probes[q] lists: asked for slots[q] <= k hits, no more than
        this shard offers from them, it never probes further on its own."""
        nq = len(queries)
        ids = np.full((nq, k), EMPTY_ID, np.int64)
        scores = np.full((nq, k), _EMPTY_SCORE32, np.float32)
        groups = np.unique(np.stack([probes, slots], axis=1), axis=0)
        for n, m in groups:
            if m == 0:
                continue
            at = np.flatnonzero((probes == n) & (slots == m))
            r = self.index.search(queries[at], int(m), ivf=key, nprobe=int(n), threads=threads,
                                  **flt)
            ids[at, :m] = np.asarray(r[0]).reshape(len(at), -1)
            scores[at, :m] = np.asarray(r[1]).reshape(len(at), -1)
        hit = scores != _EMPTY_SCORE32
        delta, place = self.places.lookup(ids)
        delta &= hit
        places = self._offer_places(key, queries, ids, scores, probes, hit & ~delta)
        # Delta rows are offered first, in walk order: below every base place.
        places[delta] = place[delta] + np.iinfo(np.int64).min
        return ids, scores, places

    def _search_candidates(self, queries, k, ids, threads):
        """The candidate search over those of ``ids`` whose row the current
        state shows on this shard (its delta rows, and base rows whose id
        lookups land here), each hit placed at its candidate's position."""
        mine = np.flatnonzero(self.places.lookup(ids)[0] | _member(self.held, ids)[0])
        cands = ids[mine]
        r = self.index.search_candidates(cands, queries, k, threads=threads)
        out = np.asarray(r[0]).reshape(len(queries), -1)
        scores = np.asarray(r[1]).reshape(len(queries), -1)
        places = np.full(out.shape, np.iinfo(np.int64).max, np.int64)
        qi, si = np.nonzero(scores != _EMPTY_SCORE32)
        hid = out[qi, si]
        # The j-th hit of an id in a query is its j-th candidate occurrence:
        # one row scores the same each time, and ties keep candidate order.
        order = np.argsort(cands, kind="stable")
        first = np.searchsorted(cands[order], hid)
        places[qi, si] = mine[order[first + _rank_within(qi, hid, si)]]
        return out, scores, places

    def get(self, ids):
        """(found, vectors) of the ids visible on this shard."""
        return self.index._get(ids)

    # -- compaction: the visible rows in walk order, the IVF entries ----------

    def visible(self):
        """(stored rows, ids, places of the delta rows): the visible rows in
        this shard's walk order, delta rows (in place order) first."""
        v, ids = self.index._export_visible()
        delta, place = self.places.lookup(ids)
        return v, ids, place[delta]

    def base_ids(self):
        return self.index._export_base()[1]

    def export_rowmeta(self, ids):
        return self.index.export_rowmeta(ids)

    def ivf_entries(self):
        """Every IVF entry as registered, by key: (key, stored centroids, list
        ids, offsets, probe count)."""
        return [(key, p.centroids, p.list_ids, p.offsets, p.nprobe)
                for key, p in sorted(self.ivf.items())]

    # -- IVF training: the visible rows in walk order, base rows by list ------

    def walk(self, metric):
        """(places of the visible delta rows, in this shard's walk order,
        which is place order; visible base rows; whether every visible row
        is finite)."""
        v, ids = self.index.export_visible()
        delta, place = self.places.lookup(ids)
        finite = bool(np.isfinite(metrics.user_rows(metric, v)).all())
        return place[delta], int(np.count_nonzero(~delta)), finite

    def visible_rows(self, metric, at):
        """The user's vectors of visible rows ``at`` (walk positions)."""
        v, _ = self.index.export_visible()
        return np.ascontiguousarray(metrics.user_rows(metric, v[at]))

    def base_rows(self, metric):
        v, ids = self.index.export_base()
        return np.ascontiguousarray(metrics.user_rows(metric, v)), ids

    def assign(self, metric, centroids, threads):
        """Each base row's list under ``centroids``, its ids, and the sum of
        the objective over them."""
        from . import training

        v, ids = self.base_rows(metric)
        if not np.isfinite(v).all():
            raise ValueError("base rows must be finite (no NaN or infinity)")
        a, mean = training._final_assignment(v, centroids, metric, None, threads)
        return a.astype(np.int64), ids, mean * len(ids)

    def memory_usage(self):
        usage = self.index.memory_usage()
        for part in self.ivf.values():
            usage["host"] += part.centroids.nbytes + part.list_ids.nbytes + part.offsets.nbytes
            if part.probe is not None:
                usage["host"] += part.probe.memory_usage()["total"]
        usage["total"] = sum(v for key, v in usage.items() if key != "total")
        return usage

    def _walk_places(self, ids, scores):
        places = np.full(ids.shape, _BASE_PLACE + self.start, np.int64)
        delta, place = self.places.lookup(ids)
        delta &= scores != _EMPTY_SCORE32
        places[delta] = place[delta]
        return places

    def _offer_places(self, key, queries, ids, scores, probes=None, hit=None):
        """Each base hit's place in the one index's offer order: probe rank
        << 32 | position in the listed ids. ``probes``: the lists each query
        probed (default: the entry's probe count); ``hit``: the hits to place
        (default: every slot that holds one)."""
        p = self.ivf[key]
        places = np.full(ids.shape, np.iinfo(np.int64).max, np.int64)
        if hit is None:
            hit = scores != _EMPTY_SCORE32
        if not hit.any():
            return places
        nq = len(queries)
        if probes is None:
            probes = np.full(nq, max(min(p.nprobe, p.nlist), 0), np.int64)
        most = int(probes.max())
        order = np.asarray(p.probe.search_base(queries, most)[0]).reshape(nq, -1)[:, :most]
        # Probe rank of list c for query q, looked up by q * nlist + c (lists
        # that were not probed rank last).
        q, r = np.nonzero((order >= 0) & (np.arange(order.shape[1]) < probes[:, None]))
        probed = q * p.nlist + order[q, r]
        by = np.argsort(probed)
        probed, probe_rank = probed[by], r[by]

        def rank(qs, cs):
            found, at = _member(probed, qs * p.nlist + cs)
            return np.where(found, probe_rank[np.minimum(at, len(probed) - 1)], p.nlist)

        qi, si = np.nonzero(hit)
        hid = ids[qi, si]
        at = np.searchsorted(p.sorted_ids, hid)
        el = p.sorted_at[at]
        lst, pos = p.kept_list[el].astype(np.int64), p.kept_pos[el].astype(np.int64)
        if p.repeats:
            # An id listed more than once: its j-th hit in a query is its j-th
            # probed occurrence in offer order. Every such hit is expanded
            # into its id's occurrences at once, so the cost is the hits
            # times their ids' repeats.
            end = np.searchsorted(p.sorted_ids, hid, side="right")
            rep = np.flatnonzero(end - at > 1)
            if len(rep):
                # j: earlier hits of the same id in the same query.
                j = _rank_within(qi[rep], hid[rep], si[rep])
                cnt = (end - at)[rep]
                which = np.repeat(np.arange(len(rep)), cnt)
                first = np.cumsum(cnt) - cnt
                occ = p.sorted_at[np.repeat(at[rep], cnt) + np.arange(int(cnt.sum())) -
                                  np.repeat(first, cnt)]
                o_lst, o_pos = p.kept_list[occ].astype(np.int64), p.kept_pos[occ].astype(np.int64)
                o_rank = rank(qi[rep][which], o_lst)
                order = np.lexsort((o_pos, o_rank, which))
                pick = order[first + j]
                lst[rep], pos[rep] = o_lst[pick], o_pos[pick]
        places[qi, si] = (rank(qi, lst) << np.int64(32)) | pos
        return places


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


def _fault(block, metric, first_row):
    """Runs on a worker: what check_stored says of a chunk of stored rows,
    or None."""
    try:
        metrics.check_stored(metric, np.asarray(block, np.float32), "vectors", first_row)
    except ValueError as err:
        return str(err)
    return None


def _stage(shard_key, start, dim, shadowed, ids, keys, offsets, sizes, *chunks):
    """Runs on a shard's worker: builds the shard from dask chunks that were
    computed or fetched there, never through the client."""
    from distributed import get_worker

    worker = get_worker()
    actors = getattr(worker, "state", worker).actors
    vectors = (chunks[0] if len(chunks) == 1 else np.concatenate(chunks)) if chunks else None
    if ids is None:
        ids = np.arange(start, start + (0 if vectors is None else len(vectors)), dtype=np.int64)
    elif isinstance(ids, tuple):
        ids = np.concatenate(ids) if ids else np.empty(0, np.int64)
    if vectors is None:
        vectors = np.empty((0, dim), np.float32)
    return actors[shard_key].build(vectors, ids, keys, offsets, sizes, start, shadowed)


# --------------------------------------------------------------------------
# The coordinator, on the client
# --------------------------------------------------------------------------

_LOST = object()


class ShardedIndex:
    """An index over the workers of ``client``; see the module's docstring.

    ``shards`` is the number of shards (default: one per worker), placed on
    the workers in address order, round robin. ``dim``, ``tag``, ``metric``
    and ``prescore`` (keyword only) are those of :class:`~zv_runtime.Index`.
    Searches return ``(ids, scores)``, ids first, as :class:`Index` does:
    the reverse of FAISS's ``(distances, ids)``.
    """

    def __init__(self, client, dim: int, shards: Optional[int] = None, tag: int = 0, *,
                 metric: str = "ip", prescore: bool = True):
        from distributed.protocol import to_serialize

        self._metric = metrics.check_metric(metric)
        self._prescore = _flag(prescore, "prescore")
        # Shards hold rows in the metric's stored form, this much wider.
        self._extra = metrics.stored_dim(self._metric, 0)
        dim, tag = _int(dim, "dim", 0, _I32_MAX - self._extra), _int(tag, "tag", *_I32)
        self._client = client
        self._serialize = to_serialize
        workers = sorted(client.scheduler_info()["workers"])
        if not workers:
            raise ValueError("the client's cluster has no workers")
        count = len(workers) if shards is None else _int(shards, "shards", 1, 2**16)
        self._addresses = [workers[s % len(workers)] for s in range(count)]
        self._futures = [client.submit(_Shard, dim + self._extra, tag, self._prescore, actor=True,
                                       workers=[a], allow_other_workers=False, pure=False)
                         for a in self._addresses]
        client.gather(self._futures)
        self._lost = set()
        self._dim, self._tag = int(dim), int(tag)
        self._base_count = 0
        self._cuts = np.zeros(count + 1, np.int64)      # shard s holds rows cuts[s]..cuts[s+1]-1
        self._part_keys = np.empty(0, np.int64)
        self._part_offsets = np.empty(0, np.int64)
        self._part_sizes = np.empty(0, np.int64)
        self._version = 0
        self._mutated = False
        self._sealed = False
        self._ivf = {}  # key -> nlist
        self._nprobe = {}  # key -> stored probe count
        self._probes = {}  # key -> the centroids as an Index, ranking lists per query
        self._has_delta = False
        self._closed = False

    # -- plumbing ------------------------------------------------------------

    @property
    def shards(self) -> int:
        return len(self._addresses)

    @property
    def shard_workers(self) -> List[str]:
        """The worker address of each shard."""
        return list(self._addresses)

    @property
    def shard_rows(self) -> List[tuple]:
        """The base rows of each shard, as (start, stop) in base row order."""
        return [(int(a), int(b)) for a, b in zip(self._cuts[:-1], self._cuts[1:])]

    def _check_open(self):
        if self._closed:
            raise ValueError("operation on a closed ShardedIndex")

    def _lost_now(self, shards):
        for s in shards:
            if s not in self._lost and self._futures[s].status != "finished":
                self._lost.add(s)
        return [s for s in shards if s in self._lost]

    def _raise_lost(self, lost):
        lost = sorted(lost)
        raise ShardLostError(lost, [self._addresses[s] for s in lost])

    def _call(self, calls, allow_partial=False):
        """Runs ``shard.method(*args)`` for each (shard, method, args), all at
        once, one message per shard. Returns {shard: result} and the lost
        shards among them (raising ShardLostError unless allow_partial)."""
        self._check_open()
        lost = self._lost_now([c[0] for c in calls])
        if lost and not allow_partial:
            self._raise_lost(lost)
        calls = [c for c in calls if c[0] not in self._lost]
        outcome = self._client.sync(self._run, calls) if calls else []
        results, errors = {}, []
        for (s, _, _), out in zip(calls, outcome):
            if out is _LOST:
                self._lost.add(s)
                lost.append(s)
            elif out[0] == "OK":
                results[s] = out[1]
            else:
                errors.append(out[1])
        if errors:
            raise errors[0]
        if lost and not allow_partial:
            self._raise_lost(lost)
        return results, sorted(set(lost))

    async def _run(self, calls):
        return await asyncio.gather(*(self._one(*c) for c in calls))

    async def _one(self, s, method, args):
        future = self._futures[s]
        ser = self._serialize
        task = asyncio.ensure_future(self._client.rpc(self._addresses[s]).actor_execute(
            actor=future.key, function=method, args=[ser(a) for a in args], kwargs={}))
        while True:
            done, _ = await asyncio.wait({task}, timeout=0.1)
            if done:
                break
            if future.status != "finished":  # the scheduler saw the worker go
                task.cancel()
                return _LOST
        try:
            reply = task.result()
        except Exception:  # the connection broke, or the actor is gone
            return _LOST
        if reply["status"] == "OK":
            return ("OK", reply["result"])
        return ("error", reply["exception"])

    def _all(self, method, *args):
        return self._call([(s, method, args) for s in range(self.shards)])[0]

    # -- lifecycle -------------------------------------------------------------

    def close(self) -> None:
        """Releases every shard. Safe to call twice; lost shards are skipped."""
        if self._closed:
            return
        try:
            live = [s for s in range(self.shards) if not self._lost_now([s])]
            if live:
                self._call([(s, "close", ()) for s in live], allow_partial=True)
        finally:
            self._closed = True
            for key in list(self._probes):
                self._drop_probe(key)
            self._client.cancel(self._futures)
            self._futures = []

    def __enter__(self) -> "ShardedIndex":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closed

    def __repr__(self) -> str:
        if self._closed:
            return "<zv_runtime.ShardedIndex closed>"
        return (f"<zv_runtime.ShardedIndex shards={self.shards} dim={self._dim} "
                f"metric={self._metric} "
                f"base={self._base_count} version={self._version} lost={sorted(self._lost)}>")

    # -- statistics ------------------------------------------------------------

    def stats(self) -> IndexStats:
        """(base_count, dim, tag, partition_count), as one index reports them."""
        self._check_open()
        return IndexStats(self._base_count, self._dim, self._tag, len(self._part_keys))

    @property
    def dim(self) -> int:
        return self._dim

    @property
    def metric(self) -> str:
        """What searches rank by, as :attr:`Index.metric`."""
        return self._metric

    def _rows(self, v, name):
        """User rows as the shards store them, checked as :meth:`Index.build`
        checks them (ValueError naming ``name``). A dask array stays lazy:
        its chunks are checked on the workers before any shard changes."""
        if hasattr(v, "map_blocks"):
            if self._metric == "ip":
                return v
            metric, width = self._metric, v.shape[1] + self._extra
            v = v.rechunk({1: -1}).astype(np.float32)
            return v.map_blocks(lambda b: metrics.transform_rows(metric, b),
                                chunks=(v.chunks[0], (width,)), dtype=np.float32)
        stored = v if self._metric == "ip" else metrics.transform_rows(self._metric, v)
        return metrics.check_stored(self._metric, stored, name)

    @property
    def version(self) -> int:
        return self._version

    @property
    def mutated(self) -> bool:
        return self._mutated

    @property
    def sealed(self) -> bool:
        return self._sealed

    @property
    def delta_count(self) -> int:
        return int(sum(self._all("delta_count").values()))

    def visible_count(self) -> int:
        return int(sum(self._all("visible_count").values()))

    def __len__(self) -> int:
        """The rows visible now, as :meth:`visible_count`."""
        return self.visible_count()

    def __bool__(self) -> bool:
        """Always True, as for :class:`~zv_runtime.Index`."""
        return True

    # -- base ------------------------------------------------------------------

    def build(self, vectors, ids=None, partition_keys=None, partition_offsets=None,
              partition_sizes=None) -> None:
        """Replaces the whole base, as :meth:`Index.build`. ``vectors`` may be a
        NumPy array or a ``dask.array`` of shape (n, dim); a dask array's
        chunks are computed and sent to their shards by the workers, never
        through the client (``ids`` may then be a dask array too). Rows
        are checked as :meth:`Index.build` checks them, a dask array's
        chunk by chunk on the workers, before any shard changes."""
        self._check_open()
        lazy = hasattr(vectors, "dask") and hasattr(vectors, "chunks")
        if lazy:
            if vectors.ndim != 2:
                raise ValueError(f"vectors must be 2-dimensional, got shape {vectors.shape}")
        else:
            vectors = _array(vectors, np.float32, "vectors", 2)
        _int(int(vectors.shape[1]), "vector dimension", 0, _I32_MAX - self._extra)
        self._build(self._rows(vectors, "vectors"), ids, partition_keys, partition_offsets,
                    partition_sizes, int(vectors.shape[1]), lazy)

    def _build(self, vectors, ids, partition_keys, partition_offsets, partition_sizes, dim,
               lazy=False) -> None:
        """build() of rows in stored form (user dimension ``dim``)."""
        n = int(vectors.shape[0])
        lazy_ids = hasattr(ids, "dask")
        if lazy_ids and not lazy:  # the vectors pass through the client anyway
            ids, lazy_ids = _compute(self._client, ids)[0], False
        if ids is not None and not lazy_ids:
            ids = _ids(ids)
        if ids is not None and len(ids) != n:
            raise ValueError(f"got {n} vectors but {len(ids)} ids")
        keys, offsets, sizes = _partitions(partition_keys, partition_offsets, partition_sizes, n)
        offsets, sizes = offsets.astype(np.int64), sizes.astype(np.int64)
        reason = None
        if ids is not None and n:
            lo, hi = (int(x) for x in ((ids.min(), ids.max()) if not lazy_ids
                                       else _compute(self._client, ids.min(), ids.max())))
            if lo < 0 or hi >= _ID_LIMIT:
                reason = "every id must lie in [0, 2**40)"
        if reason is None and (n > 2**40 or n * dim > 2**40):
            reason = "at most 2**40 rows and 2**40 floats"
        if reason is None and dim != self._dim and (self._has_delta or self._ivf):
            reason = (f"dimension {dim} differs from the index's {self._dim} while it holds "
                      "delta rows or IVF indexes")
        if reason:
            raise ValueError("build rejected, index unchanged: " + reason)
        self._check_live(range(self.shards))

        if lazy:
            cuts, staged = self._stage_lazy(vectors, ids, n, dim + self._extra, keys, offsets,
                                            sizes)
        else:
            cuts = self._cut(n, offsets, sizes)
            shadowed = self._shadowed(ids, cuts)
            calls = []
            for s in range(self.shards):
                a, b = cuts[s], cuts[s + 1]
                lk, lo, ls = self._local_parts(a, b, offsets, sizes)
                sids = np.arange(a, b, dtype=np.int64) if ids is None else ids[a:b]
                calls.append((s, "build", (vectors[a:b], sids, lk, lo, ls, a, shadowed[s])))
            self._call(calls)
        self._cuts = cuts
        self._base_count, self._dim = n, dim
        self._part_keys, self._part_offsets, self._part_sizes = keys, offsets, sizes
        self._sealed = True

    def _check_live(self, shards):
        lost = self._lost_now(list(shards))
        if lost:
            self._raise_lost(lost)

    def _cut(self, n, offsets, sizes, allowed=None):
        """Shard boundaries near equal shares of the rows, moved to the nearest
        point that no partition straddles where one is close (and to a chunk
        boundary when ``allowed`` lists them)."""
        count = self.shards
        target = (np.arange(count + 1, dtype=np.int64) * n) // count
        if allowed is None:
            inside = np.zeros(n + 2, np.int64)
            real = sizes > 1
            np.add.at(inside, offsets[real] + 1, 1)
            np.add.at(inside, offsets[real] + sizes[real], -1)
            allowed = np.flatnonzero(np.cumsum(inside)[: n + 1] == 0)
            slack = max(n // (2 * count), 1)
        else:
            slack = n + 1
        cuts = target.copy()
        if len(allowed):
            at = np.clip(np.searchsorted(allowed, target), 1, len(allowed) - 1) if len(allowed) > 1 \
                else np.zeros(len(target), np.int64)
            left, right = allowed[np.maximum(at - 1, 0)], allowed[at]
            best = np.where(np.abs(target - left) <= np.abs(right - target), left, right)
            near = np.abs(best - target) <= slack
            cuts = np.where(near, best, target)
        cuts[0], cuts[-1] = 0, n
        return np.maximum.accumulate(cuts)

    def _local_parts(self, a, b, offsets, sizes):
        """Shard [a, b)'s piece of each partition, under the partition's number
        as key (ascending and unique, whatever the host's keys)."""
        lo = np.maximum(offsets, a)
        hi = np.minimum(offsets + sizes, b)
        keep = np.flatnonzero(hi > lo)
        return (keep.astype(np.int64), (lo[keep] - a).astype(np.int32),
                (hi[keep] - lo[keep]).astype(np.int32))

    def _shadowed(self, ids, cuts):
        """Per shard, the ids it holds whose last base row is on a later shard:
        id lookups must find that later row."""
        empty = [np.empty(0, np.int64)] * self.shards
        if ids is None or len(ids) == 0 or self.shards == 1:
            return empty
        n = len(ids)
        uniq, last_rev = np.unique(ids[::-1], return_index=True)
        if len(uniq) == n:
            return empty
        last = (n - 1 - last_rev)[np.searchsorted(uniq, ids)]
        owner_end = np.repeat(cuts[1:], np.diff(cuts))
        later = last >= owner_end
        return [np.unique(ids[cuts[s]:cuts[s + 1]][later[cuts[s]:cuts[s + 1]]])
                for s in range(self.shards)]

    def _stage_lazy(self, vectors, ids, n, dim, keys, offsets, sizes):
        import dask

        vectors = vectors.rechunk({1: -1}).astype(np.float32)
        bounds = np.concatenate([[0], np.cumsum(vectors.chunks[0])]).astype(np.int64)
        cuts = self._cut(n, offsets, sizes, allowed=bounds)
        chunks = vectors.to_delayed().ravel().tolist()
        id_chunks = None
        shadowed = self._shadowed(ids if isinstance(ids, np.ndarray) else None, cuts)
        if ids is not None and not isinstance(ids, np.ndarray):
            id_chunks = ids.rechunk((vectors.chunks[0],)).astype(np.int64).to_delayed().ravel().tolist()
        futures, staged, faults = [], [], []
        client = self._client
        for s in range(self.shards):
            a, b = cuts[s], cuts[s + 1]
            first, last = np.searchsorted(bounds, a), np.searchsorted(bounds, b)
            where = dict(workers=[self._addresses[s]], allow_other_workers=True)
            mine = client.compute(chunks[first:last], **where)
            # Each chunk is checked where it was computed, before any shard
            # is built from it.
            faults += [client.submit(_fault, chunk, self._metric, int(bounds[first + i]),
                                     pure=False, **where) for i, chunk in enumerate(mine)]
            sid = ids[a:b] if isinstance(ids, np.ndarray) else None
            if id_chunks is not None:
                sid = client.compute(dask.delayed(tuple)(id_chunks[first:last]), **where)
            staged.append((s, a, mine, sid))
        fault = next((f for f in client.gather(faults) if f is not None), None)
        if fault is not None:
            raise ValueError(fault)
        for s, a, mine, sid in staged:
            lk, lo, ls = self._local_parts(a, cuts[s + 1], offsets, sizes)
            futures.append(client.submit(_stage, self._futures[s].key, int(a), dim, shadowed[s],
                                         sid, lk, lo, ls, *mine, workers=[self._addresses[s]],
                                         allow_other_workers=False, pure=False))
        try:
            client.gather(futures)
        except Exception:
            self._check_live(range(self.shards))
            raise
        return cuts, futures

    # -- writes ----------------------------------------------------------------

    def _write(self, make_args):
        self._check_live(range(self.shards))
        self._version += 1
        self._mutated = True
        self._call([(s, *make_args(s)) for s in range(self.shards)])
        return self._version

    def insert(self, vectors, ids) -> int:
        """Upserts rows, as :meth:`Index.insert`; returns the version."""
        self._check_open()
        v, ids = _rows_and_ids(vectors, ids, self._dim)
        return self._insert(self._rows(v, "vectors"), ids)

    def _insert(self, v, ids) -> int:
        """insert() of checked rows in stored form."""
        if not len(ids):
            return self._version
        home = _home(ids, self.shards)
        number = self._version + 1
        at = [np.flatnonzero(home == s) for s in range(self.shards)]
        version = self._write(lambda s: ("write", (number, v[at[s]], ids[at[s]], at[s],
                                                   np.unique(ids[home != s]))))
        self._has_delta = True
        return version

    def delete(self, ids) -> int:
        """Deletes ids by tombstone, as :meth:`Index.delete`; returns the version."""
        self._check_open()
        ids = _ids(ids)
        _count(len(ids), "ids")
        if not len(ids):
            return self._version
        return self._write(lambda s: ("delete", (ids,)))

    def set_rowmeta(self, ids, primary, columns=None) -> None:
        """Writes metadata, as :meth:`Index.set_rowmeta` (kept on every shard)."""
        self._check_open()
        ids, primary, columns = _rowmeta(ids, primary, columns)
        self._check_live(range(self.shards))
        self._all("set_rowmeta", ids, primary, columns)

    # -- IVF -------------------------------------------------------------------

    def set_ivf(self, key: int, centroids, list_ids, list_offsets, nprobe: int) -> None:
        """Registers, or replaces whole, an IVF index, as :meth:`Index.set_ivf`."""
        self._check_open()
        key, c, list_ids, offsets, nprobe = _ivf(key, centroids, list_ids, list_offsets, nprobe,
                                                 self._dim)
        self._set_ivf(key, self._rows(c, "centroids"), list_ids, offsets, nprobe)

    def _set_ivf(self, key, c, list_ids, offsets, nprobe) -> None:
        """set_ivf() of checked arrays, centroids in stored form."""
        self._check_live(range(self.shards))
        self._all("set_ivf", key, c, list_ids, offsets, nprobe)
        self._drop_probe(key)
        self._ivf[key], self._nprobe[key] = len(c), nprobe
        if len(c):
            self._probes[key] = Index(c.shape[1])
            self._probes[key].build(c)

    def train_ivf(self, key: int, nlist: int, *, nprobe: int = 8, iterations: int = 20,
                  max_points_per_list: int = 256, seed: int = 0,
                  max_list_size: Optional[int] = None, progress: Optional[bool] = None,
                  threads: int = 1):
        """Trains and registers an IVF index as :meth:`Index.train_ivf` does,
        with the same result: the centroids are trained once, on the client,
        on the same sample of visible rows one Index would draw, fetched from
        the shards that hold them; each shard then puts its own base rows in
        their lists (``threads`` is each shard's). With ``max_list_size`` the
        lists are balanced over every base row at once, so the base rows
        travel to the client. The last objective value is summed over the
        shards, so it may differ from one Index's in its last bits."""
        from . import training

        self._check_open()
        key = _key(key)
        nlist, iterations, max_points_per_list, seed, cap, threads = training._check_common(
            nlist, iterations, max_points_per_list, seed, max_list_size, threads)
        nprobe = _int(nprobe, "nprobe", *_I32)
        if cap is not None and cap * nlist < self._base_count:
            raise ValueError(f"max_list_size ({cap}) times nlist ({nlist}) must be at least "
                             f"the number of base rows ({self._base_count})")
        self._check_live(range(self.shards))
        metric, dim = self._metric, max(self._dim, 0)
        walks = self._all("walk", metric)
        if not all(walks[s][2] for s in range(self.shards)):
            raise ValueError("visible rows must be finite (no NaN or infinity)")
        # One Index's walk order: delta rows by place, then base rows by shard.
        places = np.concatenate([walks[s][0] for s in range(self.shards)])
        owner = np.concatenate([np.full(len(walks[s][0]), s) for s in range(self.shards)])
        local = np.concatenate([np.arange(len(walks[s][0])) for s in range(self.shards)])
        by_place = np.argsort(places, kind="stable")
        owner = np.concatenate([owner[by_place]] + [np.full(walks[s][1], s)
                                                    for s in range(self.shards)])
        local = np.concatenate([local[by_place]] + [len(walks[s][0]) + np.arange(walks[s][1])
                                                    for s in range(self.shards)])
        n = len(owner)

        def fetch(at):
            out = np.empty((len(at), dim), np.float32)
            calls = []
            for s in range(self.shards):
                mine = np.flatnonzero(owner[at] == s)
                if len(mine):
                    calls.append((s, "visible_rows", (metric, local[at[mine]])))
            got = self._call(calls)[0]
            for s, _, (_, _) in calls:
                out[owner[at] == s] = got[s]
            return out

        x = fetch(np.arange(n)) if n <= nlist * max_points_per_list else _Rows(n, dim, fetch)
        bar = training._bar(progress, iterations + 1, "IVF training")
        try:
            centroids, objective, sample, _ = training._train(
                x, nlist, metric, iterations, max_points_per_list, seed, cap,
                max(self._base_count, 1), threads, bar)
            if cap is None:
                parts = self._all("assign", metric, centroids, threads)
                assignment = np.concatenate([parts[s][0] for s in range(self.shards)])
                ids = np.concatenate([parts[s][1] for s in range(self.shards)])
                total = sum(parts[s][2] for s in range(self.shards))
                objective.append(total / len(ids) if len(ids) else 0.0)
                list_ids, offsets = ivf_lists(ids, assignment, nlist)
            else:
                parts = self._all("base_rows", metric)
                rows = np.concatenate([parts[s][0] for s in range(self.shards)])
                ids = np.concatenate([parts[s][1] for s in range(self.shards)])
                entry = training.ivf_entry(rows, ids, centroids, metric=metric,
                                           max_list_size=cap, threads=threads)
                objective.append(entry.objective)
                list_ids, offsets = entry.list_ids, entry.list_offsets
            bar.update()
        finally:
            bar.close()
        self.set_ivf(key, centroids, list_ids, offsets, nprobe)
        return training.IvfTraining(key, nlist, nprobe, metric,
                                    n if sample is None else len(sample), len(ids), centroids,
                                    np.diff(offsets).astype(np.int64), np.array(objective))

    def set_ivf_nprobe(self, key: int, nprobe: int) -> None:
        self._check_open()
        key, nprobe = _key(key), _int(nprobe, "nprobe", *_I32)
        if key not in self._ivf:
            raise ValueError(f"no IVF index registered under key {key}")
        self._check_live(range(self.shards))
        self._all("set_ivf_nprobe", key, nprobe)
        self._nprobe[key] = nprobe

    def has_ivf(self, key: int) -> bool:
        self._check_open()
        return _key(key) in self._ivf

    # -- the pre-scoring pass --------------------------------------------------

    @property
    def prescore(self) -> bool:
        """Whether the shards keep the pre-scoring pass on."""
        return self._prescore

    def set_prescore(self, enabled: bool) -> None:
        """Switches the pre-scoring pass of every shard, as
        :meth:`Index.set_prescore`; answers do not change."""
        self._check_open()
        enabled = _flag(enabled, "enabled")
        self._check_live(range(self.shards))
        self._all("set_prescore", enabled)
        self._prescore = enabled

    def clear_ivf(self) -> None:
        self._check_open()
        self._check_live(range(self.shards))
        self._all("clear_ivf")
        for key in list(self._probes):
            self._drop_probe(key)
        self._ivf, self._nprobe = {}, {}

    def _drop_probe(self, key):
        probe = self._probes.pop(key, None)
        if probe is not None:
            probe.close()

    # -- searches --------------------------------------------------------------
    #
    # The result convention of Index: k slots per query, unreached ones
    # holding EMPTY_ID/EMPTY_SCORE.

    def search(self, query, k: int, *, primary: Optional[int] = None,
               column: Optional[int] = None, value: Optional[int] = None,
               ivf: Optional[int] = None, nprobe: Optional[int] = None, threads: int = 1,
               allow_partial: bool = False) -> ShardedSearchResult:
        """Top-k over the rows visible now, with an optional metadata filter,
        as :meth:`Index.search`: exact, or with ``ivf=key`` approximate
        through that IVF entry, ``nprobe`` lists and further ones while fewer
        than k rows have been offered. ``threads`` is each shard's.

        The IVF form takes two rounds: the shards first report how many rows
        each list offers under the filter (kept until a write), from which
        the client finds how many lists one Index would probe for each
        query; each shard then searches exactly those lists, asking for no
        more hits than it holds in them."""
        k, threads = self._k(k), self._threads(threads)
        kind, col, val = _filter(primary, column, value)
        arg = [{}, dict(primary=val), dict(column=col, value=val)][kind]
        shards = list(range(self.shards))
        if ivf is not None:
            key = _key(ivf)
            if key not in self._ivf:
                raise ValueError(f"no IVF index registered under key {key}")
            probes = self._nprobe[key] if nprobe is None else _int(nprobe, "nprobe", *_I32)
            return self._search("ivf_current", query, k, (key, arg, probes), shards,
                                allow_partial, threads)
        if nprobe is not None:
            raise ValueError("nprobe goes with ivf=")
        return self._search("filtered", query, k, arg, shards, allow_partial, threads)

    def search_filtered(self, query, k: int, primary: Optional[int] = None,
                        column: Optional[int] = None, value: Optional[int] = None,
                        threads: int = 1, allow_partial: bool = False) -> ShardedSearchResult:
        """The same as :meth:`search`; kept for callers of earlier versions."""
        return self.search(query, k, primary=primary, column=column, value=value,
                           threads=threads, allow_partial=allow_partial)

    def search_base(self, query, k: int, *, threads: int = 1,
                    allow_partial: bool = False) -> ShardedSearchResult:
        """Exact top-k over all base rows as built (no delta, no tombstones),
        as :meth:`Index.search_base`."""
        k, threads = self._k(k), self._threads(threads)
        shards = [s for s in range(self.shards) if self._cuts[s + 1] > self._cuts[s]]
        return self._search("full", query, k, None, shards, allow_partial, threads)

    def search_base_partition(self, partition_key: int, query, k: int, *, threads: int = 1,
                              allow_partial: bool = False) -> ShardedSearchResult:
        """Exact top-k over the base rows of one partition as built; ValueError
        when the base has none under ``partition_key``."""
        k, threads = self._k(k), self._threads(threads)
        key = _int(partition_key, "partition_key", *_I64, _I64)
        p = self._find_partition(key) if self._sealed else None
        if p is None:
            raise ValueError(f"no partition with key {key} in the base")
        a, b = self._part_offsets[p], self._part_offsets[p] + self._part_sizes[p]
        shards = [s for s in range(self.shards)
                  if max(a, self._cuts[s]) < min(b, self._cuts[s + 1])]
        return self._search("partition", query, k, int(p), shards, allow_partial, threads)

    def search_base_ivf(self, key: int, query, k: int, *, threads: int = 1,
                        allow_partial: bool = False) -> ShardedSearchResult:
        """Approximate top-k through the IVF index under ``key`` over the base
        as built; ValueError when it is not registered."""
        k, threads = self._k(k), self._threads(threads)
        key = _key(key)
        if key not in self._ivf:
            raise ValueError(f"no IVF index registered under key {key}")
        shards = [s for s in range(self.shards) if self._cuts[s + 1] > self._cuts[s]]
        return self._search("ivf", query, k, key, shards, allow_partial, threads)

    # -- rows by id and memory -------------------------------------------------

    def get(self, ids, *, missing: str = "nan") -> np.ndarray:
        """The visible vectors of ``ids``, as :meth:`Index.get` (NaN rows, or
        KeyError with ``missing="raise"``, for ids with no visible row)."""
        self._check_open()
        if missing not in ("nan", "raise"):
            raise ValueError(f'missing must be "nan" or "raise", got {missing!r}')
        scalar = np.ndim(ids) == 0
        want = _ids(ids)
        _count(len(want), "ids")
        found = np.zeros(len(want), bool)
        out = np.full((len(want), max(self._dim, 0)), np.nan, np.float32)
        results = self._all("get", want)
        # An id's visible row is on one shard, except base rows of an id
        # built on several: the last shard holds the row a lookup finds.
        for s in range(self.shards):
            hit, vectors = results[s]
            out[hit] = metrics.user_rows(self._metric, vectors[hit])
            found |= hit
        if missing == "raise" and not found.all():
            absent = want[~found]
            raise KeyError(f"{len(absent)} id(s) have no visible row, e.g. "
                           f"{absent[:5].tolist()}")
        return out[0] if scalar else out

    def memory_usage(self) -> dict:
        """Bytes held, by part as :meth:`Index.memory_usage`, summed over the
        shards (each shard's ``host`` part also counts its copies of the IVF
        entries and the centroid indexes it ranks probes with)."""
        self._check_open()
        total: dict = {}
        for usage in self._all("memory_usage").values():
            for part, n in usage.items():
                total[part] = total.get(part, 0) + n
        return total

    # -- candidates, the visible rows, compaction and persistence ------------

    def search_candidates(self, ids, query, k: int, *, threads: int = 1,
                          allow_partial: bool = False) -> ShardedSearchResult:
        """Top-k over candidate ids under the current writes, as
        :meth:`Index.search_candidates`: each scored with the row one index
        shows for it, deleted ids and ids without a row passed over, ties in
        the order of ``ids`` (a repeated id may fill several slots). Each
        shard scores the candidates whose row it holds."""
        k, threads = self._k(k), self._threads(threads)
        ids = _ids(ids)
        _count(len(ids), "ids")
        return self._search("candidates", query, k, ids, list(range(self.shards)), allow_partial,
                            threads)

    def _visible(self):
        """The visible rows in one index's walk order, in stored form:
        (vectors, ids, how many of the first are delta rows)."""
        self._check_live(range(self.shards))
        parts = self._all("visible")
        shards = range(self.shards)
        counts = [len(parts[s][2]) for s in shards]
        # Delta rows by their places, then base rows in shard order.
        places = np.concatenate([parts[s][2] for s in shards])
        delta_v = np.concatenate([parts[s][0][:counts[s]] for s in shards])
        delta_ids = np.concatenate([parts[s][1][:counts[s]] for s in shards])
        order = np.argsort(places, kind="stable")
        vectors = np.concatenate([delta_v[order]] + [parts[s][0][counts[s]:] for s in shards])
        ids = np.concatenate([delta_ids[order]] + [parts[s][1][counts[s]:] for s in shards])
        return vectors.reshape(len(ids), self._dim + self._extra), ids, len(order)

    def export_visible(self):
        """The visible rows in walk order, as :meth:`Index.export_visible`:
        ``(vectors, ids)``, fetched from every shard through the client."""
        self._check_open()
        v, ids, _ = self._visible()
        return np.ascontiguousarray(metrics.user_rows(self._metric, v)), ids

    def _compacted(self) -> dict:
        """What one Index given the same calls would compact to (see
        :mod:`zv_runtime.compaction`)."""
        from . import compaction
        from .index import _EMPTY_WRITE_COLUMNS

        vectors, ids, nd = self._visible()
        partitioned = self._sealed and len(self._part_keys)
        if partitioned:
            got = self._all("base_ids")
            base_ids = np.concatenate([got[s] for s in range(self.shards)])
        else:
            base_ids = None
        return compaction.compacted(
            dim=self._dim + self._extra, tag=self._tag, sealed=self._sealed,
            metric=self._metric, prescore=self._prescore, vectors=vectors, ids=ids, delta=nd,
            base_ids=base_ids,
            parts=((self._part_keys, self._part_offsets, self._part_sizes) if self._sealed
                   else None),
            rowmeta=lambda at: self._call([(0, "export_rowmeta", (at,))])[0][0],
            ivf=self._call([(0, "ivf_entries", ())])[0][0], empty_columns=_EMPTY_WRITE_COLUMNS)

    def compact(self, shards: Optional[int] = None) -> "ShardedIndex":
        """A new, independent ShardedIndex on the same client holding only
        what is visible now, as :meth:`Index.compact` (rows that join the
        base join their IVF lists). ``shards`` defaults to this index's
        count. The visible rows pass through the client."""
        self._check_open()
        return type(self)._from_state(self._client, self._compacted(),
                                      self.shards if shards is None else shards)

    def save(self, path) -> None:
        """Writes the compacted state to one file at ``path``, as
        :meth:`Index.save`: :meth:`Index.load` and :meth:`load` read it, and
        one Index given the same calls would write the same state. The
        visible rows pass through the client."""
        from . import persistence

        self._check_open()
        persistence.write(self._compacted(), path)

    @classmethod
    def load(cls, client, path, shards: Optional[int] = None, *,
             max_bytes: Optional[int] = None) -> "ShardedIndex":
        """A new ShardedIndex on ``client`` (``shards`` as in the
        constructor) from a file :meth:`save` or :meth:`Index.save` wrote,
        read as :meth:`Index.load` reads it (same checks, same errors)."""
        from . import persistence

        st = persistence.read(path, max_bytes)
        try:
            return cls._from_state(client, st, shards)
        except (ValueError, TypeError, OverflowError) as err:
            raise ValueError(f"{os.fspath(path)}: zv_runtime index file is damaged "
                             f"({err})") from None

    @classmethod
    def _from_state(cls, client, st: dict, shards: Optional[int]) -> "ShardedIndex":
        metric = st.get("metric", "ip")
        dim = st["dim"]  # stored width
        user_dim = dim - metrics.stored_dim(metric, 0)
        index = cls(client, user_dim, shards, st["tag"], metric=metric,
                    prescore=st.get("prescore", True))
        try:
            if st["sealed"]:
                index._build(_array(st["vectors"], np.float32, "vectors", 2), st["ids"],
                             st["partition_keys"], st["partition_offsets"],
                             st["partition_sizes"], user_dim)
            if len(st["delta_ids"]):
                index._insert(*_rows_and_ids(st["delta_vectors"], st["delta_ids"], dim))
            index.set_rowmeta(st["meta_ids"], st["meta_primary"], st["meta_columns"])
            for entry in st["ivf"]:
                index._set_ivf(*_ivf(*entry, dim))
        except BaseException:
            index.close()
            raise
        return index

    def _k(self, k):
        self._check_open()
        return _k(k)

    @staticmethod
    def _threads(threads):
        return _int(threads, "threads", 1, 1024)

    def _find_partition(self, key):
        """The partition a bisection over the keys lands on first, as the
        library searches."""
        keys = self._part_keys
        lo, hi = 0, len(keys) - 1
        while lo <= hi:
            mid = (lo + hi) // 2
            if keys[mid] == key:
                return mid
            if keys[mid] > key:
                hi = mid - 1
            else:
                lo = mid + 1
        return None

    def _search(self, kind, query, k, arg, shards, allow_partial, threads=1):
        q = _array(query, np.float32, "query")
        dim = max(self._dim, 0)
        single = q.ndim == 1
        if single:
            if q.shape != (dim,):
                raise ValueError(f"query must have shape ({self._dim},), got {q.shape}")
            q = q.reshape(1, dim)
        elif q.ndim != 2 or q.shape[1] != dim:
            raise ValueError(f"queries must have shape (nq, {self._dim}), got {q.shape}")
        nq = len(q)
        missing = ()
        user, q = q, metrics.transform_queries(self._metric, q)
        if kind == "ivf_current" and not self._ivf[arg[0]]:
            shards = []  # no lists: one index answers nothing, not even delta rows
        if k > 0 and nq and shards:
            if kind == "ivf_current":
                calls, missing = self._plan_ivf_current(q, k, *arg, shards, allow_partial,
                                                        threads)
            else:
                calls = [(s, "search", (kind, q, k, arg, threads)) for s in shards]
            results, lost = self._call(calls, allow_partial)
            missing = sorted(set(missing) | set(lost))
            ids, scores = _merge([results[s] for s in shards if s in results], nq, k)
        else:
            ids = np.full((nq, k), EMPTY_ID, np.int64)
            scores = np.full((nq, k), _EMPTY_SCORE32, np.float32)
        if single:
            ids, scores, user = ids[0], scores[0], user[0]
        if self._metric != "ip":
            ids, scores = metrics.metric_scores(self._metric, ids, scores, user)
        out = ShardedSearchResult(ids, scores, self._metric)
        out.missing_shards = tuple(missing)
        return out

    def _plan_ivf_current(self, q, k, key, flt, nprobe, shards, allow_partial, threads):
        """The shard calls that give one index's IVF search over the current
        state, and the shards that did not answer the first round."""
        offers, missing = self._call([(s, "ivf_offers", (key, flt)) for s in shards],
                                     allow_partial)
        live = [s for s in shards if s in offers]
        nq, nlist = len(q), self._ivf[key]
        probes = np.zeros(nq, np.int64)
        slots = {s: np.zeros(nq, np.int64) for s in live}
        if live:
            delta = sum(offers[s][0] for s in live)
            total = sum(offers[s][1] for s in live)
            step = max(1, (1 << 20) // nlist)  # bounds the nq x nlist tables
            for a in range(0, nq, step):
                b = min(nq, a + step)
                # Lists in probe order; EMPTY past those whose centroids score.
                order = np.asarray(self._probes[key].search_base(q[a:b], nlist)[0])
                order = order.reshape(b - a, nlist)
                valid = order >= 0
                at = np.where(valid, order, 0)

                def offered(counts, base):
                    # Rows offered once j lists are probed, j = 0..nlist.
                    out = np.zeros((b - a, nlist + 1), np.int64)
                    np.cumsum(np.where(valid, counts[at], 0), axis=1, out=out[:, 1:])
                    return out + base

                # nprobe lists, then one more while fewer than k rows are offered.
                need = np.count_nonzero(offered(total, delta) < k, axis=1)
                n = np.minimum(np.maximum(min(max(nprobe, 0), nlist), need),
                               np.count_nonzero(valid, axis=1))
                probes[a:b] = n
                for s in live:
                    mine = offered(offers[s][1], offers[s][0])
                    slots[s][a:b] = np.minimum(k, mine[np.arange(b - a), n])
        return [(s, "search", ("ivf_current", q, k, (key, flt, probes, slots[s]), threads))
                for s in live], missing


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


class _Rows:
    """The visible rows of a ShardedIndex in walk order, fetched from the
    shards only where taken (k-means takes its sample so)."""

    def __init__(self, n, dim, fetch):
        self.shape, self._fetch = (n, dim), fetch

    def take(self, at, axis=0, out=None, mode="raise"):
        return self._fetch(np.asarray(at, np.int64))


def _compute(client, *values):
    return client.compute(list(values), sync=True)
