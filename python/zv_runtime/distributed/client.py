"""The sharded index as the caller sees it: :class:`ShardedIndex`, on the
client, checks every call, sends it to the shards and merges their
answers."""

from __future__ import annotations

import os
from typing import List, Optional

import numpy as np

from .. import metrics
from ..checks import (_I32, _I32_MAX, _I64, _ID_LIMIT, _array, _count, _filter, _flag, _ids,
                      _int, _ivf, _k, _key, _partitions, _rowmeta, _rows_and_ids)
from ..grouping import ivf_lists
from ..index import Index
from ..results import EMPTY_ID, IndexStats, SearchResult
from .calls import _ShardCalls
from .ivf_current import _IvfCurrentClient
from .layout import _RowLayout, _home
from .places import _EMPTY_SCORE32, _merge
from .shard import _Shard


class ShardedSearchResult(SearchResult):
    """A :class:`~zv_runtime.SearchResult` that also says which shards did not
    answer (only ever non-empty with ``allow_partial=True``)."""

    missing_shards: tuple = ()


class ShardedIndex(_ShardCalls, _RowLayout, _IvfCurrentClient):
    """An index over the workers of ``client``; see the docstring of
    :mod:`zv_runtime.distributed`.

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
        from .. import training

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
        from .. import compaction
        from ..index import _EMPTY_WRITE_COLUMNS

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
        from .. import persistence

        self._check_open()
        persistence.write(self._compacted(), path)

    @classmethod
    def load(cls, client, path, shards: Optional[int] = None, *,
             max_bytes: Optional[int] = None) -> "ShardedIndex":
        """A new ShardedIndex on ``client`` (``shards`` as in the
        constructor) from a file :meth:`save` or :meth:`Index.save` wrote,
        read as :meth:`Index.load` reads it (same checks, same errors)."""
        from .. import persistence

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


class _Rows:
    """The visible rows of a ShardedIndex in walk order, fetched from the
    shards only where taken (k-means takes its sample so)."""

    def __init__(self, n, dim, fetch):
        self.shape, self._fetch = (n, dim), fetch

    def take(self, at, axis=0, out=None, mode="raise"):
        return self._fetch(np.asarray(at, np.int64))


def _compute(client, *values):
    return client.compute(list(values), sync=True)
