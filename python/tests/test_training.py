"""L2 and cosine through the inner-product library, k-means and IVF training:
neighbours against scikit-learn's brute force on real Fashion-MNIST, k-means
against NumPy's nearest centroids on clustered data."""
import gzip
import os
import sys

import numpy as np
import pytest

import zv_runtime as zv
from oracle import clustered
from zv_runtime.metrics import metric_scores, stored_dim, transform_queries, transform_rows
from zv_runtime.training import ivf_entry, kmeans, train_ivf

FASHION = os.environ.get("ZV_FASHION_MNIST", "/usr/share/datasets/fashion-mnist")


@pytest.fixture(scope="module")
def fashion():
    """(base, queries): 4,000 training images and 100 test images, float32
    pixel values 0..255, so every squared distance is an exact integer."""
    def images(name, n):
        path = os.path.join(FASHION, name)
        if not os.path.exists(path):
            pytest.skip(f"Fashion-MNIST not installed ({path}); Debian: dataset-fashion-mnist")
        with gzip.open(path) as f:
            raw = np.frombuffer(f.read(), np.uint8)
        return raw[16:16 + n * 784].reshape(n, 784).astype(np.float32)
    return images("train-images-idx3-ubyte.gz", 4000), images("t10k-images-idx3-ubyte.gz", 100)


def sq_dists(queries, base, ids):
    """Exact squared distances of each query to base[ids], float64."""
    diff = base[ids].astype(np.float64) - queries[:, None, :]
    return np.einsum("qkj,qkj->qk", diff, diff)


def search(metric, base, queries, k):
    """The exact search over the visible rows (k slots, EMPTY after the hits)."""
    with zv.Index(stored_dim(metric, base.shape[1])) as index:
        index.build(transform_rows(metric, base))
        return index.search(transform_queries(metric, queries), k)


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_neighbours_match_sklearn_brute_force(fashion, metric):
    neighbors = pytest.importorskip("sklearn.neighbors")
    base, queries = fashion
    k = 10
    res = search(metric, base, queries, k)
    nn = neighbors.NearestNeighbors(n_neighbors=k, algorithm="brute",
                                    metric="euclidean" if metric == "l2" else "cosine")
    ref_dist, ref_ids = nn.fit(base).kneighbors(queries)
    if metric == "l2":
        ids, dist = metric_scores("l2", res.ids, res.scores, queries, base[res.ids])
        exact = sq_dists(queries, base, ids)
        # each distance is the float32 nearest to the exact integer, ascending
        np.testing.assert_array_equal(dist, exact.astype(np.float32))
        assert np.all(np.diff(dist, axis=1) >= 0)
        # ties aside, the same neighbours: the same distances, and the same ids
        # but where the distance is shared
        np.testing.assert_allclose(exact, np.round(ref_dist ** 2), rtol=1e-4)
        # from the scores alone the distance is close, not exact
        _, rough = metric_scores("l2", res.ids, res.scores, queries)
        np.testing.assert_allclose(rough, sq_dists(queries, base, res.ids), rtol=1e-4)
    else:
        ids, sim = metric_scores("cosine", res.ids, res.scores, queries)
        assert np.all(np.diff(sim, axis=1) <= 0) and np.all(np.abs(sim) <= 1)
        np.testing.assert_allclose(sim, 1 - ref_dist, atol=2e-6)
    assert np.mean(ids == ref_ids) > 0.98


def test_empty_slots_and_self_distance():
    rows = np.array([[3, 4], [0, 0], [1e4, -1e4]], np.float32)
    q = rows[:1]
    res = search("l2", rows, q, 5)  # 3 rows, 5 slots
    vecs = rows[np.maximum(res.ids, 0)]
    for got in (metric_scores("l2", res.ids, res.scores, q, vecs),
                metric_scores("l2", res.ids, res.scores, q)):
        np.testing.assert_array_equal(got[0], [[0, 1, 2, zv.EMPTY_ID, zv.EMPTY_ID]])
        assert got[1][0, 3] == got[1][0, 4] == np.float32(zv.EMPTY_SCORE)
        assert got[1][0, 1] == 25
    assert metric_scores("l2", res.ids, res.scores, q, vecs)[1][0, 0] == 0  # exact
    res = search("cosine", rows, q, 5)
    ids, sim = metric_scores("cosine", res.ids, res.scores, q)
    assert sim[0, 0] == 1 and ids[0, 3] == zv.EMPTY_ID
    assert ids[0, 1] == 1 and sim[0, 1] == 0  # the zero row scores 0, not NaN
    np.testing.assert_allclose(sim[0, 2], -0.2 / np.sqrt(2), rtol=1e-6)


