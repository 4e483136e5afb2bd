"""ShardedIndex against one local Index given the same calls: every search
must return the same ids and score bits. Vectors hold small integers so that
ties are everywhere and the offer order decides them."""
import os
import signal
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import zv_runtime as zv  # noqa: E402
from zv_runtime import distributed as distributed_module  # noqa: E402
from zv_runtime.distributed import ShardLostError, ShardedIndex  # noqa: E402

PYTHON_DIR = str(Path(__file__).resolve().parents[1])
DIM = 6


def start_cluster(workers):
    # Worker processes import zv_runtime from this tree and load the same library.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [PYTHON_DIR] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", silence_logs=50)
    return cluster, distributed.Client(cluster)


@pytest.fixture(scope="module")
def client():
    cluster, client = start_cluster(3)
    yield client
    client.close()
    cluster.close()


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


def slots(result, m, nq=None):
    """A local Index result as exactly m slots per query, whether the binding
    trims unreached slots or keeps them."""
    ids, scores = np.asarray(result[0]), np.asarray(result[1])
    shape = (m,) if nq is None else (nq, m)
    out_ids = np.full(shape, zv.EMPTY_ID, np.int64)
    out_scores = np.full(shape, zv.EMPTY_SCORE, np.float32)
    w = min(m, ids.shape[-1])
    out_ids[..., :w], out_scores[..., :w] = ids[..., :w], scores[..., :w]
    return out_ids, out_scores


def same(local, sharded, m, nq=None):
    ids, scores = slots(local, m, nq)
    assert sharded.ids.shape == ids.shape
    np.testing.assert_array_equal(sharded.ids, ids)
    np.testing.assert_array_equal(bits(sharded.scores), bits(scores))
    assert sharded.missing_shards == ()


def small(rng, shape):
    return rng.integers(-2, 3, shape).astype(np.float32)


