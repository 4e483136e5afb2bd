"""What an :class:`~zv_runtime.Index` remembers beside its native index."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

import numpy as np


@dataclass
class IvfEntry:
    """One IVF entry as registered: a second copy of its arrays, in Python
    memory, and its current probe count."""

    centroids: np.ndarray
    list_ids: np.ndarray
    list_offsets: np.ndarray
    nprobe: int


class IdSet:
    """Ids written so far, as unique chunks merged lazily, so that adding
    ids costs time in their own number and not in the number held."""

    def __init__(self):
        self._chunks: List[np.ndarray] = []
        self._merged = 0  # length of _chunks[0] after the last merge
        self._held = 0    # total length of the chunks

    def add(self, ids: np.ndarray) -> None:
        if not len(ids):
            return
        chunk = np.unique(ids)
        self._chunks.append(chunk)
        self._held += len(chunk)
        if self._held > 2 * self._merged + 4096:
            self.ids()

    def ids(self) -> np.ndarray:
        """Every id added, unique and sorted."""
        if len(self._chunks) != 1:
            self._chunks = [np.unique(np.concatenate(self._chunks or [np.empty(0, np.int64)]))]
            self._merged = self._held = len(self._chunks[0])
        return self._chunks[0]

    def nbytes(self) -> int:
        return sum(c.nbytes for c in self._chunks)


class MetaIds:
    """The ids given metadata, by the column count of the write. A write of
    w columns puts its ids in the primary map and in the maps of columns 0
    to w - 1, and the count never decreases, so column j's map holds the
    ids of the writes of more than j columns."""

    def __init__(self):
        self.by_width: Dict[int, IdSet] = {}

    def add(self, ids: np.ndarray, width: int) -> None:
        self.by_width.setdefault(width, IdSet()).add(ids)

    def ids(self) -> np.ndarray:
        """Every id written, unique and sorted."""
        sets = [s.ids() for s in self.by_width.values()]
        return np.unique(np.concatenate(sets)) if len(sets) > 1 else (
            sets[0] if sets else np.empty(0, np.int64))

    def columns(self) -> List[Tuple[int, int, np.ndarray]]:
        """(first column, count, ids): runs of consecutive columns whose maps
        hold the same ids, in column order."""
        out, held = [], np.empty(0, np.int64)
        widths = sorted(self.by_width, reverse=True)
        for at, w in enumerate(widths):
            held = np.union1d(held, self.by_width[w].ids())  # writes of w columns or more
            below = widths[at + 1] if at + 1 < len(widths) else 0
            if w > below:
                out.append((below, w - below, held))
        return out[::-1]

    def nbytes(self) -> int:
        return sum(s.nbytes() for s in self.by_width.values())


@dataclass
class BaseShape:
    """What the size of the library's id lookup depends on: the base's row
    count, its largest id and whether any id repeats; and a digest of the
    ids in row order (:func:`~zv_runtime.memory.ids_digest`), which tells
    whether an IVF entry's lists name the base rows in order."""

    rows: int = 0
    max_id: int = -1
    repeats: bool = False
    order: int = 0


@dataclass
class HostState:
    """The state the C interface cannot hand back, kept so that
    ``compact()``, ``save()`` and ``memory_usage()`` can use it. Each write
    through the Index updates it only after the library accepted the call,
    and under the index's write lock, so the two never disagree.

    - ``parts``: (keys, offsets, sizes) of the last build; None before one.
    - ``base``: the :class:`BaseShape` of the last build.
    - ``ivf``: key -> :class:`IvfEntry` for every registered IVF entry.
    - ``delta``: the ids that hold a delta row (every id ever inserted,
      deleted ones included).
    - ``deleted``: every id ever deleted (each holds a tombstone).
    - ``meta``: every id ever given metadata (:class:`MetaIds`).
    """

    parts: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]] = None
    base: BaseShape = field(default_factory=BaseShape)
    ivf: Dict[int, IvfEntry] = field(default_factory=dict)
    delta: IdSet = field(default_factory=IdSet)
    deleted: IdSet = field(default_factory=IdSet)
    meta: MetaIds = field(default_factory=MetaIds)

    def add_delta(self, ids: np.ndarray) -> None:
        self.delta.add(ids)

    def delta_ids(self) -> np.ndarray:
        """Every id that has a delta row, unique and sorted."""
        return self.delta.ids()

    def nbytes(self) -> int:
        """Bytes of the arrays held here."""
        parts = sum(a.nbytes for a in self.parts) if self.parts is not None else 0
        ivf = sum(e.centroids.nbytes + e.list_ids.nbytes + e.list_offsets.nbytes
                  for e in self.ivf.values())
        return parts + ivf + self.delta.nbytes() + self.deleted.nbytes() + self.meta.nbytes()