def nearest(x, centroids, metric):
    """Scores of every point against every centroid, higher is nearer."""
    x, c = x.astype(np.float64), centroids.astype(np.float64)
    if metric == "l2":
        return -((x ** 2).sum(1)[:, None] - 2 * x @ c.T + (c ** 2).sum(1))
    if metric == "cosine":
        x = x / np.linalg.norm(x, axis=1, keepdims=True)
    return x @ c.T


@pytest.fixture(scope="module")
def blobs():
    x, _ = clustered(np.random.default_rng(3), 12000, 16, 300, spread=0.5)
    return x + 2  # off the origin, so that l2, cosine and ip differ


@pytest.mark.parametrize("metric,nlist", [("l2", 300), ("cosine", 300), ("ip", 12)])
def test_kmeans_assignment_objective_determinism(blobs, metric, nlist):
    x = blobs
    r = kmeans(x, nlist, metric=metric, iterations=12, seed=5, progress=False)
    assert r.centroids.shape == (nlist, 16) and r.objective.shape == (13,)
    assert r.list_sizes.sum() == len(x)
    np.testing.assert_array_equal(r.list_sizes, np.bincount(r.assignment, minlength=nlist))
    # the returned assignment is each point's nearest centroid, ties aside
    s = nearest(x, r.centroids, metric)
    got = s[np.arange(len(x)), r.assignment]
    np.testing.assert_allclose(got, s.max(1), rtol=1e-5, atol=1e-5)
    # the objective is that assignment's mean cost; Lloyd never makes it worse
    # (under "ip" a mean is not the best centroid, so it may)
    mean = -got.mean() if metric == "l2" else got.mean()
    np.testing.assert_allclose(r.objective[-1], mean, rtol=1e-6)
    steps = np.diff(r.objective) * (1 if metric == "l2" else -1)
    assert metric == "ip" or np.all(steps <= 1e-6 * abs(r.objective[0]))
    if metric == "cosine":
        np.testing.assert_allclose(np.linalg.norm(r.centroids, axis=1), 1, rtol=1e-6)
    # same arguments, same bits, whatever the threads; another seed, another result
    again = kmeans(x, nlist, metric=metric, iterations=12, seed=5, progress=False, threads=2)
    for a, b in zip(r, again):
        np.testing.assert_array_equal(a, b)
    other = kmeans(x, nlist, metric=metric, iterations=12, seed=6, progress=False)
    assert not np.array_equal(other.centroids, r.centroids)


def test_kmeans_sample_and_empty_lists(blobs):
    # 2 points per list at most: a sample of 40 trains; every point is assigned
    r = kmeans(blobs, 20, metric="l2", iterations=5, max_points_per_list=2, progress=False)
    assert r.assignment.shape == (len(blobs),) and r.list_sizes.sum() == len(blobs)
    # duplicated points leave lists empty, which are re-seeded by splitting
    x = np.repeat(blobs[:3], 50, axis=0)
    r = kmeans(x, 6, metric="l2", iterations=4, progress=False)
    assert np.all(np.isfinite(r.centroids)) and r.objective[-1] < 1e-4


G = np.random.default_rng(2).standard_normal((4, 3)).astype(np.float32)
# (points, nlist, metric): finite input whose float32 scores overflow, fall
# to the empty slot's or underflow as they stand.
EXTREME = [(G * np.float32(1e15), 2, "l2"), (G * np.float32(1e15), 2, "ip"),
           (G * np.float32(1e38), 1, "ip"), (G * np.float32(1e38), 2, "cosine"),
           (G * np.float32(1e-30), 2, "l2")]


def test_kmeans_trains_finite_points_of_any_size():
    for x, nlist, metric in EXTREME:
        r = kmeans(x, nlist, metric=metric, iterations=5, progress=False)
        assert r.list_sizes.sum() == len(x) and np.isfinite(r.centroids).all(), (metric, x[0, 0])
        # each point in its nearest list; centroids and objective in the points' own scale
        s = nearest(x, r.centroids, metric)
        assert (s[np.arange(len(x)), r.assignment] == s.max(1)).all(), (metric, x[0, 0])
        mean = s.max(1).mean() * (-1 if metric == "l2" else 1)
        np.testing.assert_allclose(r.objective[-1], mean, rtol=1e-5)
    with zv.Index(3) as index:  # train_ivf lists every base row of such points too
        index.build(EXTREME[1][0])
        assert index.train_ivf(1, 2, progress=False).list_sizes.sum() == 4


