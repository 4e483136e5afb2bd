"""The SQLite extension from Python: zv_runtime.sqlite.load, tables used
through the standard sqlite3 module, the README's lines and the example."""
import os
import re
import sqlite3
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from zv_runtime import sqlite as zvsqlite

ROOT = Path(__file__).resolve().parents[2]
FASHION = "/usr/share/datasets/fashion-mnist/"


def _have_extension():
    try:
        zvsqlite.extension_path()
        return True
    except FileNotFoundError:
        return False


needs_extension = pytest.mark.skipif(not _have_extension(), reason="zv_sqlite.so not built")


@pytest.fixture
def conn():
    c = sqlite3.connect(":memory:")
    zvsqlite.load(c)
    yield c
    c.close()


@needs_extension
@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
def test_searches_agree_with_numpy(conn, rng, metric):
    x = rng.standard_normal((2000, 24)).astype(np.float32)
    group = rng.integers(0, 4, len(x))
    conn.execute(f"CREATE VIRTUAL TABLE t USING zv(v float[24], metric={metric}, g integer)")
    with conn:
        conn.executemany("INSERT INTO t(rowid, v, g) VALUES (?, ?, ?)",
                         ((i, x[i].tobytes(), int(group[i])) for i in range(len(x))))
    for q in rng.standard_normal((5, 24)).astype(np.float32):
        q64, x64 = q.astype(np.float64), x.astype(np.float64)
        if metric == "l2":
            dist = ((x64 - q64) ** 2).sum(axis=1)
        elif metric == "cosine":
            dist = 1 - x64 @ q64 / np.linalg.norm(x64, axis=1) / np.linalg.norm(q64)
        else:
            dist = -(x64 @ q64)
        for g in (None, 2):
            where = "" if g is None else f" AND g = {g}"
            got = conn.execute(f"SELECT rowid, distance FROM t WHERE v MATCH ? AND k = 5{where} "
                               "ORDER BY distance", (q.tobytes(),)).fetchall()
            order = np.argsort(np.where(group == g, dist, np.inf) if g is not None else dist)[:5]
            assert [r[0] for r in got] == order.tolist()
            assert np.allclose([r[1] for r in got], dist[order], rtol=1e-4, atol=1e-4)


@needs_extension
def test_loading_is_switched_off_again(conn):
    with pytest.raises(sqlite3.OperationalError):
        conn.load_extension(zvsqlite.extension_path())


def test_a_python_without_extension_loading_is_told_so():
    class NoExtensions:  # what sqlite3.connect returns where loading was compiled out
        pass

    with pytest.raises(RuntimeError, match="built without extension loading"):
        zvsqlite.load(NoExtensions())


def test_a_missing_extension_file_is_named(monkeypatch, tmp_path):
    missing = tmp_path / "nowhere" / "zv_sqlite.so"
    monkeypatch.setenv(zvsqlite.EXTENSION_ENV, str(missing))
    with pytest.raises(FileNotFoundError, match=str(missing)):
        zvsqlite.load(sqlite3.connect(":memory:"))


@needs_extension
def test_readme_sqlite_lines_run(tmp_path):
    blocks = [b for b in re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
              if "zv_runtime import sqlite" in b]
    assert blocks, "the README shows the Python load line"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    for code in blocks:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                              cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr


@needs_extension
@pytest.mark.skipif(not os.path.isdir(FASHION), reason="Debian's dataset-fashion-mnist not installed")
def test_fashion_example_runs(tmp_path):
    proc = subprocess.run([sys.executable, str(ROOT / "python" / "examples" / "sqlite_fashion.py"),
                           "--n", "3000", "--queries", "20", "--db", str(tmp_path / "f.db")],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert "same answer" in proc.stdout
