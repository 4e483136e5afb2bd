"""The one argument checker: every integer and array a caller hands the
library (through :class:`~zv_runtime.Index` or the Dask layer) passes here
first. Integer arguments are range-checked exactly: a value the C type cannot
hold raises OverflowError, one it can hold but the call does not allow raises
ValueError; both name the argument and its range. Arrays become C-contiguous,
aligned, native-order arrays of the expected dtype, copied only when needed.
"""

from __future__ import annotations

import operator
from typing import Optional, Tuple

import numpy as np

_I32 = (-(2**31), 2**31 - 1)
_I64 = (-(2**63), 2**63 - 1)
_I32_MAX = _I32[1]
_ID_LIMIT = 2**40  # base ids lie in [0, 2**40)


def _int(value, name: str, lo: int, hi: int, ctype: Tuple[int, int] = _I32) -> int:
    """`value` as a Python int in [lo, hi], compared exactly. OverflowError when
    the C type (range `ctype`) cannot hold it, ValueError when it can but the
    call does not allow it."""
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if not lo <= v <= hi:
        err = OverflowError if not ctype[0] <= v <= ctype[1] else ValueError
        raise err(f"{name} must lie in [{lo}, {hi}], got {v}")
    return v


def _flag(value, name: str) -> bool:
    """A switch: a bool (Python's or NumPy's) or the integer 0 or 1."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    return bool(_int(value, name, 0, 1))


def _key(key) -> int:
    """An IVF key: any 64-bit pattern, given as a signed or unsigned value."""
    k = _int(key, "IVF key", -(2**63), 2**64 - 1, (-(2**63), 2**64 - 1))
    return k & (2**64 - 1)


_INT_RANGE = {np.dtype(np.int64): _I64, np.dtype(np.int32): _I32}


def _array(a, dtype, name: str, ndim: Optional[int] = None, lo: Optional[int] = None,
           hi: Optional[int] = None) -> np.ndarray:
    """`a` as a C-contiguous, aligned, native-order array of `dtype`: the same
    object when it already is one, otherwise a converted copy. Integer
    conversions are exact: every value must lie in [lo, hi] (by default the
    dtype's range), compared as integers."""
    dtype = np.dtype(dtype)
    if (isinstance(a, np.ndarray) and a.dtype == dtype and a.flags.c_contiguous
            and a.flags.aligned):
        arr = a  # dtype equality implies native byte order
    else:
        src = np.asarray(a)
        if dtype.kind == "i" and src.size:
            if src.dtype.kind == "O":
                try:
                    vals = [operator.index(x) for x in src.flat]
                except TypeError:
                    raise ValueError(f"{name} must hold integers") from None
                low, high = min(vals), max(vals)
            elif src.dtype.kind in "iub":
                low, high = int(src.min()), int(src.max())
            else:
                raise ValueError(f"{name} must hold integers, got dtype {src.dtype}")
            tlo, thi = _INT_RANGE[dtype]
            if low < tlo or high > thi:
                bad = low if low < tlo else high
                raise OverflowError(f"{name} must hold values in [{tlo}, {thi}], got {bad}")
        arr = np.array(src, dtype=dtype, order="C")  # a fresh, aligned, native copy
    if ndim is not None and arr.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, got shape {arr.shape}")
    if arr.size and dtype.kind == "i" and (lo is not None or hi is not None):
        low, high = int(arr.min()), int(arr.max())
        lo_, hi_ = (lo if lo is not None else _INT_RANGE[dtype][0],
                    hi if hi is not None else _INT_RANGE[dtype][1])
        if low < lo_ or high > hi_:
            raise ValueError(f"{name} must hold values in [{lo_}, {hi_}], "
                             f"got {low if low < lo_ else high}")
    return arr


def _finite(arr: np.ndarray, name: str) -> np.ndarray:
    """`arr` (a float array) unchanged; ValueError naming `name` when it holds
    NaN or infinity, which no search could rank."""
    if arr.size and not np.isfinite(arr).all():
        raise ValueError(f"{name} must hold finite values, found NaN or infinity")
    return arr


def _ids(ids, name="ids", lo=None, hi=None) -> np.ndarray:
    arr = _array(ids, np.int64, name, lo=lo, hi=hi)
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-dimensional, got shape {arr.shape}")
    return arr


# Stands in for empty arrays, which the library never reads or writes, so that
# no call ever receives a null pointer.
_EMPTY = np.zeros(8, dtype=np.int64)


def _ptr(arr: Optional[np.ndarray]) -> int:
    return _EMPTY.ctypes.data if arr is None or arr.size == 0 else arr.ctypes.data


def _count(n: int, name: str) -> int:
    if n > _I32_MAX:
        raise ValueError(f"{name}: at most {_I32_MAX} per call, got {n}")
    return n


def _filter(primary, column, value):
    """(kind, column, value) of the C filter triple."""
    if primary is not None:
        if column is not None or value is not None:
            raise ValueError("filter on primary=... or on column=..., value=..., not both")
        return 1, 0, _int(primary, "primary", *_I64, _I64)
    if column is None and value is None:
        return 0, 0, 0
    if column is None or value is None:
        raise ValueError("a column filter needs both column= and value=")
    return 2, _int(column, "column", 0, _I32_MAX), _int(value, "value", *_I64, _I64)


def _vectors(vectors, dim: int, name: str = "vectors") -> np.ndarray:
    """Rows of dimension ``dim`` as a (n, dim) float32 array; a flat array
    of a multiple of dim values is taken as rows."""
    arr = _array(vectors, np.float32, name)
    if arr.ndim == 1 and dim > 0 and arr.size % dim == 0 and arr.size:
        arr = arr.reshape(-1, dim)
    if arr.ndim != 2 or arr.shape[1] != max(dim, 0):
        raise ValueError(f"{name} must have shape (n, {dim}), got {arr.shape}")
    return arr


def _rows_and_ids(vectors, ids, dim: int):
    """An insert's rows and ids, the same number of each."""
    v = _vectors(vectors, dim)
    ids = _ids(ids)
    if len(ids) != len(v):
        raise ValueError(f"got {len(v)} vectors but {len(ids)} ids")
    _count(len(ids), "ids")
    return v, ids


def _base_ids(ids, n: int) -> np.ndarray:
    """A build's ids: default 0..n-1, each in [0, 2**40)."""
    ids = np.arange(n, dtype=np.int64) if ids is None else _ids(ids, "ids", 0, _ID_LIMIT - 1)
    if len(ids) != n:
        raise ValueError(f"got {n} vectors but {len(ids)} ids")
    return ids


def _partitions(keys, offsets, sizes, n: int):
    """A build's partition arrays (keys int64 ascending, offsets and sizes
    int32, each partition within the n rows); all None for no partitions."""
    parts = (keys, offsets, sizes)
    if all(x is None for x in parts):
        return np.empty(0, np.int64), np.empty(0, np.int32), np.empty(0, np.int32)
    if any(x is None for x in parts):
        raise ValueError("give partition_keys, partition_offsets and partition_sizes together")
    keys = _array(keys, np.int64, "partition_keys", 1)
    offsets = _array(offsets, np.int32, "partition_offsets", 1, 0, _I32_MAX)
    sizes = _array(sizes, np.int32, "partition_sizes", 1, 0, _I32_MAX)
    if not len(keys) == len(offsets) == len(sizes):
        raise ValueError("partition arrays must have the same length")
    _count(len(keys), "partitions")
    if np.any(keys[1:] < keys[:-1]):
        raise ValueError("partition_keys must be ascending")
    if len(keys) and int((offsets.astype(np.int64) + sizes).max()) > n:
        raise ValueError(f"every partition must lie within the {n} rows")
    return keys, offsets, sizes


def _ivf(key, centroids, list_ids, list_offsets, nprobe, dim: int):
    """A registration's arguments: (key, centroids, list_ids, list_offsets,
    nprobe). The offsets must cut list_ids into nlist lists exactly:
    nlist + 1 values, non-decreasing, from 0 to len(list_ids); listed ids
    lie in [0, 2**40), where base ids are."""
    key = _key(key)
    c = _vectors(centroids, dim, "centroids")
    list_ids = _ids(list_ids, "list_ids", 0, _ID_LIMIT - 1)
    offsets = _array(list_offsets, np.int32, "list_offsets", 1)
    nprobe = _int(nprobe, "nprobe", *_I32)
    nlist = _count(len(c), "centroids")
    n = _count(len(list_ids), "list_ids")
    if len(offsets) != nlist + 1:
        raise ValueError(f"list_offsets must hold nlist + 1 = {nlist + 1} values, "
                         f"got {len(offsets)}")
    if offsets[0] != 0 or offsets[-1] != n:
        raise ValueError(f"list_offsets must start at 0 and end at len(list_ids) = {n}, "
                         f"got {int(offsets[0])} and {int(offsets[-1])}")
    if np.any(offsets[1:] < offsets[:-1]):
        raise ValueError("list_offsets must be non-decreasing")
    return key, c, list_ids, offsets, nprobe


def _rowmeta(ids, primary, columns):
    """A metadata write: (ids, primary, columns of shape (n, width))."""
    ids = _ids(ids)
    primary = _ids(primary, "primary")
    n = _count(len(ids), "ids")
    if len(primary) != n:
        raise ValueError(f"got {n} ids but {len(primary)} primary values")
    if columns is None:
        cols = np.empty((n, 0), dtype=np.int64)
    else:
        cols = _array(columns, np.int64, "columns")
        if cols.ndim == 1:
            cols = cols.reshape(n, -1) if n else cols.reshape(0, cols.size)
        if cols.ndim != 2 or cols.shape[0] != n:
            raise ValueError(f"columns must have shape ({n}, column_count), got {cols.shape}")
    _count(cols.shape[1], "columns")
    return ids, primary, cols


def _k(k) -> int:
    return _int(k, "k", 0, _I32_MAX)
