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