class Twin:
    """One local Index and one ShardedIndex driven by the same calls."""

    def __init__(self, client, rng, shards, metric="ip"):
        self.rng = rng
        self.local = zv.Index(DIM, metric, tag=3)
        self.sharded = ShardedIndex(client, DIM, shards=shards, tag=3, metric=metric)
        self.base_ids = np.empty(0, np.int64)
        self.part_keys = np.empty(0, np.int64)
        self.ivf_keys = []
        self.columns = 0

    def both(self, method, *args, **kwargs):
        try:
            want = getattr(self.local, method)(*args, **kwargs)
        except ValueError:
            with pytest.raises(ValueError):
                getattr(self.sharded, method)(*args, **kwargs)
            return
        got = getattr(self.sharded, method)(*args, **kwargs)
        assert got == want, method

    # -- random writes ---------------------------------------------------------

    def build(self):
        rng = self.rng
        n = int(rng.integers(0, 120))
        pool = np.arange(60 + n)
        ids = rng.choice(pool, n, replace=bool(rng.integers(0, 2))).astype(np.int64)
        v = small(rng, (n, DIM))
        args = (v, ids)
        if n and rng.integers(0, 3):
            labels = rng.integers(0, 6, n)
            v, ids, keys, offsets, sizes = zv.group_by_partition(v, labels * 2, ids)
            if rng.integers(0, 2):  # overlapping and repeated partitions are legal too
                keys = np.sort(np.concatenate([keys, keys[:2]]))
                offsets = np.concatenate([offsets, rng.integers(0, n, 2).astype(np.int32)])
                sizes = np.concatenate([sizes, rng.integers(0, 20, 2).astype(np.int32)])
                sizes = np.minimum(sizes, n - offsets).astype(np.int32)
            args = (v, ids, keys, offsets, sizes)
            self.part_keys = keys
        if rng.integers(0, 8) == 0:
            ids = ids.copy()
            ids[:1] = -5  # rejected by both
            args = (args[0], ids) + args[2:]
        else:
            self.base_ids = ids
        if n and rng.integers(0, 3) == 0:  # the same base as a dask array, in odd chunks
            lazy = da.from_array(args[0], chunks=(int(rng.integers(1, 50)), DIM))
            try:
                self.local.build(*args)
            except ValueError:
                with pytest.raises(ValueError):
                    self.sharded.build(lazy, *args[1:])
                return
            self.sharded.build(lazy, *args[1:])
            return
        self.both("build", *args)

    def some_ids(self, n):
        pool = np.concatenate([self.base_ids, np.arange(-3, 200)])
        return self.rng.choice(pool, n).astype(np.int64)

    def insert(self):
        n = int(self.rng.integers(0, 12))
        self.both("insert", small(self.rng, (n, DIM)), self.some_ids(n))

    def delete(self):
        self.both("delete", self.some_ids(int(self.rng.integers(0, 8))))

    def set_rowmeta(self):
        rng = self.rng
        n = int(rng.integers(0, 30))
        cols = int(rng.integers(max(self.columns - 1, 0), self.columns + 2))
        if cols >= self.columns:
            self.columns = cols
        self.both("set_rowmeta", self.some_ids(n), rng.integers(0, 3, n),
                  rng.integers(0, 3, (n, cols)))

    def set_ivf(self):
        rng = self.rng
        nlist = int(rng.integers(0, 7))
        count = int(rng.integers(0, 80))
        list_ids = np.abs(self.some_ids(count))  # ids may repeat, within and across lists
        offsets = np.sort(rng.integers(0, count + 1, nlist + 1)).astype(np.int32)
        offsets[[0, -1]] = 0, count
        if rng.integers(0, 4) == 0:  # ill-formed: out of range, decreasing
            offsets = rng.integers(-5, count + 6, nlist + 1).astype(np.int32)
        if rng.integers(0, 8) == 0:
            list_ids[:1] = -1
        key = [0, 7, 2**64 - 1][int(rng.integers(0, 3))]
        self.both("set_ivf", key, small(rng, (nlist, DIM)), list_ids, offsets,
                  int(rng.integers(-1, nlist + 2)))
        if self.local.has_ivf(key):
            self.ivf_keys.append(key)

    def set_ivf_nprobe(self):
        keys = self.ivf_keys + [3]
        key = keys[int(self.rng.integers(0, len(keys)))]
        self.both("set_ivf_nprobe", key, int(self.rng.integers(-1, 8)))

    def clear_ivf(self):
        self.both("clear_ivf")
        self.ivf_keys = []

    def set_prescore(self):
        self.both("set_prescore", bool(self.rng.integers(0, 2)))

    # -- every search, compared ------------------------------------------------

    def check(self):
        rng, loc, sh = self.rng, self.local, self.sharded
        assert sh.visible_count() == loc.visible_count() == len(sh)
        assert sh.stats() == loc.stats()
        assert (sh.version, sh.mutated, sh.sealed) == (loc.version, loc.mutated, loc.sealed)
        assert sh.delta_count == loc.delta_count
        assert sh.prescore == loc.prescore
        nq = int(rng.integers(1, 5))
        queries = small(rng, (nq, DIM))
        k = int(rng.choice([0, 1, 3, 10, 200]))
        same(loc.search_base(queries, k), sh.search_base(queries, k), k, nq)
        same(loc.search_base(queries[0], k), sh.search_base(queries[0], k), k)
        for key in list(self.part_keys[:2]) + [999]:
            try:
                want = loc.search_base_partition(key, queries, k)
            except ValueError:
                with pytest.raises(ValueError, match="no partition"):
                    sh.search_base_partition(key, queries, k)
                continue
            same(want, sh.search_base_partition(key, queries, k), k, nq)
        for key in set(self.ivf_keys):
            got = sh.search_base_ivf(key, queries, k)
            assert got.ids.shape[1] in (0, k)
            same(loc.search_base_ivf(key, queries, k), got, got.ids.shape[1], nq)
        filters = ({}, dict(primary=int(rng.integers(-1, 3))),
                   dict(column=int(rng.integers(0, 3)), value=int(rng.integers(-1, 3))))
        for f in filters:
            same(loc.search(queries, k, **f), sh.search(queries, k, threads=2, **f), k, nq)
        for key in set(self.ivf_keys):
            f = filters[int(rng.integers(0, 3))]
            nprobe = [None, 0, 1, 99][int(rng.integers(0, 4))]
            same(loc.search(queries, k, ivf=key, nprobe=nprobe, **f),
                 sh.search(queries, k, ivf=key, nprobe=nprobe, **f), k, nq)
        ids = self.some_ids(12)
        assert sh.get(ids).tobytes() == loc.get(ids).tobytes()
        cands = np.concatenate([ids, ids[:4]])  # repeated candidates fill several slots
        same(loc.search_candidates(cands, queries, k), sh.search_candidates(cands, queries, k),
             k, nq)
        for a, b in zip(sh.export_visible(), loc.export_visible()):
            assert a.tobytes() == b.tobytes()

    def close(self):
        self.local.close()
        self.sharded.close()

    @classmethod
    def of(cls, twin, local, sharded):
        """A twin of two copies of `twin`'s indexes, checked as it is."""
        copy = cls.__new__(cls)
        copy.__dict__.update(twin.__dict__, local=local, sharded=sharded)
        return copy


