"""compact(), save() and load(): a lean index equal to what is visible."""
import io
import os
import zipfile

import numpy as np
import pytest

import zv_runtime as zv
from zv_runtime import persistence
from oracle import clustered, fma_scores

DIM = 16


@pytest.fixture
def worn(rng):
    """An index after many writes: upserts, new ids, deletes, revivals,
    metadata (also of invisible ids) and two IVF entries."""
    x, labels = clustered(rng, 2000, DIM, 8)
    v, ids, keys, offsets, sizes = zv.group_by_partition(x, labels * 3, rng.permutation(5000)[:2000])
    index = zv.Index(DIM, tag=-9)
    index.build(v, ids, keys, offsets, sizes)
    new = rng.standard_normal((300, DIM)).astype(np.float32)
    index.insert(new[:100], ids[::20])                    # upserts shadow base rows
    index.insert(new[100:], 10_000 + np.arange(200))      # new ids
    index.delete(np.concatenate([ids[1::3], [10_000, 10_001, 77_777]]))
    index.insert(new[:1], [10_000])                       # revived
    index.insert(v[:1], ids[1:2])                         # a deleted base id revived in the delta
    all_ids = np.concatenate([ids, 10_000 + np.arange(200)])
    index.set_rowmeta(all_ids, all_ids % 5, np.stack([all_ids % 7, all_ids % 2], 1))
    c = v[::250][:8].copy()
    index.set_ivf(2**64 - 1, c, *zv.ivf_lists(ids, np.argmax(v @ c.T, 1), 8), nprobe=3)
    index.set_ivf(5, c[:2], *zv.ivf_lists(ids, np.argmax(v @ c[:2].T, 1), 2), nprobe=1)
    index.set_ivf_nprobe(5, 2)
    queries = rng.standard_normal((5, DIM)).astype(np.float32)
    inserted = set(ids[::20].tolist()) | set(range(10_000, 10_200)) | {int(ids[1])}
    yield index, (keys, offsets, sizes, inserted, int(ids[4])), queries
    index.close()


def same(a, b):
    return a.ids.tobytes() == b.ids.tobytes() and a.scores.tobytes() == b.scores.tobytes()


def check_lean_copy(old, new, layout, queries):
    """`new` holds exactly the visible state of `old`."""
    keys, offsets, sizes, inserted, deleted_with_meta = layout
    vis_v, vis_ids = old.export_visible()
    assert new.stats() == (len(vis_ids), DIM, -9, len(keys))
    assert (new.version, new.delta_count, new.mutated) == (0, 0, False)
    base_v, base_ids = new.export_base()
    np.testing.assert_array_equal(base_ids, vis_ids)  # walk order
    assert base_v.tobytes() == vis_v.tobytes()
    for q in queries:
        for k in (10, len(vis_ids)):
            assert same(new.search_base(q, k), old.search(q, k))
        assert same(new.search(q, 10, column=0, value=3),
                    old.search(q, 10, column=0, value=3))
    # Each partition keeps its base rows that are still visible; delta rows
    # (now at the front of the base) belong to none.
    _, old_ids = old.export_base()
    visible = set(vis_ids.tolist()) - inserted
    for key, off, size in zip(keys, offsets, sizes):
        want = [int(i) for i in old_ids[off:off + size] if int(i) in visible]
        got = new.search_base_partition(key, queries[0], 10**6).hits().ids
        assert len(want) < size and sorted(got.tolist()) == sorted(want)
    assert new.column_count == old.column_count
    for a, b in zip(new.export_rowmeta(vis_ids), old.export_rowmeta(vis_ids)):
        np.testing.assert_array_equal(a, b)
    assert old.export_rowmeta([deleted_with_meta])[0].tolist() == [deleted_with_meta % 5]
    assert new.export_rowmeta([deleted_with_meta])[0].tolist() == [-1]  # not visible: dropped
    for key in (2**64 - 1, 5):
        for q in queries:  # the lists now reach only rows of the new base
            got = new.search_base_ivf(key, q, 20).hits()
            assert len(got.ids) and set(got.ids.tolist()) <= set(vis_ids.tolist())


