"""Single queries answered by the compiled extension against the ctypes path:
the same bytes, the same errors, the same lock rules."""
import signal
import threading
import time

import numpy as np
import pytest

import zv_runtime as zv
from zv_runtime import index as index_module, library

DIM = 6
METRICS = ("ip", "l2", "cosine")
PYTHON_FORMS = ("_search", "_search_base", "_search_base_partition", "_search_base_ivf",
                "_search_base_ids", "_search_candidates")

SEARCHES = {
    "search": lambda ix, q, k: ix.search(q, k),
    "search primary": lambda ix, q, k: ix.search(q, k, primary=1),
    "search column": lambda ix, q, k: ix.search(q, k, column=0, value=2),
    "search ivf": lambda ix, q, k: ix.search(q, k, ivf=9),
    "search ivf nprobe filter": lambda ix, q, k: ix.search(q, k, ivf=2**64 - 1, nprobe=2,
                                                           primary=0),
    "search_base": lambda ix, q, k: ix.search_base(q, k),
    "search_base_partition": lambda ix, q, k: ix.search_base_partition(5, q, k),
    "search_base_ivf": lambda ix, q, k: ix.search_base_ivf(-1, q, k),
    "search_base_ids": lambda ix, q, k: ix.search_base_ids(np.arange(95, 125), q, k),
    "search_candidates": lambda ix, q, k: ix.search_candidates(np.array([900, 101, 111, 5]), q, k),
}


def make(metric):
    """An index holding every kind of state a search reads."""
    rng = np.random.default_rng(3)
    v = rng.standard_normal((40, DIM)).astype(np.float32)
    v[7] = v[3]  # a tie
    ids = np.arange(100, 140)
    ix = zv.Index(DIM, metric)
    ix.build(v, ids, [1, 5], [0, 25], [25, 15])
    ix.insert(v[:4] * 2, ids[:4])
    ix.insert(v[4:6], [900, 901])
    ix.delete(ids[10:14])
    ix.set_rowmeta(ids, ids % 3, (ids % 4)[:, None])
    for key in (9, 2**64 - 1):
        ix.set_ivf(key, v[[0, 20, 30]], *zv.ivf_lists(ids, np.arange(40) % 3, 3), nprobe=1)
    return ix


@pytest.fixture
def pair(request, monkeypatch):
    """make(metric) twice: answering through the extension, and through ctypes."""
    if library._native is None:
        pytest.skip("the extension is not loaded (see ZV_RUNTIME_EXTENSION)")
    metric = request.param
    fast = make(metric)
    with monkeypatch.context() as m:
        m.setattr(index_module, "_native", None)
        slow = make(metric)
    yield fast, slow
    fast.close()
    slow.close()


@pytest.fixture
def python_forms(monkeypatch):
    """The indexes whose searches the Python forms answered, one entry a call."""
    seen = []
    for name in PYTHON_FORMS:
        def spy(self, *args, _form=getattr(zv.Index, name)):
            seen.append(self)
            return _form(self, *args)
        monkeypatch.setattr(zv.Index, name, spy)
    return seen


def outcome(call):
    try:
        r = call()
    except Exception as err:  # noqa: BLE001 - the error is the outcome compared
        return type(err), str(err)
    assert type(r) is zv.SearchResult
    assert r.ids.dtype == np.int64 and r.scores.dtype == np.float32
    return r.ids.shape, r.metric, r.ids.tobytes(), r.scores.tobytes()