def test_an_empty_list_is_reseeded_to_divide_the_largest():
    # Two seeds drawn from one of two points leave a list empty; splitting a
    # centroid at the origin (the centred mean under "l2") left it so.
    x = np.repeat(np.array([[3, 1], [-1, 2]], np.float32), 10, axis=0)
    for metric in ("l2", "ip", "cosine"):
        sizes = [sorted(kmeans(x, 2, metric=metric, seed=seed, iterations=4,
                               progress=False).list_sizes) for seed in range(20)]
        assert sizes == [[10, 10]] * 20, metric


@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
def test_capped_lists(blobs, metric):
    x = blobs[:3000]
    cap = 160  # 20 lists: room for 3,200 points
    r = kmeans(x, 20, metric=metric, iterations=6, max_list_size=cap, progress=False)
    entry = ivf_entry(x, np.arange(len(x)) + 100, r.centroids, metric=metric, max_list_size=cap)
    for a, sizes in ((r.assignment, r.list_sizes), (None, entry.list_sizes)):
        if a is None:
            a = np.empty(len(x), np.int64)
            for c in range(20):
                a[entry.list_ids[entry.list_offsets[c]:entry.list_offsets[c + 1]] - 100] = c
        assert sizes.max() <= cap and sizes.sum() == len(x)
        np.testing.assert_array_equal(sizes, np.bincount(a, minlength=20))
        # every list clearly nearer to a point than its own is full
        s = nearest(x, r.centroids, metric)
        own = s[np.arange(len(x)), a][:, None]
        better = s > own + 1e-5 * np.abs(own)
        assert np.all(sizes[np.nonzero(better)[1]] == cap)
    with pytest.raises(ValueError, match="max_list_size"):
        kmeans(x, 20, metric=metric, max_list_size=149)
    if metric == "l2":
        # a list asked by more points than it has room for keeps the nearest,
        # the lower number among equals; the others ask again
        pts = np.array([[3, 3], [1, 1], [2, 2], [2, 2], [9, 9]], np.float32)
        cents = np.array([[0, 0], [10, 10], [20, 20]], np.float32)
        entry = ivf_entry(pts, np.arange(5), cents, metric="l2", max_list_size=2)
        np.testing.assert_array_equal(entry.list_ids, [1, 2, 0, 4, 3])
        np.testing.assert_array_equal(entry.list_offsets, [0, 2, 4, 5])


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_train_ivf_on_fashion(fashion, metric):
    base, queries = fashion
    with zv.Index(stored_dim(metric, 784)) as index:
        index.build(transform_rows(metric, base), ids=np.arange(len(base)) * 3)
        index.delete([0])  # visible rows train; every base row is listed
        done = train_ivf(index, key=7, nlist=32, metric=metric, nprobe=8, seed=1, progress=False)
        assert (done.key, done.nlist, done.nprobe, done.rows_listed) == (7, 32, 8, len(base))
        assert done.sample_size == len(base) - 1 and done.list_sizes.sum() == len(base)
        assert done.centroids.shape == (32, 784) and done.objective.shape == (21,)
        q = transform_queries(metric, queries)
        exact = index.search_base(q, 10).ids
        approx = index.search_base_ivf(7, q, 10).ids
        recall = np.mean([len(set(a) & set(e)) / 10 for a, e in zip(approx, exact)])
        assert recall > 0.9, recall


def test_progress_and_checks(blobs, capsys, monkeypatch):
    x = blobs[:500]
    pytest.importorskip("tqdm")
    kmeans(x, 4, metric="l2", iterations=2, progress=True)
    assert "k-means" in capsys.readouterr().err
    kmeans(x, 4, metric="l2", iterations=2, progress=False)
    kmeans(x, 4, metric="l2", iterations=2)  # under a second: no bar
    monkeypatch.setitem(sys.modules, "tqdm", None)  # tqdm absent
    kmeans(x, 4, metric="l2", iterations=2, progress=True)
    assert capsys.readouterr().err == ""
    bad = x.copy()
    bad[3, 2] = np.nan
    for args, kwargs, err in [((x, 501), {}, ValueError),
                              ((x, 4), {"metric": "manhattan"}, ValueError),
                              ((bad, 4), {}, ValueError), ((x, 0), {}, ValueError),
                              ((x, 4), {"iterations": 1.5}, TypeError),
                              ((x, 4), {"progress": "yes"}, TypeError)]:
        with pytest.raises(err):
            kmeans(*args, **kwargs)
