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

# The modules, one idea each:
#   client       ShardedIndex, what the caller sees: it checks every call,
#                sends it to the shards and merges their answers
#   calls        the client's messages to the shards' actors, and lost shards
#   layout       which shard holds which rows: base row ranges, write homes
#   shard        one shard, in a Dask actor on a worker, and the tasks that
#                build it there
#   ivf_current  the two-round IVF search over the current state
#   places       each hit's place in one index's offer order, and the merge

from .calls import ShardLostError
from .client import ShardedIndex, ShardedSearchResult
from .layout import _home  # noqa: F401 - importable from here
from .places import _Places  # noqa: F401 - importable from here

__all__ = ["ShardLostError", "ShardedIndex", "ShardedSearchResult"]
