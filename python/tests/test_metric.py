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


def test_metric_checks():
    assert zv.kmeans(np.eye(4, dtype=np.float32), 2, metric="l2", progress=False).list_sizes.sum() == 4
    with pytest.raises(ValueError, match="metric must be one of"):
        zv.Index(4, metric="dot")
    with pytest.raises(ValueError, match="metric must be one of"):
        zv.Index(4, 7)  # a tag given where the metric goes
    with zv.Index(3, metric="l2") as index:
        with pytest.raises(ValueError, match=r"query must have shape \(3,\)"):
            index.search(np.zeros(4, np.float32), 1)
        index.insert(np.array([[3, 4, 0]], np.float32), [9])
        hit = index.search(np.zeros(3, np.float32), 2)
        assert hit.ids.tolist() == [9, zv.EMPTY_ID] and hit.scores[0] == 25
        assert "metric=l2" in repr(index)
