"""The index file: one NumPy ``.npz`` archive of the compacted state.

Reading trusts nothing in the file: every member is read by hand (its
header's shape and dtype checked against the bytes the archive declares for
it), the declared sizes together must fit a budget proportional to the
file's size, and whatever goes wrong while reading ends in one ValueError
naming the file.
"""

from __future__ import annotations

import math
import os
import secrets
import zipfile
from typing import Optional

import numpy as np

#: Version of the file layout :meth:`Index.save` writes. :meth:`Index.load`
#: reads it, version 2 (no metric: inner product) and version 1 (no metric,
#: no delta rows, always sealed).
SAVE_FORMAT_VERSION = 3

#: Without ``max_bytes``, a file's arrays may take at most this many times
#: its size (plus :data:`LOAD_SLACK_BYTES`) once read: a file save() wrote
#: is stored uncompressed, so only a crafted or recompressed file comes near.
LOAD_RATIO = 16
LOAD_SLACK_BYTES = 1 << 20

_MAGIC = "zv_runtime.Index"
_I64, _I32, _U64, _F32 = (np.dtype(t) for t in (np.int64, np.int32, np.uint64, np.float32))
# name -> dtype every saved array has (scalars are 0-dimensional).
_FIELDS = {
    "dim": _I64, "tag": _I64, "vectors": _F32, "ids": _I64, "partition_keys": _I64,
    "partition_offsets": _I32, "partition_sizes": _I32, "meta_ids": _I64, "meta_primary": _I64,
    "meta_columns": _I64, "ivf_keys": _U64, "ivf_nprobe": _I32, "ivf_nlist": _I64,
    "ivf_id_counts": _I64, "ivf_centroids": _F32, "ivf_list_ids": _I64, "ivf_list_offsets": _I32,
}
_FIELDS_2 = {"sealed": _I64, "delta_vectors": _F32, "delta_ids": _I64}
_FIELDS_3 = {"metric": _I64}
# Optional in format 3: readers that do not know a member skip it, and a file
# without it holds an index with the pre-scoring pass on (the default).
_OPTIONAL_3 = {"prescore": _I64}
# The metric as a file stores it; rows and dim are in stored form.
_METRICS = ("ip", "l2", "cosine")


class _Refused(ValueError):
    """A reason to refuse a file that is worth saying as it stands."""


def _state_from_arrays(a: dict) -> dict:
    """The state a saved file holds, its shapes checked against each other."""
    dim, tag = int(a["dim"]), int(a["tag"])
    n = len(a["ids"])

    def shape(name, want):
        if a[name].shape != want:
            raise ValueError(f"{name} has shape {a[name].shape}, expected {want}")

    for name in ("dim", "tag", "sealed", "metric"):
        shape(name, ())
    code = int(a["metric"])
    if not 0 <= code < len(_METRICS):
        raise ValueError(f"metric code {code}")
    metric = _METRICS[code]
    if not (1 if metric == "l2" else 0) <= dim < 2**31:
        raise ValueError(f"dimension {dim} for metric {metric!r}")
    shape("vectors", (n, dim))
    shape("ids", (n,))
    nd = len(a["delta_ids"])
    shape("delta_ids", (nd,))
    shape("delta_vectors", (nd, dim))
    p = len(a["partition_keys"])
    shape("partition_keys", (p,))
    shape("partition_offsets", (p,))
    shape("partition_sizes", (p,))
    nm = len(a["meta_ids"])
    shape("meta_ids", (nm,))
    shape("meta_primary", (nm,))
    if a["meta_columns"].ndim != 2 or len(a["meta_columns"]) != nm:
        raise ValueError(f"meta_columns has shape {a['meta_columns'].shape}")
    e = len(a["ivf_keys"])
    for name in ("ivf_keys", "ivf_nprobe", "ivf_nlist", "ivf_id_counts"):
        shape(name, (e,))
    nlist, counts = a["ivf_nlist"], a["ivf_id_counts"]
    if (nlist < 0).any() or (counts < 0).any():
        raise ValueError("negative IVF sizes")
    # Python ints: sums of int64 values from a file must not wrap.
    nlist, counts = [int(x) for x in nlist], [int(x) for x in counts]
    shape("ivf_centroids", (sum(nlist), dim))
    shape("ivf_list_ids", (sum(counts),))
    shape("ivf_list_offsets", (sum(nlist) + e,))
    ivf, c0, i0, o0 = [], 0, 0, 0
    for j in range(e):
        c1, i1, o1 = c0 + nlist[j], i0 + counts[j], o0 + nlist[j] + 1
        ivf.append((int(a["ivf_keys"][j]), a["ivf_centroids"][c0:c1], a["ivf_list_ids"][i0:i1],
                    a["ivf_list_offsets"][o0:o1], int(a["ivf_nprobe"][j])))
        c0, i0, o0 = c1, i1, o1
    st = {name: a[name] for name in _FIELDS if not name.startswith("ivf_")}
    if "prescore" in a:
        shape("prescore", ())
    prescore = int(a.get("prescore", 1))
    if prescore not in (0, 1):
        raise ValueError(f"prescore flag {prescore}")
    st.update(dim=dim, tag=tag, sealed=bool(a["sealed"]), delta_vectors=a["delta_vectors"],
              delta_ids=a["delta_ids"], ivf=ivf, metric=metric, prescore=bool(prescore))
    return st


