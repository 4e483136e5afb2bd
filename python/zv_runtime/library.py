"""Finding and loading libzv_runtime.so, the C prototypes, and the compiled
searches bound to that library.

Where the library is found, first match wins: see the package docstring.
"""

from __future__ import annotations

import ctypes
import importlib.util
import os
import sys
from pathlib import Path
from typing import Optional, Tuple

from .metrics import L2_MAX_NORM
from .results import EMPTY_SCORE, SearchResult

#: Format version of the library this binding was written for.
FORMAT_VERSION = 1

LIBRARY_ENV = "ZV_RUNTIME_LIBRARY"
EXTENSION_ENV = "ZV_RUNTIME_EXTENSION"

def _candidates():
    env = os.environ.get(LIBRARY_ENV)
    if env:
        # Resolved once, here, and handed on: a child process started in
        # another directory must load the same file.
        env = os.path.abspath(env)
        os.environ[LIBRARY_ENV] = env
        yield env
        return  # an explicit choice is never second-guessed
    here = Path(__file__).resolve().parent
    yield from sorted(str(p) for p in here.glob("libzv_runtime.so*"))
    yield "libzv_runtime.so.1"
    yield "libzv_runtime.so"
    for prefix in dict.fromkeys((sys.prefix, "/usr/local", "/usr")):
        for lib in ("lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu"):
            yield os.path.join(prefix, lib, "libzv_runtime.so.1")
    yield str(here.parent.parent / "build" / "release" / "engine" / "libzv_runtime.so.1")


def _load():
    tried = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(path)
            continue
        try:
            return ctypes.CDLL(path), path
        except OSError as err:
            tried.append(f"{path} ({err})")
    raise ImportError(
        "zv_runtime: cannot load libzv_runtime.so; install the package with pip (it builds "
        f"the library), or build the library and set {LIBRARY_ENV} to its path. Tried: "
        + "; ".join(tried))


_lib, _lib_path = _load()

_i32, _i64, _u64, _void = ctypes.c_int32, ctypes.c_int64, ctypes.c_uint64, None
_p = ctypes.c_void_p  # every array and the handle travel as plain addresses
_PROTOTYPES = {
    "zv_index_new": (_p, [_i32, _i32]),
    "zv_index_free": (_void, [_p]),
    "zv_index_stats": (_i32, [_p, _p, _p, _p, _p]),
    "zv_index_snapshot": (_i64, [_p]),
    "zv_runtime_format_version": (_i32, []),
    "zv_index_mutated": (_i32, [_p]),
    "zv_index_sealed": (_i32, [_p]),
    "zv_index_delta_count": (_i64, [_p]),
    "zv_index_build": (_i32, [_p, _p, _i64, _i32, _p, _p, _p, _p, _i32]),
    "zv_index_export_base": (_i64, [_p, _p, _p]),
    "zv_index_set_prescore": (_i32, [_p, _i32]),
    "zv_index_insert": (_i64, [_p, _p, _p, _i32]),
    "zv_index_delete": (_i64, [_p, _p, _i32]),
    "zv_index_visible_count": (_i64, [_p]),
    "zv_index_visible_ids": (_i64, [_p, _p]),
    "zv_index_export_visible": (_i64, [_p, _p, _p]),
    "zv_index_search_mvcc": (_i32, [_p, _p, _i32, _p, _i32, _p, _p]),
    "zv_index_search_full": (_i32, [_p, _p, _i32, _p, _p]),
    "zv_index_search_partition": (_i32, [_p, _i64, _p, _i32, _p, _p]),
    "zv_index_scatter_topk": (_i32, [_p, _p, _i32, _p, _i32, _p, _p]),
    "zv_tuner_defaults": (_i32, [_p, _p]),
    "zv_index_tuner_oversized": (_i64, [_p, _i32, _p, _p]),
    "zv_index_set_ivf": (_i32, [_p, _u64, _i32, _i32, _p, _p, _p, _i32]),
    "zv_index_set_ivf_nprobe": (_i32, [_p, _u64, _i32]),
    "zv_index_has_ivf": (_i32, [_p, _u64]),
    "zv_index_clear_ivf": (_i32, [_p]),
    "zv_index_search_ivf": (_i32, [_p, _u64, _p, _i32, _p, _p]),
    "zv_index_set_rowmeta": (_i32, [_p, _p, _p, _p, _i32, _i32]),
    "zv_index_export_rowmeta": (_i32, [_p, _p, _i32, _p, _p]),
    "zv_index_match_ids": (_i64, [_p, _i32, _i32, _i64, _p]),
    "zv_index_search_filtered": (_i32, [_p, _i32, _i32, _i64, _p, _i32, _p, _p]),
    "zv_index_search_full_batch": (_i32, [_p, _p, _i32, _i32, _p, _p]),
    "zv_index_search_partition_batch": (_i32, [_p, _i64, _p, _i32, _i32, _p, _p]),
    "zv_index_search_ivf_batch": (_i32, [_p, _u64, _p, _i32, _i32, _p, _p]),
    "zv_index_search_filtered_batch": (_i32, [_p, _i32, _i32, _i64, _p, _i32, _i32, _p, _p]),
    "zv_index_search_ivf_current": (_i32, [_p, _u64, _i32, _i32, _i32, _i64, _p, _i32, _i32, _p,
                                           _p]),
}
for _name, (_res, _args) in _PROTOTYPES.items():
    _fn = getattr(_lib, _name)
    _fn.restype = _res
    _fn.argtypes = _args

