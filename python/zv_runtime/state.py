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


@dataclass
class HostState:
    """The state the C interface cannot hand back, kept so that
    ``compact()`` and ``save()`` can carry it over. Each write through the
    Index updates it only after the library accepted the call, and under the
    index's write lock, so the two never disagree.

    - ``parts``: (keys, offsets, sizes) of the last build; None before one.
    - ``ivf``: key -> :class:`IvfEntry` for every registered IVF entry.
    - ``delta``: the ids that hold a delta row (every id ever inserted,
      deleted ones included), as unique chunks merged lazily, so that an
      insert costs time in its own ids and not in the delta's size.
    """

    parts: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]] = None
    ivf: Dict[int, IvfEntry] = field(default_factory=dict)
    delta: List[np.ndarray] = field(default_factory=list)
    _merged: int = 0  # length of delta[0] after the last merge
    _held: int = 0    # total length of the chunks

    def add_delta(self, ids: np.ndarray) -> None:
        chunk = np.unique(ids)
        self.delta.append(chunk)
        self._held += len(chunk)
        if self._held > 2 * self._merged + 4096:
            self.delta_ids()

    def delta_ids(self) -> np.ndarray:
        """Every id that has a delta row, unique and sorted."""
        if len(self.delta) != 1:
            self.delta = [np.unique(np.concatenate(self.delta or [np.empty(0, np.int64)]))]
            self._merged = self._held = len(self.delta[0])
        return self.delta[0]
