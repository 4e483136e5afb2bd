"""The searches of an Index, and which path answers each call: the compiled
extension answers one query in C when it can; the Python form, through
ctypes, answers everything else and raises every error."""

from __future__ import annotations

from typing import Optional

import numpy as np

from .checks import _I32, _I64, _count, _filter, _ids, _int, _key, _ptr
from .library import _lib
from .locking import _reads
from .results import SearchResult


_SEARCH_RESULT_DOC = """
        Returns a :class:`SearchResult` ``(ids, scores)``, best first, with k
        slots per query, whatever the search and the index hold: shape (k,)
        for one query of shape (dim,), (nq, k) for queries of shape (nq, dim),
        row i equal to the search of query i alone. At most {slots} slots
        hold hits; the rest hold EMPTY_ID / EMPTY_SCORE after them, and
        ``.hits()`` drops them. Ties keep the order in which rows are offered:
        {order}.

        **Ids first, then scores**: ``ids, scores = index.search(...)``, the
        reverse of FAISS's ``(distances, ids)``. Unpacked the FAISS way round
        (``D, I = ...``) the result raises ValueError.{threads}"""

_THREADS_DOC = """

        A batch runs as one library call that reads each block of rows once
        for all its queries. ``threads=n`` (1 to 1024) splits it into parts
        run on host threads at once (the GIL is released in each call):
        min(n, the CPUs this process may use, nq) of them, as more could not
        run at once and each costs its own scratch memory. Results are
        identical whatever n."""

_THREADS_EACH_DOC = """

        A batch runs query by query (the library has no batch form of this
        search). ``threads=n`` (1 to 1024) spreads the queries over
        min(n, the CPUs this process may use, nq) host threads (the GIL is
        released in each call). Results are identical whatever n."""


def _doc(slots: str, order: str, batched: bool = True):
    def deco(fn):
        fn.__doc__ = fn.__doc__.rstrip() + "\n" + _SEARCH_RESULT_DOC.format(
            slots=slots, order=order, threads=_THREADS_DOC if batched else _THREADS_EACH_DOC)
        return fn
    return deco