def test_matches_one_index_over_random_calls(client):
    ops = ["build", "insert", "insert", "delete", "set_rowmeta", "set_ivf", "set_ivf_nprobe",
           "clear_ivf", "set_prescore"]
    weights = np.array([2, 4, 4, 3, 2, 2, 1, 0.5, 1])
    for seed in range(10):
        rng = np.random.default_rng(seed)
        twin = Twin(client, rng, shards=[None, 2, 4][seed % 3],
                    metric=["ip", "l2", "cosine", "ip"][seed % 4])
        try:
            for _ in range(15):
                op = rng.choice(ops, p=weights / weights.sum())
                if op == "set_ivf_nprobe" and not twin.ivf_keys:
                    op = "set_ivf"
                getattr(twin, op)()
                twin.check()
        finally:
            twin.close()


def test_compact_save_and_load_match_one_index(client, tmp_path):
    ops = ["build", "insert", "insert", "delete", "set_rowmeta", "set_ivf", "set_ivf_nprobe"]
    for seed in range(3):
        rng = np.random.default_rng(100 + seed)
        twin = Twin(client, rng, shards=[2, 3, None][seed], metric=["l2", "ip", "cosine"][seed])
        try:
            for op in ["build", "set_ivf"] + list(rng.choice(ops, 12)) + ["insert"]:
                getattr(twin, op)()
            twin.sharded.save(tmp_path / "sharded.zv")
            twin.local.save(tmp_path / "local.zv")
            copies = [Twin.of(twin, twin.local.compact(), twin.sharded.compact(shards=2)),
                      Twin.of(twin, zv.Index.load(tmp_path / "sharded.zv"),
                              ShardedIndex.load(client, tmp_path / "local.zv"))]
            for copy in copies:
                try:
                    copy.check()
                finally:
                    copy.close()
        finally:
            twin.close()


def test_rebuild_moves_written_ids_between_shards(client):
    # Ids written before a rebuild land on other shards afterwards: their
    # tombstones and shadowing must follow them.
    rng = np.random.default_rng(11)
    twin = Twin(client, rng, shards=3)
    try:
        ids = np.arange(90, dtype=np.int64)
        twin.both("build", small(rng, (90, DIM)), ids)
        twin.both("insert", small(rng, (10, DIM)), ids[::9])
        twin.both("delete", ids[1::9])
        twin.both("delete", np.array([500, 501]))
        twin.both("build", small(rng, (92, DIM)), np.concatenate([ids[::-1], [500, 502]]))
        twin.check()
        q = small(rng, (3, DIM))
        same(twin.local.search(q, 100), twin.sharded.search(q, 100), 100, 3)
    finally:
        twin.close()


def test_dask_array_build_matches_numpy_build(client):
    rng = np.random.default_rng(5)
    v = small(rng, (300, DIM))
    labels = rng.integers(0, 7, 300)
    v, ids, keys, offsets, sizes = zv.group_by_partition(v, labels, rng.permutation(300) + 10)
    x = da.from_array(v, chunks=(37, DIM))
    with zv.Index(DIM) as local, ShardedIndex(client, DIM, shards=3) as sharded:
        local.build(v, ids, keys, offsets, sizes)
        sharded.build(x, da.from_array(ids, chunks=50), keys, offsets, sizes)
        starts = [a for a, _ in sharded.shard_rows]
        assert all(a % 37 == 0 for a in starts)  # shards take whole chunks
        q = small(rng, (4, DIM))
        same(local.search_base(q, 20), sharded.search_base(q, 20), 20, 4)
        for key in keys[:4]:
            got = sharded.search_base_partition(key, q, 20)
            same(local.search_base_partition(key, q, 20), got, got.ids.shape[1], 4)
        sharded.build(x)  # default ids
        local.build(v)
        same(local.search_base(q, 20), sharded.search_base(q, 20), 20, 4)
        sharded.build(v, da.from_array(ids, chunks=70))  # NumPy rows, dask ids
        local.build(v, ids)
        same(local.search_base(q, 20), sharded.search_base(q, 20), 20, 4)