def test_compact_is_the_visible_state(worn):
    index, layout, queries = worn
    lean = index.compact()
    check_lean_copy(index, lean, layout, queries)
    # The probe count set after registration is the one carried over: with
    # both lists probed, key 5 scores every row of the lean base, the rows
    # that joined it from the delta included.
    for q in queries:
        assert (lean.search_base_ivf(5, q, 30).scores.tobytes()
                == lean.search_base(q, 30).scores.tobytes())
    index.clear_ivf()
    assert not index.compact().has_ivf(5)
    lean.close()


def test_save_and_load_round_trip(worn, tmp_path):
    index, layout, queries = worn
    path = tmp_path / "index.zv"  # kept exactly as named
    index.save(path)
    assert [p.name for p in tmp_path.iterdir()] == ["index.zv"]
    with zv.Index.load(path) as loaded, index.compact() as lean:
        check_lean_copy(index, loaded, layout, queries)
        for key in (2**64 - 1, 5):
            for q in queries:
                assert same(loaded.search_base_ivf(key, q, 20), lean.search_base_ivf(key, q, 20))
        loaded.save(tmp_path / "again.zv")
        with zv.Index.load(tmp_path / "again.zv") as twice:
            assert same(twice.search_base(queries[0], 50), loaded.search_base(queries[0], 50))


def listed_in(entry_ids, offsets, ids):
    """The list of each of ``ids`` (-1 where unlisted); each listed once."""
    lists = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    assert len(np.unique(entry_ids)) == len(entry_ids)
    at = {int(i): int(c) for i, c in zip(entry_ids, lists)}
    return np.array([at.get(int(i), -1) for i in ids])


@pytest.mark.parametrize("metric", ["ip", "l2", "cosine"])
def test_rows_that_join_the_base_join_their_lists(rng, tmp_path, metric):
    x, _ = clustered(rng, 2100, DIM, 8)
    new_ids, moved = np.arange(2000, 2100), np.array([3, 4])  # moved: listed, then upserted
    with zv.Index(DIM, metric) as index:
        index.build(x[:2000])
        done = index.train_ivf(1, 16, nprobe=1, iterations=4, progress=False)
        index.insert(x[2000:], new_ids)
        index.insert(-x[:2], moved)
        index.delete(new_ids[:1])
        index.save(tmp_path / "index.zv")
        with index.compact() as lean, zv.Index.load(tmp_path / "index.zv") as again:
            entries = [ix._compacted()["ivf"][0] for ix in (lean, again)]
            assert all(a.tobytes() == b.tobytes() for a, b in zip(entries[0][1:4], entries[1][1:4]))
            _, centroids, list_ids, offsets, _ = entries[0]
            rows, ids = lean.export_base()
            # Every row of the lean base listed once, each joined row in the
            # list whose centroid scores best for it (ties: the lowest).
            assert sorted(list_ids.tolist()) == sorted(ids.tolist())
            joined = np.isin(ids, np.concatenate([new_ids, moved]))
            q = rows[joined]
            q = q if metric == "cosine" else zv.metrics.transform_queries(metric, q)
            best = [int(np.argmax(fma_scores(centroids, v))) for v in q]
            np.testing.assert_array_equal(listed_in(list_ids, offsets, ids[joined]), best)
            if metric == "l2":  # a row is its own nearest: found through its first probe
                got = again.search(x[2001:], 1, ivf=1, nprobe=1)
                np.testing.assert_array_equal(got.ids[:, 0], new_ids[1:])
        assert done.rows_listed == 2000


def round_trips(index, tmp_path):
    """compact() and save()/load() of `index`, each checked against it."""
    index.save(tmp_path / "index.zv")
    for copy in (index.compact(), zv.Index.load(tmp_path / "index.zv")):
        with copy:
            assert (copy.dim, copy.tag, copy.sealed) == (index.dim, index.tag, index.sealed)
            assert sorted(copy.visible_ids().tolist()) == sorted(index.visible_ids().tolist())
            yield copy


