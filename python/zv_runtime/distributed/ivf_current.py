"""The IVF search over the current state, in two rounds, probing for each
query as many lists as one index would.

1. Each shard reports what it offers under the filter whatever the query
   (:meth:`_IvfCurrentShard.ivf_offers`: its visible delta rows that pass,
   and per list its visible base rows that pass), kept until it changes.
2. The client ranks the centroids for every query itself, finds how many
   lists one index would probe (nprobe, then more while fewer than k rows
   are offered) and how many hits each shard can give from them
   (:meth:`_IvfCurrentClient._plan_ivf_current`); each shard then searches
   exactly those lists for at most that many hits, so it never probes
   further on its own (:meth:`_IvfCurrentShard._search_ivf_current`)."""

from __future__ import annotations

import numpy as np

from ..results import EMPTY_ID
from .places import _EMPTY_SCORE32, _member


class _IvfCurrentShard:
    """The shard's side, on what :class:`~zv_runtime.distributed.shard._Shard`
    holds: its ``index``, ``places``, ``ivf`` parts and ``offers`` memo, and
    its ``_offer_places``."""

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


class _IvfCurrentClient:
    """The client's side, on what :class:`~zv_runtime.distributed.ShardedIndex`
    holds: ``_ivf`` (list counts), ``_probes`` (the centroids as an Index)
    and its ``_call``."""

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