def test_duplicate_base_ids_on_two_shards(client):
    """The stated limit: with dask ids, an id on base rows of two shards is
    scored by IVF on each; NumPy ids give the one index's answer."""
    v = np.zeros((4, 2), np.float32)
    v[:, 0] = [4, 1, 3, 2]
    ids = np.array([8, 9, 8, 10], np.int64)  # id 8 on rows 0 and 2
    lists, offsets = np.array([8, 9, 10], np.int64), np.array([0, 3], np.int32)
    q = np.array([1, 0], np.float32)
    with zv.Index(2) as local, ShardedIndex(client, 2, shards=2) as sharded:
        local.set_ivf(1, np.ones((1, 2), np.float32), lists, offsets, 1)
        sharded.set_ivf(1, np.ones((1, 2), np.float32), lists, offsets, 1)
        local.build(v, ids)
        sharded.build(v, ids)
        assert sharded.shard_rows == [(0, 2), (2, 4)]
        same(local.search_base_ivf(1, q, 4), sharded.search_base_ivf(1, q, 4), 4)
        # Id 8's visible vector is its last row's, on the second shard.
        assert sharded.get([8, 9, 10, 11]).tobytes() == local.get([8, 9, 10, 11]).tobytes()
        usage = sharded.memory_usage()
        assert set(usage) == set(local.memory_usage())
        assert usage["base"] >= v.nbytes and usage["host"] > 0  # probe centroids, list copies
        sharded.set_prescore(False)  # every shard frees its codes
        codes = sum(zv.memory.code_bytes(b - a, 2) for a, b in sharded.shard_rows)
        assert usage["base"] - sharded.memory_usage()["base"] == codes > 0
        sharded.set_prescore(True)
        sharded.build(da.from_array(v, chunks=2), da.from_array(ids, chunks=2))
        got = sharded.search_base_ivf(1, q, 4)
        np.testing.assert_array_equal(got.ids, [8, 8, 10, 9])  # the one index: 8, 10, 9, -1
        np.testing.assert_array_equal(got.scores[:2], [4, 3])
        # Every other search is exact even so.
        same(local.search_base(q, 4), sharded.search_base(q, 4), 4)
        same(local.search(q, 4), sharded.search(q, 4), 4)


def test_ivf_id_listed_twice_keeps_its_offer_places(client):
    # Id 5 in lists 0 and 1, id 6 (on the other shard) between its two
    # offers: probe order decides which offer of 5 ties ahead of 6.
    v = np.array([[1, 0], [1, 0]], np.float32)
    centroids = np.array([[0, 0], [1, 0]], np.float32)
    lists, offsets = np.array([5, 5, 6], np.int64), np.array([0, 1, 3], np.int32)
    q = np.array([[1, 0], [-1, 0]], np.float32)
    with zv.Index(2) as local, ShardedIndex(client, 2, shards=2) as sharded:
        for ix in (local, sharded):
            ix.build(v, [5, 6])
            ix.set_ivf(2, centroids, lists, offsets, 2)
        assert sharded.shard_rows == [(0, 1), (1, 2)]
        same(local.search_base_ivf(2, q, 3), sharded.search_base_ivf(2, q, 3), 3, 2)
        np.testing.assert_array_equal(sharded.search_base_ivf(2, q[0], 3).ids, [5, 6, 5])