def test_an_index_comes_back_built_or_not_as_it_was(tmp_path):
    for built in (False, True):
        with zv.Index(3, tag=4) as index:
            if built:
                index.build(np.empty((0, 3), np.float32))
            for copy in round_trips(index, tmp_path):
                assert copy.stats() == (0, 3, 4, 0) and copy.version == 0
    with zv.Index(2) as index:  # rows of an index never built come back as delta rows
        index.insert(np.array([[1, 0], [0, 1], [1, 0]], np.float32), [8, 3, 5])
        q = np.array([1, 0], np.float32)
        for copy in round_trips(index, tmp_path):
            assert copy.delta_count == 3 and same(copy.search(q, 3), index.search(q, 3))


def test_rows_a_base_cannot_hold_and_repeated_ids_are_kept(tmp_path):
    """Every int64 id insert accepts survives compact() and save(), as a delta
    row where a base cannot hold it; an id named twice in one insert too."""
    with zv.Index(2) as index:
        index.build(np.eye(2, dtype=np.float32), [1, 2])
        index.insert(np.ones((5, 2), np.float32), [-5, 2**40, 2**63 - 1, 9, 9])
        index.delete([2**40])
        q = np.array([1, 2], np.float32)
        for copy in round_trips(index, tmp_path):
            assert copy.delta_count == 2 and copy.base_count == 3  # ids 1, 2 and 9 in the base
            got, want = copy.search(q, 5), index.search(q, 5)
            assert sorted(zip(got.scores.tolist(), got.ids.tolist())) == \
                sorted(zip(want.scores.tolist(), want.ids.tolist()))


