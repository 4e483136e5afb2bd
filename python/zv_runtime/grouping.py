"""Arrays laid out from per-row labels: the partitions of a build
(:func:`group_by_partition`) and the inverted lists of an IVF entry
(:func:`ivf_lists`)."""

from __future__ import annotations

import numpy as np

from .checks import _I32_MAX, _array, _count, _ids, _int


def group_by_partition(vectors, labels, ids=None):
    """Reorders rows so that each partition is one contiguous run, as
    :meth:`Index.build` wants them.

    Returns ``(vectors, ids, partition_keys, partition_offsets,
    partition_sizes)`` with keys ascending; ``ids`` defaults to the original
    row numbers. Rows keep their relative order within a partition.
    """
    vectors = np.asarray(vectors)
    labels = _array(labels, np.int64, "labels", 1)
    ids = np.arange(len(labels), dtype=np.int64) if ids is None else _ids(ids)
    if not len(vectors) == len(labels) == len(ids):
        raise ValueError("vectors, labels and ids must have the same length")
    _count(len(labels), "rows")
    order = np.argsort(labels, kind="stable")
    keys, offsets, sizes = np.unique(labels[order], return_index=True, return_counts=True)
    return (np.ascontiguousarray(vectors[order], dtype=np.float32), ids[order],
            keys.astype(np.int64), offsets.astype(np.int32), sizes.astype(np.int32))


def ivf_lists(ids, assignment, nlist: int):
    """Concatenated inverted lists from a per-row list number.

    Returns ``(list_ids, list_offsets)`` for :meth:`Index.set_ivf`: list c
    holds, in row order, the ids whose ``assignment`` is c.
    """
    nlist = _int(nlist, "nlist", 0, _I32_MAX - 1)
    ids = _ids(ids)
    assignment = _array(assignment, np.int64, "assignment", 1, 0, max(nlist - 1, 0))
    if len(ids) != len(assignment):
        raise ValueError("ids and assignment must have the same length")
    if len(ids) and nlist == 0:
        raise ValueError("assignment values must lie in [0, nlist), and nlist is 0")
    _count(len(ids), "ids")
    order = np.argsort(assignment, kind="stable")
    counts = np.bincount(assignment, minlength=nlist)
    offsets = np.zeros(nlist + 1, dtype=np.int32)
    np.cumsum(counts, out=offsets[1:])
    return ids[order], offsets