def write(st: dict, path) -> None:
    """Writes the compacted state ``st`` to ``path`` (see Index.save)."""
    ivf = st.pop("ivf")
    dim = st["dim"]
    arrays = {k: v for k, v in st.items() if isinstance(v, np.ndarray)}
    arrays.update(
        magic=np.array(_MAGIC), format_version=np.array(SAVE_FORMAT_VERSION, np.int64),
        dim=np.array(dim, np.int64), tag=np.array(st["tag"], np.int64),
        sealed=np.array(int(st["sealed"]), np.int64),
        metric=np.array(_METRICS.index(st["metric"]), np.int64),
        prescore=np.array(int(st.get("prescore", True)), np.int64),
        ivf_keys=np.array([e[0] for e in ivf], np.uint64),
        ivf_nprobe=np.array([e[4] for e in ivf], np.int32),
        ivf_nlist=np.array([len(e[1]) for e in ivf], np.int64),
        ivf_id_counts=np.array([len(e[2]) for e in ivf], np.int64),
        ivf_centroids=np.concatenate([e[1] for e in ivf] or [np.empty((0, max(dim, 0)), np.float32)]),
        ivf_list_ids=np.concatenate([e[2] for e in ivf] or [np.empty(0, np.int64)]),
        ivf_list_offsets=np.concatenate([e[3] for e in ivf] or [np.empty(0, np.int32)]))
    path = os.fspath(path)
    # A fresh name, created exclusively and never through a symlink: nothing
    # planted next to `path` can be followed or overwritten.
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    for _ in range(100):
        tmp = f"{path}.{secrets.token_hex(8)}.tmp"
        try:
            fd = os.open(tmp, flags, 0o666)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(f"{path}: no free temporary name next to it")
    try:
        with os.fdopen(fd, "wb") as f:
            np.savez(f, **arrays)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _header(f):
    version = np.lib.format.read_magic(f)
    if version == (1, 0):
        return np.lib.format.read_array_header_1_0(f)
    if version == (2, 0):
        return np.lib.format.read_array_header_2_0(f)
    raise ValueError(f".npy version {version}")


def _member(zf: zipfile.ZipFile, info: zipfile.ZipInfo, want: np.dtype) -> np.ndarray:
    """One array, read within the size the archive declares for it."""
    if info.flag_bits & 1 or info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        raise ValueError(f"{info.filename}: encrypted or compressed in an unknown way")
    with zf.open(info) as f:
        shape, fortran, dtype = _header(f)
        if dtype != want:
            raise ValueError(f"{info.filename} holds {dtype}, expected {want}")
        count = math.prod(shape)
        nbytes = count * dtype.itemsize
        if nbytes > info.file_size:
            raise ValueError(f"{info.filename} declares {shape} but holds {info.file_size} bytes")
        data = f.read(nbytes)
    if len(data) != nbytes:
        raise ValueError(f"{info.filename} is cut short")
    arr = np.frombuffer(data, dtype, count)
    return arr.reshape(shape[::-1]).T if fortran else arr.reshape(shape)


def read(path, max_bytes: Optional[int] = None) -> dict:
    """The state a file at ``path`` holds (see Index.load)."""
    path = os.fspath(path)
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        if f.read(4) != b"PK\x03\x04":
            raise ValueError(f"{path}: not a zv_runtime index file")
    budget = LOAD_RATIO * size + LOAD_SLACK_BYTES if max_bytes is None else max_bytes
    try:
        with zipfile.ZipFile(path) as zf:
            infos = {i.filename[:-4]: i for i in zf.infolist() if i.filename.endswith(".npy")}
            if "magic" not in infos or infos["magic"].file_size > 4096:
                raise _Refused(f"{path}: not a zv_runtime index file")
            magic = _member(zf, infos["magic"], np.dtype(f"<U{len(_MAGIC)}"))
            if str(magic) != _MAGIC:
                raise _Refused(f"{path}: not a zv_runtime index file")
            version = int(_member(zf, infos["format_version"], _I64))
            if version not in (1, 2, 3):
                raise _Refused(f"{path}: zv_runtime index file of format version {version}; "
                               f"this zv_runtime reads versions 1 to {SAVE_FORMAT_VERSION}")
            fields = dict(_FIELDS, **(_FIELDS_2 if version >= 2 else {}),
                          **(_FIELDS_3 if version >= 3 else {}))
            if version >= 3:
                fields.update({k: t for k, t in _OPTIONAL_3.items() if k in infos})
            declared = sum(infos[name].file_size for name in fields)
            if declared > budget:
                raise _Refused(
                    f"{path}: its arrays take {declared} bytes once read, more than the "
                    f"{budget} allowed for a file of {size} bytes; pass max_bytes= to load it")
            a = {name: _member(zf, infos[name], dtype) for name, dtype in fields.items()}
        if version == 1:
            a.update(sealed=np.array(1, np.int64), delta_ids=np.empty(0, np.int64),
                     delta_vectors=np.empty((0, max(int(a["dim"]), 0)), np.float32))
        if version <= 2:
            a.update(metric=np.array(0, np.int64))
        return _state_from_arrays(a)
    except _Refused as err:
        raise ValueError(str(err)) from None
    except Exception as err:  # whatever a hostile file sets off, one documented error
        raise ValueError(f"{path}: zv_runtime index file is truncated or damaged "
                         f"({err!r})") from None