@pytest.mark.parametrize("pair", METRICS, indirect=True)
@pytest.mark.parametrize("search", SEARCHES)
def test_both_paths_give_the_same_bytes(pair, search, python_forms):
    fast, slow = pair
    run = SEARCHES[search]
    rng = np.random.default_rng(11)
    # Random queries, none, and rows of the base: row 3 ties with row 7, and
    # under "cosine" rows 3, 4 and 10 score a hair above 1 with themselves.
    queries = np.concatenate([rng.standard_normal((3, DIM)), np.zeros((1, DIM)),
                              fast.export_base()[0][[3, 4, 10]]]).astype(np.float32)
    for k in (0, 1, 5, 50):
        batch = run(slow, queries, k)
        for i, q in enumerate(queries):
            want = outcome(lambda: run(slow, q, k))
            assert want[2:] == (batch.ids[i].tobytes(), batch.scores[i].tobytes())
            # Other dtypes and layouts are converted as the Python path does.
            for form in (q, q.astype(np.float64), np.repeat(q, 2)[::2],
                         np.round(q * 4).astype(np.int16)):
                before = len(python_forms)
                # NumPy hands the next result this memory: slots left unset show.
                np.full(k, 7), np.full(k, 7, np.float32)
                got = outcome(lambda: run(fast, form, k))
                assert python_forms[before:] == [], "the extension left a query to Python"
                assert got == outcome(lambda: run(slow, form, k))
    listed = list(queries[0])  # not an array: the Python path answers
    assert outcome(lambda: run(fast, listed, 3)) == outcome(lambda: run(slow, queries[0], 3))


def test_the_extension_sums_squares_as_numpy_does():
    # The l2 distances and the cosine transform start from |q|**2 in float64;
    # summed in another order it differs in its last bits.
    if library._native is None:
        pytest.skip("the extension is not loaded (see ZV_RUNTIME_EXTENSION)")
    rng = np.random.default_rng(4)
    for n in [*range(41), 100, 1001]:
        for _ in range(5):
            q = (rng.standard_normal(n) * np.exp2(rng.integers(-30, 30, n))).astype(np.float32)
            wide = q.astype(np.float64)
            assert library._native.square(q, False) == np.einsum("...j,...j->...", wide, wide)
            assert library._native.square(q, True) == \
                np.einsum("...j,...j->...", q, q, dtype=np.float64)


def _with(q, j, x):
    q = q.copy()
    q[..., j] = x
    return q


# Calls each path must refuse alike (or answer alike, where the metric allows).
REFUSALS = [
    lambda ix, q: ix.search_base(q, -1),
    lambda ix, q: ix.search_base(q, 2.0),
    lambda ix, q: ix.search(q, 2**31),
    lambda ix, q: ix.search(q, 3, threads=0),
    lambda ix, q: ix.search_base(q[:-1], 3),
    lambda ix, q: ix.search(q[None, :, None], 3),
    lambda ix, q: ix.search(q.astype(str), 3),
    lambda ix, q: ix.search(_with(q, 2, np.nan), 3),
    lambda ix, q: ix.search(_with(q, 0, -np.inf), 3, ivf=9),
    lambda ix, q: ix.search_candidates([101, 900], _with(q, 5, np.inf), 3),
    lambda ix, q: ix.search_base(np.stack([q, _with(q, 1, np.nan)]), 3),
    lambda ix, q: ix.search_base(q.astype(np.float64) * 1e39, 3),  # inf once float32
    lambda ix, q: ix.search_base_partition(5, q * 1e15, 3),  # beyond the l2 limit
    lambda ix, q: ix.search_base_ivf(9, np.stack([q, q * 1e15]), 3),
    lambda ix, q: ix.search_base(q / np.linalg.norm(q) * 9.9e13, 3),  # within it
    lambda ix, q: ix.search(q, 3, ivf=4),
    lambda ix, q: ix.search(q, 3, ivf=2**64),
    lambda ix, q: ix.search(q, 3, ivf=9, nprobe=2**40),
    lambda ix, q: ix.search(q, 3, nprobe=2),
    lambda ix, q: ix.search(q, 3, primary=1, column=0, value=1),
    lambda ix, q: ix.search(q, 3, column=0),
    lambda ix, q: ix.search(q, 3, column=-1, value=0),
    lambda ix, q: ix.search_base_partition(2, q, 3),
    lambda ix, q: ix.search_base_partition(2**63, q, 3),
    lambda ix, q: ix.search_base_ivf(4, q, 3),
    lambda ix, q: ix.search_base_ids(np.zeros((2, 2), np.int64), q, 3),
    lambda ix, q: ix.search_candidates(np.array([2**63], np.uint64), q, 3),
]


