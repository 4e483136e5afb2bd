"""Which shard holds which rows: base rows in contiguous ranges, one per
shard in shard order, cut at partition boundaries where they allow it (and
staged from a dask array's chunks on the shards' workers); the writes of an
id at its home shard."""

from __future__ import annotations

import numpy as np

from .shard import _fault, _stage


def _home(ids: np.ndarray, shards: int) -> np.ndarray:
    """The home shard of each id: a fixed multiplicative hash."""
    h = ids.view(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    return ((h >> np.uint64(33)) % np.uint64(shards)).astype(np.int64)


class _RowLayout:
    """The base row ranges of :class:`~zv_runtime.distributed.ShardedIndex`
    (``shards`` of them, on ``_addresses``)."""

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
