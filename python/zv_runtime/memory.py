"""What an index's parts hold, in bytes, from the library's storage rules.

The library has no call that reports its memory, so the figures follow from
how each part stores what it holds (rows, ids, maps). They count what is
touched: the spare capacity of a growing list is address space the library
has not written, not memory. Maps are sized by their growth rule from the
ids they hold; that part is an estimate (a batch may reserve ahead).
"""

from __future__ import annotations

import numpy as np

# Rows at or past this count use the hashed id lookup (32-bit dense entries).
_NO_ROW = 2**32 - 1


def _round64(n: int) -> int:
    return (n + 63) & ~63


def hashed_map_bytes(keys: int) -> int:
    """An open-addressing map of ``keys`` keys: 16-byte slots, a power of two
    of them (at least 16), at most three quarters full."""
    if keys <= 0:
        return 0
    cap = 16
    while keys * 4 > cap * 3:
        cap *= 2
    return cap * 16


def map_bytes(ids: np.ndarray) -> int:
    """An id map holding ``ids`` (unique, sorted): dense (8 bytes a value and
    a presence bit, up to the largest id) while the ids are non-negative and
    below four times their count, hashed otherwise."""
    n = len(ids)
    if not n:
        return 0
    if ids[0] >= 0 and int(ids[-1]) < max(4 * n, 64):
        cap = _round64(int(ids[-1]) + 1)
        return cap * 8 + cap // 8
    return hashed_map_bytes(n)


def code_bytes(rows: int, dim: int, table: bool = True) -> int:
    """The 8-bit pre-scoring codes of ``rows`` rows, while the pass is on:
    4 * ceil(dim / 4) + 12 bytes a row (rows taken 16 at a time), 12 a
    column and 1 KB after the last row, and with ``table`` the encoders'
    table, 256 bytes per 16 columns plus 64 (kept for re-encoding); none
    for no rows or a dim outside 1 to 65536."""
    if rows <= 0 or not 1 <= dim <= 65536:
        return 0
    return ((rows + 15) // 16 * 16 * (4 * ((dim + 3) // 4) + 12) + 12 * dim + 1024
            + (256 * ((dim + 15) // 16) + 64 if table else 0))


def ids_digest(ids: np.ndarray) -> int:
    """A digest of ``ids`` in their order, to tell whether an IVF entry's
    lists name the base's ids row for row."""
    weights = np.arange(1, 2 * len(ids), 2, dtype=np.uint64)
    with np.errstate(over="ignore"):
        return int((ids.view(np.uint64) * weights).sum(dtype=np.uint64))


def base_bytes(rows: int, dim: int, partitions: int, max_id: int, repeats: bool,
               prescore: bool = True) -> int:
    """The sealed base: vectors, ids, the partition table, the id lookup
    (a 4-byte entry per id up to the largest while that is below 4 rows +
    4096, a hashed map otherwise), the chain of repeated ids and the
    visibility bits, and with ``prescore`` the codes (:func:`code_bytes`)."""
    if rows <= 0:
        return partitions * 16
    dense = max_id < 4 * rows + 4096 and rows < _NO_ROW
    lookup = (max_id + 1) * 4 if dense else hashed_map_bytes(rows)
    return (rows * max(dim, 0) * 4 + rows * 8 + partitions * 16 + lookup
            + (rows * 8 if repeats else 0) + (rows + 63) // 64 * 8
            + (code_bytes(rows, dim) if prescore else 0))


def delta_bytes(ids: np.ndarray, dim: int) -> int:
    """Delta rows: a vector, an id and a version each, a visibility bit, and
    the map from id to row."""
    d = len(ids)
    return d * (max(dim, 0) * 4 + 16) + (d + 63) // 64 * 8 + map_bytes(ids)


# A map's copy by base row stays sparse while at most one base row in this
# many holds a value.
_SPARSE_SHARE = 64


def row_copy_bytes(valued: int, base_rows: int) -> int:
    """One metadata map's copy by base row, with ``valued`` base rows holding
    a value other than -1: nothing while none does, a 16-byte (row, value)
    pair each while at most one base row in 64 does, 8 bytes a base row
    beyond."""
    if valued <= 0 or base_rows <= 0:
        return 0
    return valued * 16 if valued <= base_rows // _SPARSE_SHARE else base_rows * 8


def metadata_bytes(ids: np.ndarray, column_ids, columns: int, base_rows: int, valued) -> int:
    """Metadata: the map of primary values over ``ids`` (every id written),
    one map per column over the ids written to it (``column_ids``: (first
    column, count, ids) of runs of columns holding the same ids), each
    map's copy by base
    row (:func:`row_copy_bytes`, ``valued`` giving the base rows with a
    value, primary first, then column by column) and about a hundred bytes
    of bookkeeping per column."""
    maps = map_bytes(ids) + sum(count * map_bytes(held) for _, count, held in column_ids)
    return (maps + sum(row_copy_bytes(int(v), base_rows) for v in valued) + columns * 112)


def ivf_bytes(nlist: int, dim: int, listed: int, list_codes: bool = False) -> int:
    """One IVF entry: centroids, their pre-scoring codes (kept whatever
    :attr:`Index.prescore` says), offsets, each listed id with its base row,
    and with ``list_codes`` (the pass on, a sealed base, and lists that do
    not name the base's ids row for row) the codes of the listed rows in
    list order."""
    return (nlist * max(dim, 0) * 4 + code_bytes(nlist, dim) + (nlist + 1) * 4 + listed * 16
            + (code_bytes(listed, dim, table=False) if list_codes else 0))
