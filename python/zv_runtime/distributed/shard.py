"""One shard, living in a Dask actor on a worker, and the tasks that run
on a shard's worker."""

from __future__ import annotations

import numpy as np

from .. import metrics
from ..index import Index
from .ivf_current import _IvfCurrentShard
from .places import _BASE_PLACE, _EMPTY_SCORE32, _Places, _member, _rank_within


def _lists(list_ids: np.ndarray, offsets: np.ndarray):
    """The (list, position) of every listed id: the checked offsets cut
    list_ids into consecutive lists, so positions are 0..n-1 in order."""
    lst = np.repeat(np.arange(len(offsets) - 1, dtype=np.int64), np.diff(offsets.astype(np.int64)))
    return lst, np.arange(len(list_ids), dtype=np.int64)


class _IvfPart:
    """This shard's part of one IVF entry."""

    def __init__(self, centroids, list_ids, offsets, nprobe):
        self.centroids, self.list_ids, self.offsets = centroids, list_ids, offsets
        self.nprobe = int(nprobe)
        self.nlist = len(centroids)
        self.probe = None  # centroids as a base: its full search gives the probe order


class _Shard(_IvfCurrentShard):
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
        from .. import training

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