Q3 = np.ones(3, np.float32)
LAST_NAN = np.eye(3, dtype=np.float32)
LAST_NAN[2, 2] = np.nan
# Arguments the one checker refuses, with the error Index raises; each is
# refused before any shard changes.
BAD_ARGUMENTS = [
    (lambda ix: ix.set_ivf(1, np.eye(3), [0, 1, 2], [0, 1, 2, 3], 2**31), OverflowError),
    (lambda ix: ix.set_ivf(1, np.eye(3), [0, 1, 2], [0, 2**32 + 1, 2, 3], 1), OverflowError),
    (lambda ix: ix.set_ivf(1, np.eye(3), [0, 1, 2], [0, 3, 1, 3], 1), ValueError),  # overlapping
    (lambda ix: ix.set_ivf_nprobe(1, 2**31), OverflowError),
    (lambda ix: ix.build(np.zeros((4, 3), np.float32), None, [0], [2**32 + 1], [1]), OverflowError),
    (lambda ix: ix.search_base(Q3, 2.9), TypeError),
    (lambda ix: ix.search_base(Q3, "3"), TypeError),
    (lambda ix: ix.search_base_partition(2**63, Q3, 1), OverflowError),
    (lambda ix: ix.search(Q3, 1, column=2**31, value=1), OverflowError),
    (lambda ix: ix.insert(np.ones((1, 3), np.float32), [2**63]), OverflowError),
    (lambda ix: ix.set_rowmeta([1], [1.5]), ValueError),
    # Rows no search could rank: a NaN in the last chunk of a dask array is
    # found before any shard is built.
    (lambda ix: ix.build(da.from_array(LAST_NAN, chunks=1)), ValueError),
    (lambda ix: ix.insert(np.full((1, 3), np.inf, np.float32), [7]), ValueError),
    (lambda ix: ix.set_ivf(1, np.full((3, 3), np.nan), [0, 1, 2], [0, 1, 2, 3], 1), ValueError),
]


def test_bad_arguments_change_no_shard(client):
    v = np.eye(3, dtype=np.float32)
    q = np.ones((2, 3), np.float32)
    with zv.Index(3) as local, ShardedIndex(client, 3) as sharded:
        for ix in (local, sharded):
            ix.build(v, [0, 1, 2], [0], [0], [3])
            ix.set_ivf(1, v, [0, 1, 2], [0, 1, 2, 3], 1)
        for call, err in BAD_ARGUMENTS:
            for ix in (local, sharded):
                with pytest.raises(err):
                    call(ix)
            assert sharded.stats() == local.stats() and sharded.visible_count() == 3
            for search in (lambda ix: ix.search_base(q, 5), lambda ix: ix.search_base_ivf(1, q, 5)):
                same(search(local), search(sharded), 5, 2)


def test_argument_errors_match_index(client):
    with zv.Index(3) as local, ShardedIndex(client, 3) as sharded:
        for call in (lambda ix: ix.build(np.zeros((2, 3), np.float32), [1]),
                     lambda ix: ix.build(np.zeros((2, 3), np.float32), [1, 2], [5, 4], [0, 1], [1, 1]),
                     lambda ix: ix.insert(np.zeros((2, 4), np.float32), [1, 2]),
                     lambda ix: ix.search_base(np.zeros(3, np.float32), -1),
                     lambda ix: ix.search_base(np.zeros(4, np.float32), 2),
                     lambda ix: ix.search_base_ivf(4, np.zeros(3, np.float32), 2),
                     lambda ix: ix.set_ivf_nprobe(4, 2),
                     lambda ix: ix.search(np.zeros(3, np.float32), 2, ivf=4),
                     lambda ix: ix.search(np.zeros(3, np.float32), 2, nprobe=4),
                     lambda ix: ix.search(np.zeros(3, np.float32), 2, column=1)):
            with pytest.raises(ValueError):
                call(local)
            with pytest.raises(ValueError):
                call(sharded)
        sharded.insert(np.ones((1, 3), np.float32), [4])
        with pytest.raises(ValueError):  # a new dim while delta rows exist
            sharded.build(np.zeros((2, 5), np.float32))
        sharded.set_rowmeta([1], [1], [[1, 2]])
        with pytest.raises(ValueError):  # columns never shrink
            sharded.set_rowmeta([1], [1], [[1]])
    with pytest.raises(ValueError):
        sharded.visible_count()


def test_a_far_row_in_a_dask_chunk_changes_no_shard(client):
    v = np.zeros((6, 2), np.float32)
    v[4, 0] = 2e15  # beyond L2_MAX_NORM
    with ShardedIndex(client, 2, shards=3, metric="l2") as sharded:
        sharded.build(v[:3])
        with pytest.raises(ValueError, match="vectors: row 4 has Euclidean norm 2e"):
            sharded.build(da.from_array(v, chunks=2))
        assert sharded.shard_rows == [(0, 1), (1, 2), (2, 3)] and len(sharded) == 3


def kill_worker(client, address):
    pid = client.run(os.getpid, workers=[address])[address]
    os.kill(pid, signal.SIGKILL)