class _Searches:
    """The search methods of :class:`~zv_runtime.index.Index`, which runs
    them through its ``_topk`` (host threads over the library's calls) and
    its lock."""

    # -- searches ----------------------------------------------------------
    #
    # search() sees the current state (every visible row, writes included);
    # the search_base* family reads the base as built and ignores writes.
    #
    # Each public method offers the call to the extension first, which
    # answers one query in C or returns None; the method's Python form (the
    # _search* below it) answers everything else and raises every error.

    def _answer(self, name: str, *args) -> SearchResult:
        fast = self._fast
        got = None if fast is None else getattr(fast, name)(self, *args)
        return got if got is not None else getattr(self, "_" + name)(*args)

    @_doc("k", "walk order (delta rows by first insertion, then base rows), so delta rows "
          "win ties")
    def search(self, query, k: int, *, primary: Optional[int] = None,
               column: Optional[int] = None, value: Optional[int] = None,
               ivf: Optional[int] = None, nprobe: Optional[int] = None,
               threads: int = 1) -> SearchResult:
        """Exact top-k over the rows visible now: the delta's upserts and the
        base rows they neither shadow nor are deleted, so deleted ids never
        come back and an upserted id scores with its new vector. Works
        before a build (delta rows only).

        Filters (keyword only): none passes every visible row;
        ``primary=v`` passes rows whose primary value is v; ``column=j,
        value=v`` rows whose column j holds v (see :meth:`set_rowmeta`).

        ``ivf=key`` makes it approximate over the same rows: every visible
        delta row that passes the filter, then the visible, passing base rows
        of the ``nprobe`` lists whose centroids score best (default: the
        entry's stored probe count), and further lists in that order while
        fewer than k rows have been offered, so a selective filter still
        fills k slots whenever k rows pass. Delta rows count towards k; the
        whole visible delta is scored on every call, so compact or rebuild
        a large one. Raises ValueError when ``key`` is not registered."""
        return self._answer("search", query, k, primary, column, value, ivf, nprobe, threads)

    @_reads
    def _search(self, query, k, primary, column, value, ivf, nprobe, threads) -> SearchResult:
        h = self._handle()
        kind, col, val = _filter(primary, column, value)
        if ivf is not None:
            key = _key(ivf)
            entry = self._state.ivf.get(key)
            if entry is None or not _lib.zv_index_has_ivf(h, key):
                raise ValueError(f"no IVF index registered under key {key}")
            probes = entry.nprobe if nprobe is None else _int(nprobe, "nprobe", *_I32)

            def batch(q, n, k, i, s):
                return _lib.zv_index_search_ivf_current(h, key, probes, kind, col, val, q, n, k,
                                                        i, s)
            return self._topk(lambda q, k, i, s: batch(q, 1, k, i, s), query, k, batch, threads)
        if nprobe is not None:
            raise ValueError("nprobe goes with ivf=")
        return self._topk(
            lambda q, k, i, s: _lib.zv_index_search_filtered(h, kind, col, val, q, k, i, s),
            query, k,
            lambda q, n, k, i, s: _lib.zv_index_search_filtered_batch(h, kind, col, val, q, n, k,
                                                                      i, s),
            threads)

    def search_filtered(self, query, k: int, primary: Optional[int] = None,
                        column: Optional[int] = None, value: Optional[int] = None,
                        threads: int = 1) -> SearchResult:
        """The same as :meth:`search` with the filter given by position or
        keyword; kept for callers of earlier versions."""
        return self.search(query, k, primary=primary, column=column, value=value,
                           threads=threads)

    @_doc("min(k, base rows) (none before a build)", "row order")
    def search_base(self, query, k: int, *, threads: int = 1) -> SearchResult:
        """Exact top-k over every row of the base as built: writes are not
        seen (deleted rows and the old vectors of upserted ids may come
        back, delta rows never do). :meth:`search` sees them."""
        return self._answer("search_base", query, k, threads)

    @_reads
    def _search_base(self, query, k, threads) -> SearchResult:
        h = self._handle()
        return self._topk(lambda q, k, i, s: _lib.zv_index_search_full(h, q, k, i, s), query, k,
                          lambda q, n, k, i, s: _lib.zv_index_search_full_batch(h, q, n, k, i, s),
                          threads)

    @_doc("min(k, partition size)", "row order")
    def search_base_partition(self, partition_key: int, query, k: int, *,
                              threads: int = 1) -> SearchResult:
        """Exact top-k over the base rows of the partition ``partition_key``
        (an int64), as built: writes are not seen. Raises ValueError when
        the base has no such partition."""
        return self._answer("search_base_partition", partition_key, query, k, threads)

    @_reads
    def _search_base_partition(self, partition_key, query, k, threads) -> SearchResult:
        h, key = self._handle(), _int(partition_key, "partition_key", *_I64, _I64)
        keys = self._state.parts[0] if self._state.parts is not None else np.empty(0, np.int64)
        at = int(np.searchsorted(keys, key))
        if at == len(keys) or keys[at] != key:
            raise ValueError(f"no partition with key {key} in the base")
        return self._topk(
            lambda q, k, i, s: _lib.zv_index_search_partition(h, key, q, k, i, s), query, k,
            lambda q, n, k, i, s: _lib.zv_index_search_partition_batch(h, key, q, n, k, i, s),
            threads)

    @_doc("k", "probe order, then list order")
    def search_base_ivf(self, key: int, query, k: int, *, threads: int = 1) -> SearchResult:
        """Approximate top-k through the IVF index under ``key``: probes the
        nprobe best-scoring centroids' lists and scores their ids' base
        rows as built (writes are not seen). Raises ValueError when ``key``
        is not registered."""
        return self._answer("search_base_ivf", key, query, k, threads)

    @_reads
    def _search_base_ivf(self, key, query, k, threads) -> SearchResult:
        h, key = self._handle(), _key(key)
        if not _lib.zv_index_has_ivf(h, key):
            raise ValueError(f"no IVF index registered under key {key}")
        return self._topk(lambda q, k, i, s: _lib.zv_index_search_ivf(h, key, q, k, i, s), query, k,
                          lambda q, n, k, i, s: _lib.zv_index_search_ivf_batch(h, key, q, n, k, i, s),
                          threads)

    @_doc("min(k, len(ids)) (none before a build)", "the order of ``ids``", batched=False)
    def search_base_ids(self, ids, query, k: int, *, threads: int = 1) -> SearchResult:
        """Top-k over chosen base ids (each resolved to its base row; ids
        without one are passed over). No delta, no tombstones."""
        return self._answer("search_base_ids", ids, query, k, threads)

    @_reads
    def _search_base_ids(self, ids, query, k, threads) -> SearchResult:
        h, ids = self._handle(), _ids(ids)
        n = _count(len(ids), "ids")
        return self._topk(lambda q, k, i, s: _lib.zv_index_scatter_topk(h, _ptr(ids), n, q, k, i, s),
                          query, k, threads=threads)

    @_doc("k", "the order of ``ids``", batched=False)
    def search_candidates(self, ids, query, k: int, *, threads: int = 1) -> SearchResult:
        """Top-k over candidate ids under the current writes: each scored with
        its delta row, else its base row; deleted ids and ids without a row are
        passed over. Works without a base."""
        return self._answer("search_candidates", ids, query, k, threads)

    @_reads
    def _search_candidates(self, ids, query, k, threads) -> SearchResult:
        h, ids = self._handle(), _ids(ids)
        n = _count(len(ids), "ids")
        return self._topk(lambda q, k, i, s: _lib.zv_index_search_mvcc(h, _ptr(ids), n, q, k, i, s),
                          query, k, threads=threads)
