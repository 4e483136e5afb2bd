"""Index(metric="l2" | "cosine") on real Fashion-MNIST images against
scikit-learn's brute force, and the user's terms kept everywhere: dim,
exports, get, IVF centroids, persistence."""
import gzip
import os

import numpy as np
import pytest

import zv_runtime as zv

FASHION = os.environ.get("ZV_FASHION_MNIST", "/usr/share/datasets/fashion-mnist")


@pytest.fixture(scope="module")
def images():
    """(base, queries): 3,000 training and 50 test images, pixel values 0..255."""
    def read(name, n):
        path = os.path.join(FASHION, name)
        if not os.path.exists(path):
            pytest.skip(f"Fashion-MNIST not installed ({path}); Debian: dataset-fashion-mnist")
        with gzip.open(path) as f:
            raw = np.frombuffer(f.read(16 + n * 784), np.uint8)
        return raw[16:].reshape(n, 784).astype(np.float32)
    return read("train-images-idx3-ubyte.gz", 3000), read("t10k-images-idx3-ubyte.gz", 50)


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_neighbours_match_sklearn_over_the_current_state(images, metric, tmp_path):
    neighbors = pytest.importorskip("sklearn.neighbors")
    base, queries = images
    k = 10
    with zv.Index(784, metric=metric) as index:
        index.build(base[:2800])
        index.insert(base[2800:], np.arange(2800, 3000))  # delta rows
        index.delete(np.arange(0, 3000, 7))               # tombstones on both
        visible = np.setdiff1d(np.arange(3000), np.arange(0, 3000, 7))
        nn = neighbors.NearestNeighbors(n_neighbors=k, algorithm="brute",
                                        metric="euclidean" if metric == "l2" else "cosine")
        ref_dist, ref_rows = nn.fit(base[visible]).kneighbors(queries)
        ref_ids = visible[ref_rows]
        want = ref_dist ** 2 if metric == "l2" else 1 - ref_dist
        got = index.search(queries, k, threads=2)
        assert got.metric == metric and got.hits()[0].metric == metric
        assert np.mean(got.ids == ref_ids) > 0.98  # ties aside
        np.testing.assert_allclose(got.scores, want, rtol=1e-4, atol=1e-5)
        step = np.diff(got.scores, axis=1)
        assert np.all(step >= 0) if metric == "l2" else np.all(step <= 0)
        # The user's terms: dim, exports and get give the vectors as given
        # (normalised under cosine).
        stored = base if metric == "l2" else base / np.linalg.norm(base, axis=1, keepdims=True)
        assert index.dim == index.stats().dim == 784
        np.testing.assert_allclose(index.get([5, 2900]), stored[[5, 2900]], rtol=1e-6)
        exported, ids = index.export_visible()
        np.testing.assert_allclose(exported, stored[ids], rtol=1e-6)
        # IVF centroids in the user's space, probed by the metric.
        centroids = base[:16]
        assign = np.argmin(((base[:2800, None, :] - centroids) ** 2).sum(-1), 1) \
            if metric == "l2" else np.argmax(stored[:2800] @ stored[:16].T, 1)
        index.set_ivf(1, centroids, *zv.ivf_lists(np.arange(2800), assign, 16), nprobe=16)
        full = index.search_base_ivf(1, queries, k)
        assert full.scores.tobytes() == index.search_base(queries, k).scores.tobytes()
        # Trained in the metric: every base row listed, and the probes find
        # the true neighbours.
        done = index.train_ivf(2, 32, nprobe=8, seed=1, progress=False)
        assert (done.metric, done.rows_listed, done.centroids.shape) == (metric, 2800, (32, 784))
        approx, exact = index.search_base_ivf(2, queries, k).ids, index.search_base(queries, k).ids
        assert np.mean([len(set(a) & set(e)) / k for a, e in zip(approx, exact)]) > 0.9
        # Persistence keeps the metric.
        index.save(tmp_path / "index.zv")
        with zv.Index.load(tmp_path / "index.zv") as again:
            assert (again.metric, again.dim) == (metric, 784)
            same = again.search(queries, k)
            assert same.ids.tobytes() == got.ids.tobytes()
            assert same.scores.tobytes() == got.scores.tobytes()