def test_lost_worker_is_named_and_partial_answers_are_marked():
    cluster, client = start_cluster(2)
    try:
        rng = np.random.default_rng(3)
        v = small(rng, (200, DIM))
        parts = (np.arange(4), np.arange(0, 200, 50, dtype=np.int32), np.full(4, 50, np.int32))
        with ShardedIndex(client, DIM) as sharded:
            sharded.build(v, None, *parts)
            (a0, b0), _ = sharded.shard_rows
            assert (a0, b0) == (0, 100)
            # Written rows homed on shard 0 must have reached it when insert returned.
            new = np.arange(1000, 1400, dtype=np.int64)
            on0 = new[distributed_home(new, 2) == 0][:5]
            vnew = small(rng, (5, DIM)) + 10
            sharded.insert(vnew, on0)
            lists = zv.ivf_lists(np.arange(200), np.arange(200) % 3, 3)
            sharded.set_ivf(1, np.eye(3, DIM, dtype=np.float32), *lists, 1)
            kill_worker(client, sharded.shard_workers[1])
            q = small(rng, (2, DIM))
            with pytest.raises(ShardLostError) as err:
                sharded.search_base(q, 5)
            assert err.value.shards == (1,) and "1 (worker" in str(err.value)
            for call in (lambda: sharded.visible_count(), lambda: sharded.delete([1]),
                         lambda: sharded.search(q, 5)):
                with pytest.raises(ShardLostError):
                    call()
            with zv.Index(DIM) as alive:  # what shard 0 holds
                alive.build(v[a0:b0], None, parts[0][:2], parts[1][:2], parts[2][:2])
                alive.insert(vnew, on0)
                alive.set_ivf(1, np.eye(3, DIM, dtype=np.float32), *lists, 1)
                # A partition on the live shard needs nothing else.
                same(alive.search_base_partition(1, q, 5), sharded.search_base_partition(1, q, 5), 5, 2)
                with pytest.raises(ShardLostError):
                    sharded.search_base_partition(2, q, 5)
                got = sharded.search_base(q, 5, allow_partial=True)
                assert got.missing_shards == (1,)
                same(alive.search_base(q, 5), _complete(got), 5, 2)
                got = sharded.search(q, 8, allow_partial=True)
                assert got.missing_shards == (1,)
                same(alive.search(q, 8), _complete(got), 8, 2)
                got = sharded.search(q, 8, ivf=1, nprobe=0, primary=-1, allow_partial=True)
                assert got.missing_shards == (1,)
                same(alive.search(q, 8, ivf=1, nprobe=0, primary=-1), _complete(got), 8, 2)
                top = sharded.search(np.ones(DIM, np.float32), 5, allow_partial=True)
                assert sorted(top.ids) == sorted(on0)
    finally:
        client.close()
        cluster.close()


def distributed_home(ids, shards):
    from zv_runtime.distributed import _home
    return _home(ids, shards)


def _complete(result):
    out = type(result)(result.ids, result.scores)
    out.missing_shards = ()
    return out


