"""Vector tables in SQLite: loading the ``zv`` extension into a connection.

::

    import sqlite3
    from zv_runtime import sqlite as zvsqlite

    conn = sqlite3.connect("items.db")
    zvsqlite.load(conn)
    conn.execute("CREATE VIRTUAL TABLE items USING zv(embedding float[3], metric=cosine, category integer)")

The extension (``zv_sqlite.so``) is one file; ``docs/sqlite.md`` describes
the tables, their grammar and their costs. Where it is found, first match
wins:

1. the file named by the environment variable ``ZV_SQLITE_EXTENSION`` (a
   relative path is taken from the current directory at import time, and the
   variable is set to the absolute path so child processes load the same file);
2. the ``zv_sqlite.so`` that ``pip install`` built into this package;
3. ``build/release/sqlite`` of a source checkout this package sits in.

Loading needs a Python whose :mod:`sqlite3` module was built with extension
loading (Debian's ``/usr/bin/python3`` is; python.org's macOS builds and some
others are not): :func:`load` says so when it is missing.
"""

from __future__ import annotations

import os
from pathlib import Path

__all__ = ["EXTENSION_ENV", "extension_path", "load"]

#: The environment variable that names the extension file.
EXTENSION_ENV = "ZV_SQLITE_EXTENSION"

_FILE = "zv_sqlite.so"

if os.environ.get(EXTENSION_ENV):
    os.environ[EXTENSION_ENV] = os.path.abspath(os.environ[EXTENSION_ENV])


def extension_path() -> str:
    """The extension file :func:`load` loads. FileNotFoundError when there is none."""
    env = os.environ.get(EXTENSION_ENV)
    if env:
        path = os.path.abspath(env)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"{EXTENSION_ENV} names {path}, which is not a file")
        return path
    here = Path(__file__).resolve().parent
    tried = [here / _FILE, here.parent.parent / "build" / "release" / "sqlite" / _FILE]
    for path in tried:
        if path.is_file():
            return str(path)
    raise FileNotFoundError(
        "zv_runtime: no SQLite extension found; install the package with pip on a machine with "
        f"SQLite's headers (Debian: libsqlite3-dev), or set {EXTENSION_ENV}. Tried: "
        + ", ".join(map(str, tried)))


def load(conn) -> None:
    """Loads the ``zv`` module and ``zv_distance`` into the sqlite3 connection ``conn``.

    Extension loading is switched on only for the call. Raises RuntimeError
    when this Python's sqlite3 module cannot load extensions, and
    FileNotFoundError when the extension file is missing.
    """
    enable = getattr(conn, "enable_load_extension", None)
    if enable is None:
        raise RuntimeError(
            "this Python's sqlite3 module was built without extension loading, so it cannot load "
            "zv_sqlite.so; use a Python built with it (Debian's /usr/bin/python3 is, as is any "
            "CPython configured with --enable-loadable-sqlite-extensions)")
    path = extension_path()
    enable(True)
    try:
        # SQLite finds the entry point from the file name: sqlite3_zvsqlite_init.
        conn.load_extension(path)
    finally:
        enable(False)
