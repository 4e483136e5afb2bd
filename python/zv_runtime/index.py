"""The index: one native zv_runtime index and the calls on it."""

from __future__ import annotations

import ctypes
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Optional, Tuple

import numpy as np

from . import compaction, memory, metrics, persistence
from .checks import (_I32, _I32_MAX, _ID_LIMIT, _array, _base_ids, _count, _filter, _finite,
                     _flag, _ids, _int, _ivf, _k, _key, _partitions, _ptr, _rowmeta, _rows_and_ids)
from .grouping import group_by_partition, ivf_lists  # noqa: F401 - importable from here
from .library import _lib, _native
from .locking import _ReadWriteLock, _reads, _writes
from .results import EMPTY_ID, EMPTY_SCORE, IndexStats, SearchResult
from .searches import _Searches
from .state import BaseShape, HostState, IvfEntry


# An empty metadata write carries no values, so it may widen the index only
# this far (each column costs the library about a hundred bytes).
_EMPTY_WRITE_COLUMNS = 64

# --------------------------------------------------------------------------
# The index
# --------------------------------------------------------------------------


def _repeats(ids: np.ndarray) -> bool:
    """Whether a build's ids (checked: in [0, 2**40)) hold an id twice."""
    n = len(ids)
    if n < 2:
        return False
    top = int(ids.max())
    if top < 8 * n:  # a mark per id costs less than sorting
        seen = np.zeros(top + 1, dtype=bool)
        seen[ids] = True
        return int(np.count_nonzero(seen)) < n
    return len(np.unique(ids)) < n


def _cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _host_threads(threads: int, nq: int) -> int:
    """Host threads for a batch of nq queries: never more than can help.
    Each part costs its own scratch, so threads beyond the CPUs this
    process may use, or beyond one query each, only add memory."""
    return max(1, min(threads, nq, _cpu_count()))


class _Stored:
    """An Index seen in the library's terms (stored rows and width), as
    :func:`zv_runtime.training.train_ivf` reads and registers."""

    def __init__(self, index: "Index"):
        self._index = index

    @property
    def dim(self) -> int:
        return self._index._stats().dim

    def export_visible(self):
        return self._index._export_visible()

    def export_base(self):
        return self._index._export_base()

    def set_ivf(self, key, centroids, list_ids, list_offsets, nprobe) -> None:
        self._index._set_ivf(*_ivf(key, centroids, list_ids, list_offsets, nprobe, self.dim))


