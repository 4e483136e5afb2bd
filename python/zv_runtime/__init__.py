"""Python binding for zv_runtime, an in-process vector index runtime.

The binding loads ``libzv_runtime.so`` through :mod:`ctypes` and wraps the
library's C functions in one class, :class:`Index`, plus a few module
functions. A small compiled extension that ``pip install`` builds beside the
library answers single-query searches in C (a few microseconds a call),
calling the same library; batches, and every call where the extension was
not built or ``ZV_RUNTIME_EXTENSION=off`` is set, go through ctypes, with
the same results and errors (:func:`extension_path` tells which). NumPy
arrays go to the library without copies when they are already C-contiguous,
aligned, native-order arrays of the expected dtype (float32 vectors, int64
ids and values); anything else is converted once into such an array, never
passed as it is. Integer
arguments are range-checked exactly: a value the C type cannot hold raises
OverflowError, one it can hold but the call does not allow raises ValueError;
both name the argument and its range.

Searches: :meth:`Index.search` is the exact search over the rows visible
now (writes seen), with metadata filters as keyword arguments; the
``search_base*`` methods read the base as built and ignore writes. Every
search takes ``threads=``.

Search results (:class:`SearchResult`): every search returns ``(ids,
scores)``, ids first, the reverse of FAISS's ``(distances, ids)`` (unpacked
the FAISS way round, ``D, I = ...``, a result raises ValueError), with k
slots per query, whatever the search and whatever the index
holds (before a build too). One query of shape (dim,) gives arrays of shape
(k,); a batch of shape (nq, dim) gives (nq, k), row i equal byte for byte to
the search of query i alone. Unreached slots hold :data:`EMPTY_ID` and
:data:`EMPTY_SCORE`; they always come after the hits, and
:meth:`SearchResult.hits` drops them. A key that names nothing (a partition
or an IVF entry) raises ValueError.

Where the library is found, first match wins:

1. the file named by the environment variable ``ZV_RUNTIME_LIBRARY``; a
   relative path is taken from the current directory at import time, and the
   variable is set to the absolute path so child processes load the same file;
2. the ``libzv_runtime.so.1`` that ``pip install`` built into this package;
3. the dynamic loader's search (``LD_LIBRARY_PATH``, ``ld.so.cache``, the
   system library directories), as ``libzv_runtime.so.1``;
4. ``lib/`` and ``lib64/`` under ``sys.prefix``, ``/usr/local`` and ``/usr``;
5. ``build/release/engine`` of a source checkout this package sits in.

Example::

    import numpy as np
    import zv_runtime

    with zv_runtime.Index(dim=4) as index:
        index.build(np.eye(4, dtype=np.float32), ids=[10, 11, 12, 13])
        ids, scores = index.search(np.array([0, 1, 0, 0], np.float32), k=2)

Threads: an Index may be shared between threads. Calls that only read
(searches, exports, stats) run together (the GIL is released during each
library call); a write (build, insert, delete, set_rowmeta, set_ivf,
set_ivf_nprobe, clear_ivf, close) waits until the calls running on that
index are done and runs alone, so a close() during a search takes effect
after it and later calls raise ValueError. Different indexes are
independent.

Rows and centroids holding NaN or infinity are refused by every write
(ValueError naming the argument), and under ``"l2"`` so are those of
Euclidean norm above :data:`zv_runtime.metrics.L2_MAX_NORM`.

Modules: ``library`` (loading, prototypes), ``checks`` (the one argument
checker, also used by ``distributed``), ``results``, ``state`` (what the
Index keeps beside the native index), ``memory`` (what each part of an index
holds, in bytes), ``index``, ``locking`` (the lock every Index call takes),
``searches`` (the Index's searches and which path answers each),
``grouping`` (:func:`group_by_partition`, :func:`ivf_lists`),
``compaction`` (the compacted state, shared by ``compact()`` and ``save()``
of both indexes), ``persistence`` (the file format) and ``distributed`` (the
sharded index, a package of its own).
"""

from .grouping import group_by_partition, ivf_lists
from .index import Index
from .library import (FORMAT_VERSION, extension_path, format_version, library_path,
                      tuner_defaults)
from .persistence import SAVE_FORMAT_VERSION
from .results import EMPTY_ID, EMPTY_SCORE, IndexStats, SearchResult
from .training import kmeans

__all__ = [
    "EMPTY_ID",
    "EMPTY_SCORE",
    "FORMAT_VERSION",
    "SAVE_FORMAT_VERSION",
    "Index",
    "IndexStats",
    "SearchResult",
    "extension_path",
    "format_version",
    "group_by_partition",
    "ivf_lists",
    "kmeans",
    "library_path",
    "tuner_defaults",
]

__version__ = "2.2.0"