# (spelling, metric it names): the common names, in any case.
SPELLINGS = [("IP", "ip"), ("dot", "ip"), ("Inner-Product", "ip"), ("L2", "l2"),
             ("euclidean", "l2"), ("sqeuclidean", "l2"), ("cos", "cosine"), ("Angular", "cosine")]


def test_metric_names():
    for spelling, metric in SPELLINGS:
        with zv.Index(3, metric=spelling) as index:
            index.insert(np.array([[3, 4, 0]], np.float32), [9])
            hit = index.search(np.zeros(3, np.float32) + 1, 1)
            assert index.metric == hit.metric == metric, spelling
        assert zv.kmeans(np.eye(4, dtype=np.float32), 2, metric=spelling,
                         progress=False).list_sizes.sum() == 4
    for bad in ("manhattan", 7):  # 7: a tag given where the metric goes
        with pytest.raises(ValueError, match="metric must be one of 'ip' .also 'dot'.*"
                                             "'cosine' .also 'cos', 'angular'.*got"):
            zv.Index(4, bad)
    with zv.Index(3, metric="l2") as index:
        with pytest.raises(ValueError, match=r"query must have shape \(3,\)"):
            index.search(np.zeros(4, np.float32), 1)
        index.insert(np.array([[3, 4, 0]], np.float32), [9])
        hit = index.search(np.zeros(3, np.float32), 2)
        assert hit.ids.tolist() == [9, zv.EMPTY_ID] and hit.scores[0] == 25
        assert "metric=l2" in repr(index)


NAN = np.array([[1, np.nan]], np.float32)
INF = np.array([[np.inf, 0]], np.float32)
FAR = np.array([[2e15, 0]], np.float32)  # under "l2" its score falls to the empty slot's
HUGE = np.array([[1e20, 0]], np.float32)  # under "l2" its score overflows float32
LISTS = ([0], [0, 1])
# (metric, write, argument named): every write refuses rows no search could rank.
REFUSED = [
    ("ip", lambda ix: ix.build(np.concatenate([np.ones((3, 2), np.float32), NAN])), "vectors"),
    ("cosine", lambda ix: ix.insert(INF, [5]), "vectors"),
    ("ip", lambda ix: ix.set_ivf(1, NAN, *LISTS, 1), "centroids"),
    ("l2", lambda ix: ix.build(np.concatenate([np.zeros((1, 2), np.float32), FAR])),
     r"vectors: row 1 has Euclidean norm 2e\+15, above 1e\+14"),
    ("l2", lambda ix: ix.insert(HUGE, [5]), r"vectors: row 0 has Euclidean norm 1e\+20"),
    ("l2", lambda ix: ix.set_ivf(1, FAR, *LISTS, 1), "centroids: row 0 has Euclidean norm"),
    ("l2", lambda ix: ix.insert(NAN, [5]), "vectors must hold finite values"),
]


def test_writes_refuse_rows_no_search_could_rank():
    for metric, write, message in REFUSED:
        with zv.Index(2, metric=metric) as index:
            index.build(np.eye(2, dtype=np.float32))
            with pytest.raises(ValueError, match=message):
                write(index)
            assert (len(index), index.version, index.base_count, index.has_ivf(1)) == (
                2, 0, 2, False), (metric, message)
    # Up to the limit every row ranks by its distance: both rows come back,
    # nearest first, the far one at its distance.
    edge = np.float32(0.999 * zv.metrics.L2_MAX_NORM)
    with zv.Index(2, metric="l2") as index:
        index.build(np.array([[edge, 0], [0, 0]], np.float32))
        index.insert(np.array([[0, -edge / 2]], np.float32), [7])
        got = index.search(np.zeros(2, np.float32), 3)
        assert got.ids.tolist() == [1, 7, 0] and len(index) == 3
        np.testing.assert_allclose(got.scores, [0, float(edge) ** 2 / 4, float(edge) ** 2],
                                   rtol=1e-6)