@pytest.mark.parametrize("pair", METRICS, indirect=True)
def test_both_paths_refuse_alike(pair):
    fast, slow = pair
    q = np.random.default_rng(5).standard_normal(DIM).astype(np.float32)
    seen = [outcome(lambda: call(fast, q)) for call in REFUSALS]
    assert seen == [outcome(lambda: call(slow, q)) for call in REFUSALS]
    errors = [s for s in seen if isinstance(s[0], type)]
    finite = "query must hold finite values, found NaN or infinity"
    assert errors.count((ValueError, finite)) == 5
    beyond = 'query must have a Euclidean norm of at most 1e+14 under metric "l2", got '
    assert sum(s[0] is ValueError and s[1].startswith(beyond) for s in errors) == \
        (2 if fast.metric == "l2" else 0)
    fast.close()
    slow.close()
    assert outcome(lambda: fast.search(q, 3)) == outcome(lambda: slow.search(q, 3)) == \
        (ValueError, "operation on a closed zv_runtime.Index")


LOCKS = {"python": lambda: index_module._ReadWriteLock(),
         "extension": lambda: library._native.ReadWriteLock()}


@pytest.fixture(params=LOCKS)
def lock(request):
    if request.param == "extension" and library._native is None:
        pytest.skip("the extension is not loaded (see ZV_RUNTIME_EXTENSION)")
    return LOCKS[request.param]()


def _soon(test, seconds=10.0):
    end = time.monotonic() + seconds
    while not test():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.005)


def test_lock_nesting_and_writer_preference(lock):
    assert lock.enter_read() is True and lock.enter_read() is False
    with pytest.raises(RuntimeError, match="cannot be written from within a call that reads it"):
        lock.enter_write()
    # Still reading: a writer waits, and a reader that comes after it waits
    # behind it.
    order = []

    def take(kind):
        getattr(lock, "enter_" + kind)()
        order.append(kind)
        getattr(lock, "exit_" + kind)()
    writer = threading.Thread(target=take, args=("write",), daemon=True)
    writer.start()
    _soon(lambda: lock._waiting == 1)
    reader = threading.Thread(target=take, args=("read",), daemon=True)
    reader.start()
    time.sleep(0.1)
    assert order == []
    lock.exit_read()
    writer.join(10)
    reader.join(10)
    assert order == ["write", "read"] and lock._waiting == 0
    # Within its write a thread may write and read again.
    assert lock.enter_write() is True and lock.enter_write() is False
    assert lock.enter_read() is False
    lock.exit_write()


def test_a_writer_interrupted_while_waiting_holds_no_reader_back(lock):
    reading, release = threading.Event(), threading.Event()

    def hold():
        lock.enter_read()
        reading.set()
        release.wait(10)
        lock.exit_read()
    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    reading.wait(10)

    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop

    old = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Stop):
            lock.enter_write()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    entered = []
    reader = threading.Thread(target=lambda: entered.append(lock.enter_read()), daemon=True)
    reader.start()
    reader.join(10)
    release.set()
    holder.join(10)
    assert entered == [True] and lock._waiting == 0


def test_single_searches_hold_the_read_a_write_waits_for(search_path):
    rng = np.random.default_rng(2)
    v = rng.standard_normal((20_000, 32)).astype(np.float32)
    index = zv.Index(32, prescore=False)  # each search scans every row
    index.build(v)
    want = index.search_base(v[5], 4).ids.tobytes()
    seen = []

    def search():
        try:
            while True:
                seen.append(index.search_base(v[5], 4).ids.tobytes())
        except ValueError as err:  # the close ends it
            seen.append(str(err))
    t = threading.Thread(target=search, daemon=True)
    t.start()
    _soon(lambda: index._lock._readers == 1)
    index.close()  # waits for the search under way
    t.join(10)
    assert seen[-1] == "operation on a closed zv_runtime.Index"
    assert set(seen[:-1]) == {want}