class Index(_Searches):
    """One vector index: a sealed base in partitions, a delta of upserts and
    tombstones over it, IVF indexes the host trained, and row metadata.

    ``Index(dim, metric="ip", tag=0, *, prescore=True)`` creates an empty,
    unsealed index: ``dim`` in [0, 2**31 - 1] (2**31 - 2 under "l2"), ``tag``
    any int32 the host likes (only reported back), ``prescore`` the
    pre-scoring pass (see :meth:`set_prescore`). ``metric`` is what searches
    rank by:

    - ``"ip"``: inner product, scores descending;
    - ``"l2"``: squared Euclidean distance, scores ascending (nearest first);
      the library stores one extra column per row, -|x|**2 / 2, and ranks by
      inner product with the query extended by a 1, which ranks exactly as
      the distance does; the distance comes back as |q|**2 - 2 * score, so
      it carries float32 rounding relative to |q| * |x| rather than to the
      distance itself. Rows and centroids may have a Euclidean norm of at
      most :data:`~zv_runtime.metrics.L2_MAX_NORM` (1e14): beyond it that
      score cannot carry the distance in float32 (a far row would fall to
      the empty slot's score and never be found), so writes refuse them;
    - ``"cosine"``: cosine similarity, scores descending; rows and queries
      are scaled to unit length, and rows are stored that way: exports and
      :meth:`get` return the normalised rows, not the originals.

    The common spellings are taken too, in any case ("dot",
    "inner_product"; "euclidean", "sqeuclidean"; "cos", "angular"; see
    :data:`~zv_runtime.metrics.METRIC_ALIASES`); :attr:`metric` and every
    result name the canonical one. Rows holding NaN or infinity are refused
    by every write, under every metric.

    Searches return ``(ids, scores)``, in that order: not FAISS's
    ``(distances, ids)`` (see :class:`SearchResult`). ``len(index)`` is
    :meth:`visible_count`.

    Everything the index takes or returns is in the user's terms: ``dim``,
    vectors given and exported, IVF centroids, and scores in the metric's own
    units; :class:`SearchResult` names the metric.
    Release it with :meth:`close` or a ``with`` block; a closed index raises
    ValueError on every use. All arrays passed in are copied by the library;
    every result is a new NumPy array owned by the caller.

    An Index owns a native index and cannot be copied or pickled
    (``copy.copy``, ``copy.deepcopy`` and ``pickle`` raise TypeError): for an
    independent index use :meth:`compact`, to keep one across processes or
    restarts :meth:`save` and :meth:`load`.

    :meth:`search` reads the rows visible now; :meth:`search_base`,
    :meth:`search_base_partition`, :meth:`search_base_ivf` and
    :meth:`search_base_ids` read the base as built.

    Besides the native index, the object keeps what the library cannot hand
    back (:class:`~zv_runtime.state.HostState`): the partition arrays of the
    last build, the arrays of every IVF entry (a second copy, in Python
    memory) and the ids ever inserted, deleted or given metadata, so that
    :meth:`compact`, :meth:`save` and :meth:`memory_usage` can use them.
    """

    def __init__(self, dim: int, metric: str = "ip", tag: int = 0, *, prescore: bool = True):
        self._h = None
        # The extension answers single queries in C under its own lock; the
        # Python methods take the same lock for everything else.
        self._fast = _native
        self._lock = _ReadWriteLock() if _native is None else _native.ReadWriteLock()
        self._metric = metrics.check_metric(metric)
        # Stored rows are this much wider than the user's (the L2 column).
        self._extra = metrics.stored_dim(self._metric, 0)
        dim = _int(dim, "dim", 0, _I32_MAX - self._extra)
        tag = _int(tag, "tag", *_I32)
        self._prescore = _flag(prescore, "prescore")
        self._state = HostState()
        self._h = _lib.zv_index_new(dim + self._extra, tag)
        if not self._prescore:
            _lib.zv_index_set_prescore(self._h, 0)

    # -- lifecycle ---------------------------------------------------------

    @_writes
    def close(self) -> None:
        """Releases the index and everything it holds. Safe to call twice."""
        h, self._h = getattr(self, "_h", None), None
        if h:
            _lib.zv_index_free(h)

    def __enter__(self) -> "Index":
        """Returns the index; the ``with`` block closes it at its end."""
        return self

    def __exit__(self, *exc) -> None:
        """Closes the index."""
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # interpreter shutdown may have torn down ctypes
            pass

    def _no_copy(self, *args):
        raise TypeError("a zv_runtime.Index owns a native index and cannot be copied or "
                        "pickled; use compact() for an independent index, save()/load() "
                        "to keep one")

    __copy__ = __deepcopy__ = __reduce__ = __reduce_ex__ = __getstate__ = _no_copy

    @property
    def closed(self) -> bool:
        """True after :meth:`close`."""
        return not self._h

    def _handle(self):
        if not self._h:
            raise ValueError("operation on a closed zv_runtime.Index")
        return self._h

    def __repr__(self) -> str:
        if self.closed:
            return "<zv_runtime.Index closed>"
        s = self.stats()
        return (f"<zv_runtime.Index dim={s.dim} metric={self._metric} base={s.base_count} "
                f"partitions={s.partition_count} delta={self.delta_count} version={self.version}>")

    def __len__(self) -> int:
        """The rows visible now, as :meth:`visible_count`."""
        return self.visible_count()

    def __bool__(self) -> bool:
        """Always True, even for an empty index: ``if index:`` does not test
        for rows (``len(index)`` does)."""
        return True

    # -- statistics and flags ---------------------------------------------

    @_reads
    def stats(self) -> IndexStats:
        """(base_count, dim, tag, partition_count); dim is the user's."""
        s = self._stats()
        return s._replace(dim=s.dim - self._extra)

    def _stats(self) -> IndexStats:
        n, d, t, p = ctypes.c_int64(), ctypes.c_int32(), ctypes.c_int32(), ctypes.c_int32()
        _lib.zv_index_stats(self._handle(), ctypes.byref(n), ctypes.byref(d),
                            ctypes.byref(t), ctypes.byref(p))
        return IndexStats(n.value, d.value, t.value, p.value)

    @property
    def dim(self) -> int:
        """Vector dimension: the one given at creation, or of the last build."""
        return self.stats().dim

    @property
    def metric(self) -> str:
        """What searches rank by: "ip" (inner product), "l2" (squared
        Euclidean distance) or "cosine" (cosine similarity)."""
        return self._metric

    @property
    def prescore(self) -> bool:
        """Whether the pre-scoring pass is on (see :meth:`set_prescore`)."""
        return self._prescore

    @_writes
    def set_prescore(self, enabled: bool) -> None:
        """Switches the pre-scoring pass on (True, the default) or off.

        While on, every build also keeps 8-bit codes of the base rows (about
        a quarter of the vectors' bytes, see :meth:`memory_usage`), and the
        single-query scans over the base read them first to skip rows that
        provably cannot enter the top k. No result changes, bytes and ties
        included: only speed and memory do. Switching on builds the codes of
        the current base (a pass over it); off frees them. :meth:`compact`
        and :meth:`save` keep the setting."""
        enabled = _flag(enabled, "enabled")
        _lib.zv_index_set_prescore(self._handle(), int(enabled))
        self._prescore = enabled

    # -- the metric's transforms -----------------------------------------

    def _rows(self, v: np.ndarray, name: str) -> np.ndarray:
        """Checked user rows as the library stores them; ValueError naming
        ``name`` for rows no search could rank (see
        :func:`zv_runtime.metrics.check_stored`)."""
        stored = v if self._metric == "ip" else metrics.transform_rows(self._metric, v)
        return metrics.check_stored(self._metric, stored, name)

    def _user(self, v: np.ndarray) -> np.ndarray:
        """Stored rows as the user's vectors."""
        return v if self._metric == "ip" else metrics.user_rows(self._metric, v)

    def _queries(self, query):
        """(queries for the library, the user's queries), checked: their
        shape, finite values, and under "l2" a norm the scores can carry."""
        q = _array(query, np.float32, "query")
        dim = self.dim
        if q.ndim == 1 and q.shape != (dim,):
            raise ValueError(f"query must have shape ({dim},), got {q.shape}")
        if q.ndim != 1 and (q.ndim != 2 or q.shape[1] != dim):
            raise ValueError(f"queries must have shape (nq, {dim}), got {q.shape}")
        _finite(q, "query")
        if self._metric == "ip":
            return q, q
        if self._metric == "l2" and q.size:
            # The same float64 sum metric_scores turns scores into distances with.
            wide = q.astype(np.float64)
            norm = float(np.sqrt(np.einsum("...j,...j->...", wide, wide)).max())
            if norm > metrics.L2_MAX_NORM:
                raise ValueError(f"query must have a Euclidean norm of at most "
                                 f"{metrics.L2_MAX_NORM:g} under metric \"l2\", got {norm:g}")
        return metrics.transform_queries(self._metric, q), q

    def _scored(self, ids: np.ndarray, scores: np.ndarray, q: np.ndarray) -> SearchResult:
        """A result in the metric's own terms."""
        if self._metric != "ip":
            ids, scores = metrics.metric_scores(self._metric, ids, scores, q)
        return SearchResult(ids, scores, self._metric)

    @property
    def tag(self) -> int:
        """The host's opaque value given at creation."""
        return self.stats().tag

    @property
    def base_count(self) -> int:
        """Rows in the base as built, deleted and shadowed ones included."""
        return self.stats().base_count

    @property
    def partition_count(self) -> int:
        """Partitions of the base (0 before a build)."""
        return self.stats().partition_count

    @property
    @_reads
    def version(self) -> int:
        """Write counter: the number of insert/delete calls that named a row."""
        return int(_lib.zv_index_snapshot(self._handle()))

    @property
    @_reads
    def mutated(self) -> bool:
        """True once any insert or delete has named a row."""
        return bool(_lib.zv_index_mutated(self._handle()))

    @property
    @_reads
    def sealed(self) -> bool:
        """True once a base has been built."""
        return bool(_lib.zv_index_sealed(self._handle()))

    @property
    @_reads
    def delta_count(self) -> int:
        """Delta rows: one per distinct id ever inserted, deleted ones included."""
        return int(_lib.zv_index_delta_count(self._handle()))

    # -- helpers -----------------------------------------------------------

    def _topk(self, call, query, k, batch=None, threads: int = 1) -> SearchResult:
        """Runs ``call(query_ptr, k, ids_ptr, scores_ptr)`` for one query. A
        (nq, dim) batch goes in parts on host threads to ``batch(queries_ptr,
        nq, k, ids_ptr, scores_ptr)``, or to ``call`` query by query for
        searches without a batch function. Every result has k slots; those
        the library leaves hold EMPTY_ID / EMPTY_SCORE."""
        k = _k(k)
        threads = _int(threads, "threads", 1, 1024)
        q, user = self._queries(query)
        if q.ndim == 1:
            ids = np.empty(k, dtype=np.int64)
            scores = np.empty(k, dtype=np.float32)
            m = call(_ptr(q), k, _ptr(ids), _ptr(scores)) if k else 0
            if m < k:
                ids[m:] = EMPTY_ID
                scores[m:] = EMPTY_SCORE
            return self._scored(ids, scores, user)
        nq = _count(len(q), "queries")
        ids = np.empty((nq, k), dtype=np.int64)
        scores = np.empty((nq, k), dtype=np.float32)
        filled = np.full(nq, k, dtype=np.int64)  # slots the library filled, per query
        if k and nq:
            def part(lo_hi):
                lo, hi = lo_hi
                if batch is not None:
                    filled[lo:hi] = batch(_ptr(q[lo:hi]), hi - lo, k, _ptr(ids[lo:hi]),
                                          _ptr(scores[lo:hi]))
                else:
                    for i in range(lo, hi):
                        filled[i] = call(_ptr(q[i]), k, _ptr(ids[i]), _ptr(scores[i]))
            parts = _host_threads(threads, nq)
            bounds = [(nq * t // parts, nq * (t + 1) // parts) for t in range(parts)]
            if parts == 1:
                part(bounds[0])
            else:
                with ThreadPoolExecutor(max_workers=parts) as pool:
                    list(pool.map(part, bounds))
        else:
            filled[:] = 0
        if nq and filled.min() < k:
            empty = np.arange(k) >= filled[:, None]
            ids[empty] = EMPTY_ID
            scores[empty] = EMPTY_SCORE
        return self._scored(ids, scores, user)

    # -- sealed base -------------------------------------------------------

    @_writes
    def build(self, vectors, ids=None, partition_keys=None, partition_offsets=None,
              partition_sizes=None, *, allow_dim_change: bool = False) -> None:
        """Replaces the whole base with ``vectors`` (shape (n, dim)) and their
        ``ids`` (default 0..n-1, each in [0, 2**40)).

        Partitions are contiguous runs of rows: partition ``partition_keys[p]``
        (int64, ascending) spans ``partition_sizes[p]`` rows from row
        ``partition_offsets[p]``, within the n rows. Omit all three for no
        partitions, or use :func:`group_by_partition` to lay rows out from
        labels. The delta, tombstones, metadata, IVF indexes and version are
        kept.

        ``dim`` must equal the index's dimension; ``allow_dim_change=True``
        lets the build set a new one (the library refuses that while the
        index holds delta rows or IVF indexes).

        Raises ValueError (OverflowError for values outside the C types),
        changing nothing, on malformed arrays, rows holding NaN or infinity
        (or, under "l2", of Euclidean norm above
        :data:`~zv_runtime.metrics.L2_MAX_NORM`), ids outside [0, 2**40),
        more than 2**40 rows or floats, or a refused dimension change.
        """
        self._handle()
        v = _array(vectors, np.float32, "vectors", 2)
        dim = v.shape[1]
        _int(dim, "vector dimension", 0, _I32_MAX - self._extra)
        if dim != self.dim and not allow_dim_change:
            raise ValueError(f"vectors have dimension {dim} but the index has {self.dim}; "
                             "pass allow_dim_change=True to change it")
        self._build(self._rows(v, "vectors"), ids, partition_keys, partition_offsets,
                    partition_sizes)

    def _build(self, v, ids, partition_keys, partition_offsets, partition_sizes) -> None:
        """build() of rows in stored form."""
        h = self._handle()
        n, dim = v.shape
        ids = _base_ids(ids, n)
        keys, offsets, sizes = _partitions(partition_keys, partition_offsets, partition_sizes, n)
        if n > _ID_LIMIT or n * dim > _ID_LIMIT:
            raise ValueError("a base holds at most 2**40 rows and 2**40 floats")
        rc = _lib.zv_index_build(h, _ptr(v), n, dim, _ptr(ids), _ptr(keys), _ptr(offsets),
                                 _ptr(sizes), len(keys))
        if rc != 0:
            raise ValueError(f"build rejected, index unchanged: dimension {dim - self._extra} "
                             f"differs from the index's {self.dim} while it holds delta rows "
                             "or IVF indexes")
        self._state.parts = (keys.copy(), offsets.copy(), sizes.copy())
        repeats = _repeats(ids)
        self._state.base = BaseShape(n, int(ids.max()) if n else -1, repeats,
                                     memory.ids_digest(ids) if not repeats else 0)

    @_reads
    def export_base(self) -> Tuple[np.ndarray, np.ndarray]:
        """The base exactly as built, deleted and shadowed rows included:
        ``(vectors (n, dim) float32, ids (n,) int64)``. Empty before a build.
        Under "cosine" the vectors are the normalised rows as stored."""
        v, ids = self._export_base()
        return self._user(v), ids

    def _export_base(self) -> Tuple[np.ndarray, np.ndarray]:
        s = self._stats()
        v = np.empty((s.base_count, max(s.dim, 0)), dtype=np.float32)
        ids = np.empty(s.base_count, dtype=np.int64)
        n = _lib.zv_index_export_base(self._handle(), _ptr(v), _ptr(ids))
        return v[:n], ids[:n]

    # -- writes ------------------------------------------------------------

    @_writes
    def insert(self, vectors, ids) -> int:
        """Upserts rows into the delta (new ids get rows, existing delta rows
        are replaced in place, deleted ids are revived; the last duplicate in
        a call wins). ``vectors`` has shape (n, dim); ``ids`` are any int64
        values. Returns the version after the call. Rows holding NaN or
        infinity (or, under "l2", of Euclidean norm above
        :data:`~zv_runtime.metrics.L2_MAX_NORM`) raise ValueError, nothing
        written."""
        self._handle()
        v, ids = _rows_and_ids(vectors, ids, self.dim)
        return self._insert(self._rows(v, "vectors"), ids)

    def _insert(self, v, ids) -> int:
        """insert() of checked rows in stored form."""
        version = int(_lib.zv_index_insert(self._handle(), _ptr(v), _ptr(ids), len(ids)))
        if len(ids):
            self._state.add_delta(ids)
        return version

    @_writes
    def delete(self, ids) -> int:
        """Deletes ``ids`` (any int64 values) by tombstone, rows or not.
        Returns the version after the call. Base searches and IVF searches
        still see deleted base rows."""
        h = self._handle()
        ids = _ids(ids)
        version = int(_lib.zv_index_delete(h, _ptr(ids), _count(len(ids), "ids")))
        self._state.deleted.add(ids)
        return version

    # -- visible rows ------------------------------------------------------

    @_reads
    def visible_count(self) -> int:
        """Rows visible now: undeleted delta rows and unshadowed, undeleted
        base rows."""
        return int(_lib.zv_index_visible_count(self._handle()))

    @_reads
    def visible_ids(self) -> np.ndarray:
        """Ids of the visible rows in walk order (delta rows by first
        insertion, then base rows)."""
        out = np.empty(self.visible_count(), dtype=np.int64)
        n = _lib.zv_index_visible_ids(self._handle(), _ptr(out))
        return out[:n]

    @_reads
    def export_visible(self) -> Tuple[np.ndarray, np.ndarray]:
        """The visible rows in walk order: ``(vectors, ids)``. Under "cosine"
        the vectors are the normalised rows as stored."""
        v, ids = self._export_visible()
        return self._user(v), ids

    @_reads
    def _export_visible(self) -> Tuple[np.ndarray, np.ndarray]:
        count, dim = self.visible_count(), max(self._stats().dim, 0)
        v = np.empty((count, dim), dtype=np.float32)
        ids = np.empty(count, dtype=np.int64)
        n = _lib.zv_index_export_visible(self._handle(), _ptr(v), _ptr(ids))
        return v[:n], ids[:n]

    # -- rows by id and memory ---------------------------------------------

    @_reads
    def get(self, ids, *, missing: str = "nan") -> np.ndarray:
        """The visible vectors of ``ids``: shape (n, dim) float32 for n ids,
        (dim,) for one id given as a scalar. An id's visible vector is its
        delta row's, else that of its base row an id lookup finds (the last
        row built with it), as :meth:`search` and :meth:`search_candidates`
        score it.

        An id with no visible row (never written, deleted, or shadowed and
        then deleted) gives a row of NaN with ``missing="nan"`` (the
        default; a stored vector may hold NaN too, so test with
        :meth:`search_candidates` or :meth:`visible_ids` where that
        matters), or raises KeyError naming the ids with
        ``missing="raise"``.

        Costs one export of the visible rows (time and a passing copy of
        them) whatever the number of ids: fetch many ids per call."""
        if missing not in ("nan", "raise"):
            raise ValueError(f'missing must be "nan" or "raise", got {missing!r}')
        scalar = np.ndim(ids) == 0
        found, out = self._get(_ids(ids))
        if missing == "raise" and not found.all():
            absent = _ids(ids)[~found]
            raise KeyError(f"{len(absent)} id(s) have no visible row, e.g. "
                           f"{absent[:5].tolist()}")
        return out[0] if scalar else out

    @_reads
    def _get(self, want: np.ndarray):
        """(found, vectors) of checked ids; NaN rows where not found."""
        vis_v, vis_ids = self._export_visible()
        order = np.argsort(vis_ids, kind="stable")
        held = vis_ids[order]
        # The last of equal ids in walk order is the row a lookup finds.
        at = np.searchsorted(held, want, side="right") - 1
        found = at >= 0
        found[found] = held[at[found]] == want[found]
        out = np.full((len(want), self.dim), np.nan, dtype=np.float32)
        out[found] = self._user(vis_v[order[at[found]]])
        return found, out

    @_reads
    def memory_usage(self) -> dict:
        """Bytes this index holds, by part: ``base`` (vectors, ids,
        partitions, id lookup, visibility, and the pre-scoring codes while
        :attr:`prescore` is on), ``delta`` (upserted rows and
        their id map), ``tombstones``, ``metadata``, ``ivf`` (the library's
        entries), ``host`` (what this object keeps in Python beside them,
        chiefly a second copy of every IVF entry's arrays) and ``total``.

        The library does not report its memory: the figures follow from how
        each part stores what it holds; maps are sized by their growth rule,
        so they are estimates, and so is the metadata's copy by base row
        (each id with a value and within the base's id range is taken to
        have one base row; with many ids times columns the values are read
        for an even sample of the ids). Scratch memory of running searches
        is not counted."""
        s = self._stats()
        st = self._state
        shape = st.base if self.sealed else BaseShape()
        meta_ids, columns = st.meta.ids(), st.meta.columns()
        runs = [(0, 1, meta_ids)] + [(1 + first, count, ids) for first, count, ids in columns]
        parts = {
            "base": memory.base_bytes(shape.rows, s.dim, s.partition_count, shape.max_id,
                                      shape.repeats, self._prescore),
            "delta": memory.delta_bytes(st.delta.ids(), s.dim),
            "tombstones": memory.map_bytes(st.deleted.ids()),
            "metadata": memory.metadata_bytes(meta_ids, columns, self.column_count, shape.rows,
                                              self._valued(runs, shape)),
            "ivf": sum(memory.ivf_bytes(len(e.centroids), s.dim, len(e.list_ids),
                                        self._prescore and shape.rows > 0
                                        and not self._in_base_order(e.list_ids, shape))
                       for e in st.ivf.values()),
            "host": st.nbytes(),
        }
        parts["total"] = sum(parts.values())
        return parts

    @staticmethod
    def _in_base_order(list_ids: np.ndarray, shape: BaseShape) -> bool:
        """Whether lists name the base's ids row for row, so that the
        library keeps no codes of its own for them."""
        return (len(list_ids) == shape.rows and not shape.repeats
                and memory.ids_digest(list_ids) == shape.order)

    def _valued(self, runs, shape: BaseShape) -> np.ndarray:
        """Per metadata map (primary, then each column): the base rows its
        copy by base row holds, estimated as the ids it holds that lie in
        the base's id range and have a value other than -1 there. ``runs``:
        (first map, count, ids) of maps holding the same ids. Reads at most
        about 4 million values: beyond, an even sample of each run's ids."""
        valued = np.zeros(1 + self.column_count)
        budget = max(1, (1 << 22) // len(valued))  # ids read per run
        for first, count, ids in runs:
            ids = ids[(ids >= 0) & (ids <= shape.max_id)] if shape.rows else ids[:0]
            weight = 1.0
            if len(ids) > budget:
                weight = len(ids) / budget
                ids = ids[np.linspace(0, len(ids) - 1, budget).astype(np.int64)]
            step = max(1, (1 << 20) // len(valued))
            for lo in range(0, len(ids), step):
                primary, columns = self.export_rowmeta(ids[lo:lo + step])
                held = primary[:, None] if first == 0 else columns[:, first - 1:first - 1 + count]
                valued[first:first + count] += weight * np.count_nonzero(held != -1, axis=0)
        return valued

    # -- partition tuner ---------------------------------------------------

    @_reads
    def oversized_partitions(self, min_rows: int) -> Tuple[np.ndarray, np.ndarray]:
        """Partitions with at least ``min_rows`` rows (an int32), in partition
        order: ``(keys, sizes)``."""
        h = self._handle()
        min_rows = _int(min_rows, "min_rows", *_I32)
        p = self.partition_count
        keys = np.empty(p, dtype=np.int64)
        sizes = np.empty(p, dtype=np.int64)
        n = _lib.zv_index_tuner_oversized(h, min_rows, _ptr(keys), _ptr(sizes))
        return keys[:n], sizes[:n]

    # -- IVF ---------------------------------------------------------------

    @_writes
    def set_ivf(self, key: int, centroids, list_ids, list_offsets, nprobe: int) -> None:
        """Registers, or replaces whole, the IVF index under ``key`` (any
        64-bit value, signed or unsigned): ``centroids`` of shape (nlist, dim),
        the inverted lists concatenated in ``list_ids`` and cut by
        ``list_offsets`` (nlist + 1 int32 offsets; list c is
        list_ids[list_offsets[c]:list_offsets[c+1]]), and the probe count
        ``nprobe`` (an int32; 0 or less probes nothing). :func:`ivf_lists`
        builds the two list arrays.

        Centroids are in the user's space and probed by the index's metric
        (under "l2" the nearest centroids first). :meth:`train_ivf` trains
        and registers an entry in one call.

        Checked before the library sees anything (ValueError naming the
        argument, nothing changed): the offsets start at 0, never decrease
        and end at len(list_ids); listed ids lie in [0, 2**40); centroids
        are finite (and, under "l2", of Euclidean norm at most
        :data:`~zv_runtime.metrics.L2_MAX_NORM`)."""
        self._handle()
        key, c, list_ids, offsets, nprobe = _ivf(key, centroids, list_ids, list_offsets, nprobe,
                                                 self.dim)
        self._set_ivf(key, self._rows(c, "centroids"), list_ids, offsets, nprobe)

    def _set_ivf(self, key, c, list_ids, offsets, nprobe) -> None:
        """set_ivf() of checked arrays, centroids in stored form."""
        _lib.zv_index_set_ivf(self._handle(), key, len(c), nprobe, _ptr(c), _ptr(list_ids),
                              _ptr(offsets), len(list_ids))
        self._state.ivf[key] = IvfEntry(c.copy(), list_ids.copy(), offsets.copy(), nprobe)

    @_writes
    def train_ivf(self, key: int, nlist: int, *, nprobe: int = 8, iterations: int = 20,
                  max_points_per_list: int = 256, seed: int = 0,
                  max_list_size: Optional[int] = None, progress: Optional[bool] = None,
                  threads: int = 1):
        """Trains an IVF index in this index's metric and registers it under
        ``key``: k-means on a sample of at most ``nlist *
        max_points_per_list`` visible rows (drawn with ``seed``), every base
        row put in the list of its nearest centroid (at most
        ``max_list_size`` rows per list when given), then :meth:`set_ivf`
        with ``nprobe``. The assignments run on the library's own batched
        search over the centroids, split over ``threads`` host threads
        (results do not depend on it). ``progress``: a tqdm bar when the work
        takes more than about a second (None), always (True) or never
        (False); silent without tqdm.

        Returns what it did (:class:`zv_runtime.training.IvfTraining`): the
        centroids in the user's space, the list sizes, the objective per
        iteration (the last over the listed base rows), the sample size and
        the rows listed. See :func:`zv_runtime.kmeans` for the options."""
        from . import training

        self._handle()
        return training.train_ivf(_Stored(self), key, nlist, metric=self._metric, nprobe=nprobe,
                                  iterations=iterations,
                                  max_points_per_list=max_points_per_list, seed=seed,
                                  max_list_size=max_list_size, progress=progress,
                                  threads=threads)

    @_writes
    def set_ivf_nprobe(self, key: int, nprobe: int) -> None:
        """Sets the probe count (an int32) of a registered IVF index;
        ValueError when ``key`` is not registered."""
        key, nprobe = _key(key), _int(nprobe, "nprobe", *_I32)
        if _lib.zv_index_set_ivf_nprobe(self._handle(), key, nprobe) != 0:
            raise ValueError(f"no IVF index registered under key {key}")
        self._state.ivf[key].nprobe = nprobe

    @_reads
    def has_ivf(self, key: int) -> bool:
        """True when an IVF index is registered under ``key``."""
        return bool(_lib.zv_index_has_ivf(self._handle(), _key(key)))

    @_writes
    def clear_ivf(self) -> None:
        """Discards every IVF index."""
        _lib.zv_index_clear_ivf(self._handle())
        self._state.ivf.clear()

    # -- row metadata and filters -----------------------------------------

    @property
    @_reads
    def column_count(self) -> int:
        """Number of metadata columns."""
        return int(_lib.zv_index_export_rowmeta(self._handle(), _ptr(None), 0, _ptr(None),
                                                    _ptr(None)))

    @_writes
    def set_rowmeta(self, ids, primary, columns=None) -> None:
        """Writes metadata for ``ids``: a primary value each and, optionally,
        ``columns`` of shape (n, column_count); all values int64. The index
        widens to column_count columns; ValueError, changing nothing, when
        that is fewer than it already has (columns never shrink), or when a
        write of no ids would widen it past 64 columns."""
        h = self._handle()
        ids, primary, cols = _rowmeta(ids, primary, columns)
        n, width = len(ids), cols.shape[1]
        if n == 0 and width > max(_EMPTY_WRITE_COLUMNS, self.column_count):
            raise ValueError(f"an empty write may widen the index to at most "
                             f"{_EMPTY_WRITE_COLUMNS} columns, got {width}; write rows to "
                             "widen it further")
        if _lib.zv_index_set_rowmeta(h, _ptr(ids), _ptr(primary), _ptr(cols), width, n) != 0:
            raise ValueError(f"metadata rejected: {width} columns given but the index already has "
                             f"{self.column_count}; columns never shrink")
        self._state.meta.add(ids, width)

    @_reads
    def export_rowmeta(self, ids) -> Tuple[np.ndarray, np.ndarray]:
        """Metadata of ``ids``: ``(primary (n,), columns (n, column_count))``,
        -1 where absent."""
        h = self._handle()
        ids = _ids(ids)
        n = _count(len(ids), "ids")
        m = self.column_count
        primary = np.empty(n, dtype=np.int64)
        cols = np.empty((n, m), dtype=np.int64)
        _lib.zv_index_export_rowmeta(h, _ptr(ids), n, _ptr(primary), _ptr(cols))
        return primary, cols

    @_reads
    def match_ids(self, primary: Optional[int] = None, column: Optional[int] = None,
                  value: Optional[int] = None) -> np.ndarray:
        """Ids of the visible rows that pass the filter (see
        :meth:`search`), in walk order."""
        h = self._handle()
        kind, col, val = _filter(primary, column, value)
        out = np.empty(self.visible_count(), dtype=np.int64)
        n = _lib.zv_index_match_ids(h, kind, col, val, _ptr(out))
        return out[:n]

    # -- compaction and persistence ---------------------------------------

    def _compacted(self) -> dict:
        """The compacted state as arrays, rows in stored form: what compact()
        builds and save() writes (see :mod:`zv_runtime.compaction`)."""
        s = self._stats()
        vis_v, vis_ids = self._export_visible()
        # Visible delta rows come first in walk order, visible base rows follow.
        nd = int(np.count_nonzero(np.isin(vis_ids, self._state.delta_ids())))
        parts = self._state.parts
        base_ids = self.export_base()[1] if parts is not None and len(parts[0]) else None
        return compaction.compacted(
            dim=s.dim, tag=s.tag, sealed=self.sealed, metric=self._metric,
            prescore=self._prescore, vectors=vis_v, ids=vis_ids, delta=nd, base_ids=base_ids,
            parts=parts, rowmeta=self.export_rowmeta,
            ivf=[(k, e.centroids, e.list_ids, e.list_offsets, e.nprobe)
                 for k, e in sorted(self._state.ivf.items())],
            empty_columns=_EMPTY_WRITE_COLUMNS)

    @classmethod
    def _from_state(cls, st: dict) -> "Index":
        metric = st.get("metric", "ip")
        dim = st["dim"]  # stored width
        index = cls(dim - metrics.stored_dim(metric, 0), metric, st["tag"],
                    prescore=st.get("prescore", True))
        try:
            if st["sealed"]:
                index._build(_array(st["vectors"], np.float32, "vectors", 2), st["ids"],
                             st["partition_keys"], st["partition_offsets"], st["partition_sizes"])
            if len(st["delta_ids"]):
                index._insert(*_rows_and_ids(st["delta_vectors"], st["delta_ids"], dim))
            index.set_rowmeta(st["meta_ids"], st["meta_primary"], st["meta_columns"])
            for entry in st["ivf"]:
                index._set_ivf(*_ivf(*entry, dim))
        except BaseException:
            index.close()
            raise
        return index

    @_reads
    def compact(self) -> "Index":
        """A new, independent index holding only what is visible now.

        Its base is the visible rows in walk order (visible delta rows first,
        then visible base rows in row order), so its :meth:`search_base`
        returns what :meth:`search` (no filter) returns on this index,
        bytes included. Two kinds of rows come back as delta rows instead,
        ahead of the base in walk order: rows whose ids a base cannot hold
        (outside [0, 2**40)), and every row of an index that was never built
        (the copy stays unbuilt too). Kept: the dimension and tag; the
        partitions of this object's last build, each now covering its rows
        that are still visible (delta rows belong to no partition); the
        metadata of the visible ids and the column count (at most 64 when no
        visible id holds metadata); the IVF entries registered through this
        object with their current probe counts, every row that joins the
        base from the delta put in the list whose centroid scores best for
        it (as the IVF search probes and :meth:`train_ivf` lists; ties to
        the lowest list), ahead of the ids listed before, an upserted id
        leaving the list of its old base row (see
        :mod:`zv_runtime.compaction`); the :attr:`prescore` setting.
        Not kept: deleted and shadowed rows, tombstones, the metadata of ids
        with no visible row, and the version (it restarts at 0, or 1 when
        delta rows came back). This index is not changed.
        """
        self._handle()
        return self._from_state(self._compacted())

    @_reads
    def save(self, path) -> None:
        """Writes the compacted state (see :meth:`compact`: visible rows,
        partitions, metadata of the visible ids, IVF entries registered
        through this object with the rows that join the base in their lists,
        the :attr:`prescore` setting) to one NumPy
        ``.npz`` file at ``path``, exactly
        as named, with a format version field (:data:`SAVE_FORMAT_VERSION`).
        Not kept: deleted and shadowed rows, the metadata of ids with no
        visible row, the version (a loaded index starts at 0, or 1 when delta
        rows come back, as compact() says). The file is
        written next to ``path`` and renamed over it, so a failed save leaves
        an earlier file whole."""
        persistence.write(self._compacted(), path)

    @classmethod
    def load(cls, path, *, max_bytes: Optional[int] = None) -> "Index":
        """A new index from a file :meth:`save` wrote, in the state saved (see
        there for what that holds), at version 0 (1 when delta rows come
        back). A file saved before the :attr:`prescore` setting was kept
        loads with the pass on.

        The file is read without trusting it: its arrays may take at most
        ``max_bytes`` once read, by default 16 times the file's size plus
        1 MiB (a file save() wrote is stored uncompressed, so it stays far
        below); pass a larger ``max_bytes`` to load a file recompressed by
        other tools. Raises ValueError naming the file when it is not a
        zv_runtime index file, is truncated or damaged, has another format
        version, or exceeds that budget; OSError when it cannot be read."""
        st = persistence.read(path, max_bytes)
        try:
            return cls._from_state(st)
        except (ValueError, TypeError, OverflowError) as err:
            raise ValueError(f"{os.fspath(path)}: zv_runtime index file is damaged "
                             f"({err})") from None