def test_demo_runs(tmp_path):
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    proc = subprocess.run([sys.executable, os.path.join(PYTHON_DIR, "examples", "distributed_demo.py"),
                           "--rows", "3000"], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "answers match the local index" in proc.stdout


def test_delta_places_grow_by_their_own_input():
    # Inserts one id at a time: the runs stay O(log n), so an insert's cost
    # does not grow with the delta held.
    places = distributed_module._Places()
    for i in range(1000):
        places.add(np.array([3 * i], np.int64), np.array([i], np.int64))
        assert len(places.runs) <= int(np.log2(i + 1)) + 1
    found, at = places.lookup(np.array([0, 1, 2997, 3000], np.int64))
    assert found.tolist() == [True, False, True, False] and at[[0, 2]].tolist() == [0, 999]


def test_ivf_hits_of_ids_listed_twice_are_placed_in_bulk(client):
    # Every id in two lists, 400 queries x 300 hits: placing each hit by a
    # loop over the earlier ones took about a minute at this size.
    rng = np.random.default_rng(5)
    v = small(rng, (2000, DIM))
    ids = np.arange(2000, dtype=np.int64)
    lists = np.concatenate([ids, ids[::-1]])
    offsets = np.array([0, 2000, 4000], np.int32)
    q = small(rng, (400, DIM))
    with zv.Index(DIM) as local, ShardedIndex(client, DIM, shards=3) as sharded:
        c = small(rng, (2, DIM))
        for ix in (local, sharded):
            ix.build(v, ids)
            ix.set_ivf(1, c, lists, offsets, 2)
        start = time.perf_counter()
        got = sharded.search_base_ivf(1, q, 300)
        assert time.perf_counter() - start < 15
        same(local.search_base_ivf(1, q, 300), got, 300, 400)


@pytest.mark.parametrize("metric, cap", [("l2", None), ("cosine", 90)])
def test_train_ivf_matches_one_index(client, metric, cap):
    # More visible rows than the sample, delta rows among them: the shards
    # must hand over the very rows one Index samples, in its walk order.
    rng = np.random.default_rng(3)
    v = rng.standard_normal((300, DIM)).astype(np.float32)
    with zv.Index(DIM, metric) as local, \
            ShardedIndex(client, DIM, shards=3, metric=metric) as sharded:
        for ix in (local, sharded):
            ix.build(v, np.arange(300) * 2)
            ix.insert(v[:40] + 1, np.arange(1000, 1040))
            ix.insert(v[40:50] - 1, np.arange(0, 20, 2))  # upserts shadow base rows
            ix.delete(np.arange(100, 160, 2))
        want = local.train_ivf(5, 4, nprobe=2, iterations=6, max_points_per_list=16, seed=9,
                               max_list_size=cap, progress=False)
        got = sharded.train_ivf(5, 4, nprobe=2, iterations=6, max_points_per_list=16, seed=9,
                                max_list_size=cap, progress=False, threads=2)
        assert got.sample_size == want.sample_size == 64
        assert got.centroids.tobytes() == want.centroids.tobytes()
        np.testing.assert_array_equal(got.list_sizes, want.list_sizes)
        np.testing.assert_allclose(got.objective, want.objective, rtol=1e-12)
        q = rng.standard_normal((5, DIM)).astype(np.float32)
        same(local.search_base_ivf(5, q, 20), sharded.search_base_ivf(5, q, 20), 20, 5)
        assert sharded.search_base_ivf(5, q, 20).metric == metric


NLIST = 12


@pytest.fixture(scope="module")
def written(client):
    """One Index and three shards holding the same written state: base ids
    repeated (within and across shards), ids in two lists, empty lists,
    deletes, upserts, a deleted id revived, metadata passing all, 3 % or no
    rows."""
    rng = np.random.default_rng(24)
    twin = Twin(client, rng, shards=3)
    ids = rng.permutation(420).astype(np.int64)
    ids[::37] = ids[1::37][: len(ids[::37])]
    v = small(rng, (420, DIM))
    assign = rng.integers(0, NLIST - 3, 420)  # the last three lists stay empty
    list_ids, offsets = zv.ivf_lists(ids, assign, NLIST)
    twin.both("build", v, ids)
    twin.both("set_ivf", 4, small(rng, (NLIST, DIM)),
              np.concatenate([list_ids[:-40], ids[:40]]), offsets, 2)
    twin.both("delete", ids[:60])
    twin.both("insert", small(rng, (50, DIM)), np.concatenate([ids[50:90], np.arange(900, 910)]))
    twin.both("insert", small(rng, (3, DIM)), ids[:3])  # revived
    twin.both("set_rowmeta", np.arange(1000), np.arange(1000) % 33, np.ones((1000, 1), np.int64))
    yield twin
    twin.close()


@pytest.mark.parametrize("nprobe", [0, 1, None, NLIST, 99])
@pytest.mark.parametrize("flt", [{}, dict(column=0, value=1), dict(primary=5), dict(primary=-7)])
def test_ivf_search_over_the_current_state_matches_one_index(written, flt, nprobe):
    q = small(written.rng, (6, DIM))
    for k in (1, 10, 40):
        want = written.local.search(q, k, ivf=4, nprobe=nprobe, **flt)
        same(want, written.sharded.search(q, k, ivf=4, nprobe=nprobe, **flt), k, 6)
        same(written.local.search(q[0], k, ivf=4, nprobe=nprobe, **flt),
             written.sharded.search(q[0], k, ivf=4, nprobe=nprobe, **flt), k)
        passing = len(written.local.match_ids(**flt))
        assert np.count_nonzero(want.ids != zv.EMPTY_ID, axis=1).min() == min(k, passing)