if _lib.zv_runtime_format_version() != FORMAT_VERSION:
    raise ImportError(
        f"zv_runtime: {_lib_path} has format version {_lib.zv_runtime_format_version()}, "
        f"this binding expects {FORMAT_VERSION}")


def _address(name: str) -> int:
    return ctypes.cast(getattr(_lib, name), ctypes.c_void_p).value


def _load_extension():
    """The compiled single-query searches, bound to the library loaded above,
    and their file; (None, None) when every call goes through ctypes.

    ZV_RUNTIME_EXTENSION names the file to load ("off": none); unset, the
    one pip built into this package is used when it loads, and ctypes
    answers alone when it does not."""
    choice = os.environ.get(EXTENSION_ENV)
    if choice == "off":
        return None, None
    try:
        if choice:
            choice = os.path.abspath(choice)
            os.environ[EXTENSION_ENV] = choice  # child processes load the same file
            spec = importlib.util.spec_from_file_location(__package__ + "._native", choice)
            if spec is None:
                raise ImportError("not a Python extension module")
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        else:
            from . import _native as module
        module.bind(_address, SearchResult, EMPTY_SCORE, L2_MAX_NORM)
    except Exception as err:  # noqa: BLE001 - a packaged extension that fails falls back
        if choice:
            raise ImportError(f"zv_runtime: cannot load {choice} named by {EXTENSION_ENV}: "
                              f"{err}") from err
        return None, None
    return module, module.__file__


_native, _native_path = _load_extension()


def library_path() -> str:
    """The path (or loader name) the shared library was loaded from."""
    return _lib_path


def extension_path() -> Optional[str]:
    """The file of the compiled extension that answers single-query searches,
    or None when every call goes through ctypes (no extension was built, it
    could not be loaded, or ``ZV_RUNTIME_EXTENSION=off``). Results, errors
    and thread safety are the same either way; only the cost of a call
    differs."""
    return _native_path


def format_version() -> int:
    """The library's format version (1)."""
    return int(_lib.zv_runtime_format_version())


def tuner_defaults() -> Tuple[int, int]:
    """The partition tuner's two suggestions, ``(oversized_rows,
    small_rows)`` = (20000, 980), for a host that re-partitions its base:

    - 20000: a partition with at least this many rows is worth splitting;
      pass it to :meth:`Index.oversized_partitions(min_rows)
      <Index.oversized_partitions>` to list them;
    - 980: a partition with fewer rows is small enough to merge into a
      neighbour when the host next lays out a base.

    The library applies neither: partitions change only when the host
    rebuilds the base with new ones."""
    a, b = ctypes.c_int32(), ctypes.c_int32()
    _lib.zv_tuner_defaults(ctypes.byref(a), ctypes.byref(b))
    return a.value, b.value

