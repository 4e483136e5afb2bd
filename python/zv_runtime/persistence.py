"""The index file: one NumPy ``.npz`` archive of the compacted state."""

from __future__ import annotations

import os
import zipfile

import numpy as np

#: Version of the file layout :meth:`Index.save` writes and :meth:`Index.load` reads.
SAVE_FORMAT_VERSION = 1

_MAGIC = "zv_runtime.Index"
_SAVED_ARRAYS = ("dim", "tag", "vectors", "ids", "partition_keys", "partition_offsets",
                 "partition_sizes", "meta_ids", "meta_primary", "meta_columns", "ivf_keys",
                 "ivf_nprobe", "ivf_nlist", "ivf_id_counts", "ivf_centroids", "ivf_list_ids",
                 "ivf_list_offsets")


def _state_from_arrays(a: dict) -> dict:
    """The state a saved file holds, its shapes checked against each other."""
    dim, tag = int(a["dim"]), int(a["tag"])
    n = len(a["ids"])

    def shape(name, want):
        if a[name].shape != want:
            raise ValueError(f"{name} has shape {a[name].shape}, expected {want}")

    shape("vectors", (n, dim))
    shape("ids", (n,))
    p = len(a["partition_keys"])
    shape("partition_offsets", (p,))
    shape("partition_sizes", (p,))
    nm = len(a["meta_ids"])
    shape("meta_primary", (nm,))
    if a["meta_columns"].ndim != 2 or len(a["meta_columns"]) != nm:
        raise ValueError(f"meta_columns has shape {a['meta_columns'].shape}")
    e = len(a["ivf_keys"])
    for name in ("ivf_nprobe", "ivf_nlist", "ivf_id_counts"):
        shape(name, (e,))
    nlist, counts = a["ivf_nlist"].astype(np.int64), a["ivf_id_counts"].astype(np.int64)
    if (nlist < 0).any() or (counts < 0).any():
        raise ValueError("negative IVF sizes")
    shape("ivf_centroids", (int(nlist.sum()), dim))
    shape("ivf_list_ids", (int(counts.sum()),))
    shape("ivf_list_offsets", (int((nlist + 1).sum()) if e else 0,))
    ivf, c0, i0, o0 = [], 0, 0, 0
    for j in range(e):
        c1, i1, o1 = c0 + int(nlist[j]), i0 + int(counts[j]), o0 + int(nlist[j]) + 1
        ivf.append((int(a["ivf_keys"][j]), a["ivf_centroids"][c0:c1], a["ivf_list_ids"][i0:i1],
                    a["ivf_list_offsets"][o0:o1], int(a["ivf_nprobe"][j])))
        c0, i0, o0 = c1, i1, o1
    return {"dim": dim, "tag": tag, "vectors": a["vectors"], "ids": a["ids"],
            "partition_keys": a["partition_keys"], "partition_offsets": a["partition_offsets"],
            "partition_sizes": a["partition_sizes"], "meta_ids": a["meta_ids"],
            "meta_primary": a["meta_primary"], "meta_columns": a["meta_columns"], "ivf": ivf}


def write(st: dict, path) -> None:
    """Writes the compacted state ``st`` to ``path`` (see Index.save)."""
    ivf = st.pop("ivf")
    dim = st["dim"]
    arrays = {k: v for k, v in st.items() if isinstance(v, np.ndarray)}
    arrays.update(
        magic=np.array(_MAGIC), format_version=np.array(SAVE_FORMAT_VERSION, np.int64),
        dim=np.array(dim, np.int64), tag=np.array(st["tag"], np.int64),
        ivf_keys=np.array([e[0] for e in ivf], np.uint64),
        ivf_nprobe=np.array([e[4] for e in ivf], np.int32),
        ivf_nlist=np.array([len(e[1]) for e in ivf], np.int64),
        ivf_id_counts=np.array([len(e[2]) for e in ivf], np.int64),
        ivf_centroids=np.concatenate([e[1] for e in ivf] or [np.empty((0, max(dim, 0)), np.float32)]),
        ivf_list_ids=np.concatenate([e[2] for e in ivf] or [np.empty(0, np.int64)]),
        ivf_list_offsets=np.concatenate([e[3] for e in ivf] or [np.empty(0, np.int32)]))
    path = os.fspath(path)
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            np.savez(f, **arrays)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def read(path) -> dict:
    """The state a file at ``path`` holds (see Index.load)."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        zipped = f.read(4) == b"PK\x03\x04"
    not_ours = ValueError(f"{path}: not a zv_runtime index file")
    try:
        z = np.load(path, allow_pickle=False)
    except (zipfile.BadZipFile, EOFError, ValueError, OSError) as err:
        if zipped:
            raise ValueError(f"{path}: zv_runtime index file is truncated or damaged "
                             f"({err})") from None
        raise not_ours from None
    if not isinstance(z, np.lib.npyio.NpzFile):
        raise not_ours
    with z:
        try:
            if "magic" not in z.files or str(z["magic"]) != _MAGIC:
                raise not_ours
            version = int(z["format_version"])
            if version != SAVE_FORMAT_VERSION:
                raise ValueError(f"{path}: zv_runtime index file of format version {version}; "
                                 f"this zv_runtime reads version {SAVE_FORMAT_VERSION}")
            a = {name: z[name] for name in _SAVED_ARRAYS}
        except (zipfile.BadZipFile, EOFError, KeyError, OSError, ValueError) as err:
            if err is not_ours or "format version" in str(err):
                raise
            raise ValueError(f"{path}: zv_runtime index file is truncated or damaged "
                             f"({err!r})") from None
    try:
        st = _state_from_arrays(a)
    except (ValueError, TypeError, OverflowError, IndexError) as err:
        raise ValueError(f"{path}: zv_runtime index file is damaged ({err})") from None
    return st