def test_load_refuses_files_it_did_not_write(worn, tmp_path):
    index = worn[0]
    good = tmp_path / "good.zv"
    index.save(good)
    data = good.read_bytes()
    cases = {
        "truncated": (data[: len(data) // 2], "truncated or damaged"),
        "text": (b"hello, not an index\n", "not a zv_runtime index file"),
    }
    for name, (content, message) in cases.items():
        (tmp_path / name).write_bytes(content)
        with pytest.raises(ValueError, match=message):
            zv.Index.load(tmp_path / name)
    np.savez(tmp_path / "other.npz", x=np.arange(3))
    with pytest.raises(ValueError, match="not a zv_runtime index file"):
        zv.Index.load(tmp_path / "other.npz")
    np.save(tmp_path / "array.npy", np.arange(3))
    with pytest.raises(ValueError, match="not a zv_runtime index file"):
        zv.Index.load(tmp_path / "array.npy")
    # Another format version: rewrite that one field.
    with np.load(good) as z:
        fields = {k: z[k] for k in z.files}
    fields["format_version"] = np.array(4, np.int64)
    np.savez(tmp_path / "v4.npz", **fields)
    with pytest.raises(ValueError, match="format version 4; this zv_runtime reads versions 1 to 3"):
        zv.Index.load(tmp_path / "v4.npz")
    for code, message in ((3, "metric code 3"), (1, "dimension 0 for metric 'l2'")):
        bad = dict(fields, format_version=np.array(3, np.int64), metric=np.array(code, np.int64))
        if code == 1:  # an L2 file needs its extra column
            bad.update(dim=np.array(0, np.int64), vectors=bad["vectors"][:, :0],
                       delta_vectors=bad["delta_vectors"][:, :0],
                       ivf_centroids=bad["ivf_centroids"][:, :0])
        np.savez(tmp_path / "metric.npz", **bad)
        with pytest.raises(ValueError, match=message):
            zv.Index.load(tmp_path / "metric.npz")
    fields["format_version"] = np.array(3, np.int64)
    fields["vectors"] = fields["vectors"][:-1]
    np.savez(tmp_path / "short.npz", **fields)
    with pytest.raises(ValueError, match="damaged"):
        zv.Index.load(tmp_path / "short.npz")
    with pytest.raises(OSError):
        zv.Index.load(tmp_path / "missing")




def rezip(src, dst, change=None, compression=zipfile.ZIP_STORED):
    """A copy of the archive `src` with members replaced or rewritten:
    change maps a member name to new bytes, or to an array saved in its
    place."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", compression) as zout:
        for info in zin.infolist():
            data = zin.read(info)
            new = (change or {}).get(info.filename[:-4])
            if isinstance(new, np.ndarray):
                buf = io.BytesIO()
                np.lib.format.write_array(buf, new)
                data = buf.getvalue()
            elif new is not None:
                data = new
            zout.writestr(info.filename, data, compression)


def npy_header(shape, dtype="<f4"):
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": dtype, "fortran_order": False,
                                               "shape": shape})
    return buf.getvalue()


# Hostile variants of a good file: each must end in one ValueError naming
# the file, before anything large is allocated.
HOSTILE = {
    "lzma": dict(compression=zipfile.ZIP_LZMA),
    "bzip2": dict(compression=zipfile.ZIP_BZIP2),
    "header claims more rows than held": dict(change={"vectors": npy_header((2**40, 2))}),
    "header claims a huge shape": dict(change={"ids": npy_header((2**62,), "<i8")}),
    "npy version 3": dict(change={"ids": b"\x93NUMPY\x03\x00" + npy_header((1,), "<i8")[8:]}),
    "float dimension": dict(change={"dim": np.array(2.5)}),
    "tag beyond int32": dict(change={"tag": np.array(2**40)}),
    "negative dimension": dict(change={"dim": np.array(-3)}),
    "object ids": dict(change={"ids": b"\x93NUMPY\x01\x00" + npy_header((1,), "|O")[8:]}),
    "IVF sizes that wrap": dict(change={"ivf_nlist": np.array([2**62, 2**62, -2**63 + 1], np.int64)}),
    "decreasing IVF offsets": dict(change={"ivf_list_offsets": np.array([0, 2, 1, 3], np.int32),
                                           "ivf_list_ids": np.array([0, 1, 2], np.int64)}),
    "empty rows of 2**24 columns": dict(change={"meta_columns": np.empty((0, 2**24), np.int64),
                                                "meta_ids": np.empty(0, np.int64),
                                                "meta_primary": np.empty(0, np.int64)}),
}


def test_hostile_files_end_in_one_value_error(tmp_path):
    with zv.Index(2) as index:
        index.build(np.ones((3, 2), np.float32))
        index.set_ivf(1, np.eye(3, 2, dtype=np.float32), [0, 1, 2], [0, 1, 2, 3], 1)
        index.save(tmp_path / "good")
    for name, how in HOSTILE.items():
        bad = tmp_path / "bad"
        rezip(tmp_path / "good", bad, **how)
        with pytest.raises(ValueError, match=f"{bad}: zv_runtime index file"):
            zv.Index.load(bad)
    # A crafted archive whose member claims (and inflates to) a huge base.
    fields = dict(np.load(tmp_path / "good"))
    fields.update(vectors=np.zeros((2**21, 2), np.float32), ids=np.zeros(2**21, np.int64))
    np.savez_compressed(tmp_path / "bomb", **fields)
    assert (tmp_path / "bomb.npz").stat().st_size < 2**20
    with pytest.raises(ValueError, match="pass max_bytes= to load it"):
        zv.Index.load(tmp_path / "bomb.npz")
    with zv.Index.load(tmp_path / "bomb.npz", max_bytes=2**26) as index:  # the caller's choice
        assert index.base_count == 2**21


def test_save_never_writes_through_a_planted_name(tmp_path, monkeypatch):
    target = tmp_path / "victim"
    target.write_bytes(b"precious")
    path = tmp_path / "index.zv"
    os.symlink(target, f"{path}.tmp{os.getpid()}")
    names = iter(["aa", "aa", "bb"])  # the first name taken is planted too
    monkeypatch.setattr(persistence.secrets, "token_hex", lambda n: next(names))
    os.symlink(target, f"{path}.aa.tmp")
    with zv.Index(2) as index:
        index.build(np.ones((1, 2), np.float32))
        index.save(path)
    assert target.read_bytes() == b"precious"
    with zv.Index.load(path) as loaded:
        assert loaded.base_count == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "index.zv", "index.zv.aa.tmp", f"index.zv.tmp{os.getpid()}", "victim"]
