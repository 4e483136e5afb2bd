/* The single-query searches of zv_runtime.Index in C, and the lock every
 * Index holds while it is read or written.
 *
 * The library is the one the package loaded through ctypes: bind() receives
 * its function addresses, so this module links against nothing but Python
 * and NumPy, and ZV_RUNTIME_LIBRARY chooses the library for both paths.
 *
 * A search here answers one query in the common case and nothing else: a
 * batch, an argument it would have to refuse or convert in an unusual way, a
 * closed index or an unknown key make it return None, and the Python method
 * then runs and raises its own error. So both paths share every error and
 * every message, and this file holds no message but its own. Where it does
 * answer, it computes what the Python path computes, operation for
 * operation, so results are the same bytes. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "zv_runtime.h"

/* ------------------------------------------------------------------------
 * The library's functions, by address
 * ------------------------------------------------------------------------ */

#define ZV_FUNCTIONS(X)                                                        \
  X(zv_index_stats)                                                            \
  X(zv_index_has_ivf)                                                          \
  X(zv_index_search_full)                                                      \
  X(zv_index_search_partition)                                                 \
  X(zv_index_search_ivf)                                                       \
  X(zv_index_search_ivf_current)                                               \
  X(zv_index_search_filtered)                                                  \
  X(zv_index_search_mvcc)                                                      \
  X(zv_index_scatter_topk)

#define DECLARE(name) static __typeof__(name) *p_##name;
ZV_FUNCTIONS(DECLARE)
#undef DECLARE

static int bound;
static PyObject *result_class; /* SearchResult */
static float empty_score;
static double l2_max_norm;

static PyObject *s_lock, *s_h, *s_metric, *s_state, *s_ivf, *s_parts, *s_nprobe;

/* ------------------------------------------------------------------------
 * ReadWriteLock
 *
 * The rules of locking.py's _ReadWriteLock, which the ctypes path uses: reads
 * share the index; a write waits until they are done and runs alone; a
 * waiting writer goes first, so a stream of reads cannot starve it; a thread
 * may nest reads, and read or write within its own write. The state lives
 * under a mutex that is never held while taking the GIL, and a blocked
 * thread waits with the GIL released, waking now and then so that the main
 * thread still sees signals (Ctrl-C).
 * ------------------------------------------------------------------------ */

typedef struct {
  PyObject_HEAD
  int ready; /* mu and cv made */
  pthread_mutex_t mu;
  pthread_cond_t cv;
  Py_ssize_t waiting;      /* writers waiting */
  int has_writer;
  unsigned long writer;    /* thread ident, when has_writer */
  Py_ssize_t readers, cap; /* reader[0 .. readers-1]: threads holding a read */
  unsigned long *reader;
} RWLock;

static PyTypeObject RWLockType;

static int is_reader(const RWLock *l, unsigned long me) {
  for (Py_ssize_t i = 0; i < l->readers; ++i)
    if (l->reader[i] == me) return 1;
  return 0;
}

/* Under mu. -1 when out of memory (nothing changed). */
static int add_reader(RWLock *l, unsigned long me) {
  if (l->readers == l->cap) {
    Py_ssize_t cap = l->cap ? 2 * l->cap : 8;
    unsigned long *grown = PyMem_RawRealloc(l->reader, (size_t)cap * sizeof *grown);
    if (!grown) return -1;
    l->reader = grown;
    l->cap = cap;
  }
  l->reader[l->readers++] = me;
  return 0;
}

static int may_read(const RWLock *l) { return !l->has_writer && !l->waiting; }
static int may_write(const RWLock *l) { return !l->has_writer && !l->readers; }

enum { TAKEN = 1, HELD = 0, FAILED = -1 };

/* Waits until ready(l), then takes the read (as_writer 0) or the write.
 * Called with the GIL and without mu. */
static int wait_and_take(RWLock *l, int as_writer, unsigned long me) {
  int (*ready)(const RWLock *) = as_writer ? may_write : may_read;
  for (;;) {
    int taken = 0, nomem = 0;
    Py_BEGIN_ALLOW_THREADS
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 50 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&l->mu);
    while (!ready(l)) {
      if (pthread_cond_timedwait(&l->cv, &l->mu, &until) == ETIMEDOUT) break;
    }
    if (ready(l)) {
      if (as_writer) {
        l->waiting--;
        l->has_writer = 1;
        l->writer = me;
        taken = 1;
      } else if (add_reader(l, me) == 0) {
        taken = 1;
      } else {
        nomem = 1;
      }
    }
    pthread_mutex_unlock(&l->mu);
    Py_END_ALLOW_THREADS
    if (taken) return TAKEN;
    if (nomem || PyErr_CheckSignals() < 0) {
      if (as_writer) {
        pthread_mutex_lock(&l->mu);
        l->waiting--;
        pthread_cond_broadcast(&l->cv);
        pthread_mutex_unlock(&l->mu);
      }
      if (nomem) PyErr_NoMemory();
      return FAILED;
    }
  }
}

static int take_read(RWLock *l) {
  unsigned long me = PyThread_get_thread_ident();
  pthread_mutex_lock(&l->mu);
  if ((l->has_writer && l->writer == me) || is_reader(l, me)) {
    pthread_mutex_unlock(&l->mu);
    return HELD;
  }
  if (may_read(l)) {
    int rc = add_reader(l, me);
    pthread_mutex_unlock(&l->mu);
    if (rc < 0) {
      PyErr_NoMemory();
      return FAILED;
    }
    return TAKEN;
  }
  pthread_mutex_unlock(&l->mu);
  return wait_and_take(l, 0, me);
}

static void drop_read(RWLock *l) {
  unsigned long me = PyThread_get_thread_ident();
  pthread_mutex_lock(&l->mu);
  for (Py_ssize_t i = 0; i < l->readers; ++i) {
    if (l->reader[i] == me) {
      l->reader[i] = l->reader[--l->readers];
      break;
    }
  }
  if (!l->readers) pthread_cond_broadcast(&l->cv);
  pthread_mutex_unlock(&l->mu);
}

static int take_write(RWLock *l) {
  unsigned long me = PyThread_get_thread_ident();
  pthread_mutex_lock(&l->mu);
  if (l->has_writer && l->writer == me) {
    pthread_mutex_unlock(&l->mu);
    return HELD;
  }
  if (is_reader(l, me)) {
    pthread_mutex_unlock(&l->mu);
    PyErr_SetString(PyExc_RuntimeError,
                    "a zv_runtime.Index cannot be written from within a call that reads it");
    return FAILED;
  }
  if (may_write(l)) {
    l->has_writer = 1;
    l->writer = me;
    pthread_mutex_unlock(&l->mu);
    return TAKEN;
  }
  l->waiting++;
  pthread_mutex_unlock(&l->mu);
  return wait_and_take(l, 1, me);
}

static void drop_write(RWLock *l) {
  pthread_mutex_lock(&l->mu);
  l->has_writer = 0;
  pthread_cond_broadcast(&l->cv);
  pthread_mutex_unlock(&l->mu);
}

static PyObject *taken_or_held(int rc) {
  if (rc == FAILED) return NULL;
  return PyBool_FromLong(rc == TAKEN);
}

static PyObject *rw_enter_read(PyObject *self, PyObject *unused) {
  return taken_or_held(take_read((RWLock *)self));
}

static PyObject *rw_exit_read(PyObject *self, PyObject *unused) {
  drop_read((RWLock *)self);
  Py_RETURN_NONE;
}

static PyObject *rw_enter_write(PyObject *self, PyObject *unused) {
  return taken_or_held(take_write((RWLock *)self));
}

static PyObject *rw_exit_write(PyObject *self, PyObject *unused) {
  drop_write((RWLock *)self);
  Py_RETURN_NONE;
}

static PyObject *rw_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
    PyErr_SetString(PyExc_TypeError, "ReadWriteLock() takes no arguments");
    return NULL;
  }
  RWLock *l = (RWLock *)type->tp_alloc(type, 0);
  if (!l) return NULL;
  if (pthread_mutex_init(&l->mu, NULL) != 0) {
    Py_DECREF(l);
    return PyErr_NoMemory();
  }
  if (pthread_cond_init(&l->cv, NULL) != 0) {
    pthread_mutex_destroy(&l->mu);
    Py_DECREF(l);
    return PyErr_NoMemory();
  }
  l->ready = 1;
  return (PyObject *)l;
}

static void rw_dealloc(PyObject *self) {
  RWLock *l = (RWLock *)self;
  if (l->ready) {
    pthread_cond_destroy(&l->cv);
    pthread_mutex_destroy(&l->mu);
  }
  PyMem_RawFree(l->reader);
  Py_TYPE(self)->tp_free(self);
}

static PyMethodDef rw_methods[] = {
    {"enter_read", rw_enter_read, METH_NOARGS,
     "Takes a read; False when this thread already holds the index."},
    {"exit_read", rw_exit_read, METH_NOARGS, "Gives the read back."},
    {"enter_write", rw_enter_write, METH_NOARGS,
     "Takes the write; False when this thread already holds it."},
    {"exit_write", rw_exit_write, METH_NOARGS, "Gives the write back."},
    {NULL, NULL, 0, NULL}};

static PyMemberDef rw_members[] = {
    {"_waiting", T_PYSSIZET, offsetof(RWLock, waiting), READONLY, "Writers waiting."},
    {"_readers", T_PYSSIZET, offsetof(RWLock, readers), READONLY, "Threads reading."},
    {NULL, 0, 0, 0, NULL}};

static PyTypeObject RWLockType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "zv_runtime._native.ReadWriteLock",
    .tp_basicsize = sizeof(RWLock),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Calls that only read share the index; a write (close included) waits until\n"
              "they are done and runs alone. Writers go first once waiting, so a stream of\n"
              "searches cannot starve them. A thread may nest reads, and read or write\n"
              "within its own write.",
    .tp_new = rw_new,
    .tp_dealloc = rw_dealloc,
    .tp_methods = rw_methods,
    .tp_members = rw_members,
};

/* ------------------------------------------------------------------------
 * Arguments: taken as they are, or left to the Python path
 *
 * Each reader returns 1 with the value, or 0 (no Python error set) when the
 * Python path must judge the argument.
 * ------------------------------------------------------------------------ */

static int take_int(PyObject *obj, int64_t lo, int64_t hi, int64_t *out) {
  PyObject *v = PyNumber_Index(obj);
  if (!v) {
    PyErr_Clear();
    return 0;
  }
  int overflow;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  Py_DECREF(v);
  if (overflow || (x == -1 && PyErr_Occurred()) || x < lo || x > hi) {
    PyErr_Clear();
    return 0;
  }
  *out = x;
  return 1;
}

static int take_i32(PyObject *obj, int64_t lo, int64_t hi, int32_t *out) {
  int64_t v;
  if (!take_int(obj, lo, hi, &v)) return 0;
  *out = (int32_t)v;
  return 1;
}

/* An IVF key: any 64-bit pattern, given signed or unsigned. */
static int take_key(PyObject *obj, uint64_t *out) {
  int64_t v;
  if (take_int(obj, INT64_MIN, INT64_MAX, &v)) {
    *out = (uint64_t)v;
    return 1;
  }
  PyObject *i = PyNumber_Index(obj);
  if (!i) {
    PyErr_Clear();
    return 0;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  if (u == (unsigned long long)-1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  *out = u;
  return 1;
}

/* The filter triple from primary= or column=/value=. */
typedef struct {
  int32_t kind, column;
  int64_t value;
} Filter;

static int take_filter(PyObject *primary, PyObject *column, PyObject *value, Filter *f) {
  f->kind = f->column = 0;
  f->value = 0;
  if (primary != Py_None) {
    f->kind = 1;
    return column == Py_None && value == Py_None &&
           take_int(primary, INT64_MIN, INT64_MAX, &f->value);
  }
  if (column == Py_None && value == Py_None) return 1;
  f->kind = 2;
  return column != Py_None && value != Py_None && take_i32(column, 0, INT32_MAX, &f->column) &&
         take_int(value, INT64_MIN, INT64_MAX, &f->value);
}

/* ids as the library reads them: a 1-d, native, aligned, C-contiguous int64
 * array. Borrowed. */
static PyArrayObject *take_ids(PyObject *obj) {
  if (!PyArray_CheckExact(obj)) return NULL; /* subclasses: the Python path */
  PyArrayObject *a = (PyArrayObject *)obj;
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_INT64 || !PyArray_ISNOTSWAPPED(a) ||
      !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) || PyArray_DIM(a, 0) > INT32_MAX)
    return NULL;
  return a;
}

/* ------------------------------------------------------------------------
 * One search
 * ------------------------------------------------------------------------ */

enum Metric { IP, L2, COSINE };
enum Kind { FULL, PARTITION, BASE_IVF, FILTERED, IVF_CURRENT, CANDIDATES, BASE_IDS };

typedef struct {
  enum Kind kind;
  Filter filter;
  uint64_t key;           /* IVF key */
  int64_t partition;      /* partition key */
  int32_t nprobe;         /* IVF_CURRENT's probe count */
  PyObject *nprobe_given; /* None: the entry's stored one */
  PyArrayObject *ids;     /* CANDIDATES, BASE_IDS */
  int32_t k;
} Search;

typedef struct {
  RWLock *lock;
  int locked;
  void *h;
  enum Metric metric;
  PyObject *metric_name;
  int32_t dim; /* stored width */
  PyArrayObject *query;
  const float *lib_query;
  float *owned; /* the transformed query, when one was made */
  double qq;    /* |q|^2 under l2, as metric_scores computes it */
} Call;

static void finish(Call *c) {
  if (c->locked) drop_read(c->lock);
  c->locked = 0;
  Py_CLEAR(c->lock);
  Py_CLEAR(c->metric_name);
  Py_CLEAR(c->query);
  PyMem_Free(c->owned);
  c->owned = NULL;
}

/* Takes the read, the handle, the metric and the width. 1, 0 (Python path)
 * or -1 (error set); finish() in every case. */
static int begin(Call *c, PyObject *index) {
  PyObject *lock = PyObject_GetAttr(index, s_lock);
  if (!lock) {
    PyErr_Clear();
    return 0;
  }
  c->lock = (RWLock *)lock;
  if (!Py_IS_TYPE(lock, &RWLockType)) return 0;
  int rc = take_read(c->lock);
  if (rc == FAILED) return -1;
  c->locked = rc == TAKEN;

  PyObject *h = PyObject_GetAttr(index, s_h);
  if (!h) {
    PyErr_Clear();
    return 0;
  }
  c->h = h == Py_None ? NULL : PyLong_AsVoidPtr(h);
  Py_DECREF(h);
  if (!c->h) {
    PyErr_Clear();
    return 0;
  }
  c->metric_name = PyObject_GetAttr(index, s_metric);
  if (!c->metric_name || !PyUnicode_Check(c->metric_name)) {
    PyErr_Clear();
    return 0;
  }
  if (PyUnicode_CompareWithASCIIString(c->metric_name, "ip") == 0)
    c->metric = IP;
  else if (PyUnicode_CompareWithASCIIString(c->metric_name, "l2") == 0)
    c->metric = L2;
  else if (PyUnicode_CompareWithASCIIString(c->metric_name, "cosine") == 0)
    c->metric = COSINE;
  else
    return 0;
  int64_t n;
  int32_t dim, tag, parts;
  p_zv_index_stats(c->h, &n, &dim, &tag, &parts);
  c->dim = dim;
  return 1;
}

/* |q|^2 in float64 as np.einsum("...j,...j->...") computes it: for q cast
 * to float64 (what metric_scores sums under l2) or for float32 q with
 * dtype=float64 (what the cosine transform sums). Both run NumPy's loop for
 * a contiguous pair summed to one value: two lanes, four steps unrolled,
 * each step a product and then a sum, the lanes added last. That loop is
 * NumPy's to change, so bind() compares this one with it, and where they
 * differ every call asks NumPy instead (a fraction of a microsecond more). */
static int einsum_replica_ok;
enum { EINSUM_BUFFER = 8192 }; /* past NumPy's buffer a cast is summed in parts */

static double einsum_replica(const float *q, npy_intp n) {
  double lane0 = 0.0, lane1 = 0.0;
  npy_intp i = 0;
  for (; n - i >= 8; i += 8) {
    for (int j = 6; j >= 0; j -= 2) {
      const double x = q[i + j], y = q[i + j + 1];
      lane0 = x * x + lane0;
      lane1 = y * y + lane1;
    }
  }
  for (; i < n; i += 2) {
    const double x = q[i];
    lane0 = x * x + lane0;
    if (i + 1 < n) {
      const double y = q[i + 1];
      lane1 = y * y + lane1;
    }
  }
  return lane0 + lane1;
}

/* NumPy's own sum for the float32 array q, as the l2 path (cosine 0: a
 * float64 copy summed) or the cosine path (1: dtype=float64) asks it. -1
 * with an error set. */
static int einsum_numpy(PyArrayObject *q, int cosine, double *out) {
  PyArrayObject *arg = cosine ? q : (PyArrayObject *)PyArray_Cast(q, NPY_FLOAT64);
  if (!arg) return -1;
  PyArrayObject *ops[2] = {arg, arg};
  PyArray_Descr *dt = cosine ? PyArray_DescrFromType(NPY_FLOAT64) : NULL;
  PyArrayObject *r =
      PyArray_EinsteinSum("...j,...j->...", 2, ops, dt, NPY_KEEPORDER, NPY_SAFE_CASTING, NULL);
  Py_XDECREF(dt);
  if (!cosine) Py_DECREF(arg);
  if (!r) return -1;
  *out = *(const double *)PyArray_DATA(r);
  Py_DECREF(r);
  return 0;
}

static int einsum_square(PyArrayObject *q, int cosine, double *out) {
  const npy_intp n = PyArray_DIM(q, 0);
  if (einsum_replica_ok && n <= EINSUM_BUFFER) {
    *out = einsum_replica(PyArray_DATA(q), n);
    return 0;
  }
  return einsum_numpy(q, cosine, out);
}

/* Whether einsum_replica gives NumPy's bits on vectors whose rounding
 * depends on the order of the sum: every length up to a few unrolled
 * steps, some longer ones, magnitudes over a wide range. -1 on error. */
static int einsum_replica_matches(void) {
  static const npy_intp longer[] = {127, 128, 129, 1000, EINSUM_BUFFER};
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (npy_intp t = 0; t < 41 + 5; ++t) {
    npy_intp n = t < 41 ? t : longer[t - 41];
    PyArrayObject *q = (PyArrayObject *)PyArray_SimpleNew(1, &n, NPY_FLOAT32);
    if (!q) return -1;
    float *x = PyArray_DATA(q);
    for (npy_intp j = 0; j < n; ++j) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      const int exponent = (int)(state >> 58) - 32;
      x[j] = ldexpf((float)(state >> 40 & 0xffffff) / 16777216.0f, exponent) *
             (state >> 39 & 1 ? -1.0f : 1.0f);
    }
    const double mine = einsum_replica(x, n);
    int same = 1;
    for (int cosine = 0; cosine < 2 && same; ++cosine) {
      double theirs;
      if (einsum_numpy(q, cosine, &theirs) < 0) {
        Py_DECREF(q);
        return -1;
      }
      same = memcmp(&mine, &theirs, sizeof mine) == 0;
    }
    Py_DECREF(q);
    if (!same) return 0;
  }
  return 1;
}

/* The user's query, checked as the Python path checks it, in the form the
 * library reads. 1, 0 or -1 as begin(). */
static int prepare_query(Call *c, PyObject *obj) {
  if (!PyArray_CheckExact(obj)) return 0; /* subclasses: the Python path */
  PyArrayObject *a = (PyArrayObject *)obj;
  const char kind = PyArray_DESCR(a)->kind;
  const npy_intp dim = c->dim - (c->metric == L2);
  if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != dim || !strchr("fiub", kind)) return 0;
  if (PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a) &&
      PyArray_IS_C_CONTIGUOUS(a)) {
    Py_INCREF(a);
    c->query = a;
  } else {
    c->query = (PyArrayObject *)PyArray_FromAny(
        obj, PyArray_DescrFromType(NPY_FLOAT32), 1, 1,
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED | NPY_ARRAY_FORCECAST,
        NULL);
    if (!c->query) {
      PyErr_Clear();
      return 0;
    }
  }
  const float *q = PyArray_DATA(c->query);
  for (npy_intp j = 0; j < dim; ++j)
    if (!isfinite(q[j])) return 0;
  static const float nothing[1];
  c->lib_query = dim ? q : nothing;
  if (c->metric == IP) return 1;

  double square;
  if (einsum_square(c->query, c->metric == COSINE, &square) < 0) return -1;
  if (c->metric == L2) {
    c->qq = square;
    if (sqrt(square) > l2_max_norm) return 0;
  }
  c->owned = PyMem_Malloc(sizeof(float) * (size_t)(c->dim ? c->dim : 1));
  if (!c->owned) {
    PyErr_NoMemory();
    return -1;
  }
  if (c->metric == L2) {
    memcpy(c->owned, q, sizeof(float) * (size_t)dim);
    c->owned[dim] = 1.0f;
  } else {
    const double norm = sqrt(square);
    const float inv = norm > 0 ? (float)(1.0 / norm) : 0.0f;
    for (npy_intp j = 0; j < dim; ++j) c->owned[j] = q[j] * inv;
  }
  c->lib_query = c->owned;
  return 1;
}

/* What a key names: the IVF entry (and its probe count) or the partition.
 * Read under the lock, as the Python path reads them. 1 or 0. */
static int resolve_keys(Call *c, PyObject *index, Search *s) {
  if (s->kind != IVF_CURRENT && s->kind != BASE_IVF && s->kind != PARTITION) return 1;
  PyObject *state = PyObject_GetAttr(index, s_state);
  if (!state) {
    PyErr_Clear();
    return 0;
  }
  int ok = 0;
  if (s->kind == PARTITION) {
    PyObject *parts = PyObject_GetAttr(state, s_parts);
    PyArrayObject *keys = parts && PyTuple_Check(parts) && PyTuple_GET_SIZE(parts) == 3
                              ? take_ids(PyTuple_GET_ITEM(parts, 0))
                              : NULL;
    if (keys) {
      const int64_t *k = PyArray_DATA(keys);
      npy_intp lo = 0, hi = PyArray_DIM(keys, 0);
      while (lo < hi) {
        npy_intp mid = lo + (hi - lo) / 2;
        if (k[mid] < s->partition)
          lo = mid + 1;
        else
          hi = mid;
      }
      ok = lo < PyArray_DIM(keys, 0) && k[lo] == s->partition;
    }
    Py_XDECREF(parts);
  } else {
    ok = p_zv_index_has_ivf(c->h, s->key) != 0;
    if (ok && s->kind == IVF_CURRENT) {
      PyObject *entries = PyObject_GetAttr(state, s_ivf);
      PyObject *key = PyLong_FromUnsignedLongLong(s->key);
      PyObject *entry = entries && key && PyDict_Check(entries)
                            ? PyDict_GetItemWithError(entries, key)
                            : NULL; /* borrowed */
      PyObject *probes = s->nprobe_given;
      Py_XINCREF(probes);
      if (entry && probes == Py_None) {
        Py_DECREF(probes);
        probes = PyObject_GetAttr(entry, s_nprobe);
      }
      ok = entry && probes && take_i32(probes, INT32_MIN, INT32_MAX, &s->nprobe);
      Py_XDECREF(probes);
      Py_XDECREF(key);
      Py_XDECREF(entries);
    }
  }
  Py_DECREF(state);
  PyErr_Clear();
  return ok;
}

static int32_t run_library(const Call *c, const Search *s, int64_t *ids, float *scores) {
  const float *q = c->lib_query;
  const int32_t k = s->k;
  const int64_t *listed = s->ids ? PyArray_DATA(s->ids) : NULL;
  const int32_t n = s->ids ? (int32_t)PyArray_DIM(s->ids, 0) : 0;
  static const int64_t no_ids[1];
  if (!n) listed = no_ids;
  switch (s->kind) {
    case FULL: return p_zv_index_search_full(c->h, q, k, ids, scores);
    case PARTITION: return p_zv_index_search_partition(c->h, s->partition, q, k, ids, scores);
    case BASE_IVF: return p_zv_index_search_ivf(c->h, s->key, q, k, ids, scores);
    case FILTERED:
      return p_zv_index_search_filtered(c->h, s->filter.kind, s->filter.column, s->filter.value,
                                        q, k, ids, scores);
    case IVF_CURRENT:
      return p_zv_index_search_ivf_current(c->h, s->key, s->nprobe, s->filter.kind,
                                           s->filter.column, s->filter.value, q, 1, k, ids,
                                           scores);
    case CANDIDATES: return p_zv_index_search_mvcc(c->h, listed, n, q, k, ids, scores);
    case BASE_IDS: return p_zv_index_scatter_topk(c->h, listed, n, q, k, ids, scores);
  }
  return 0;
}

/* Runs `s` for `query` on `index`: a SearchResult, None for the Python
 * path, or NULL with an error. */
static PyObject *search_one(PyObject *index, PyObject *query, Search *s) {
  if (!bound) Py_RETURN_NONE;
  Call c = {0};
  PyObject *ids = NULL, *scores = NULL, *result = NULL;
  int rc = begin(&c, index);
  if (rc > 0) rc = resolve_keys(&c, index, s);
  if (rc > 0) rc = prepare_query(&c, query);
  if (rc <= 0) goto done;

  const npy_intp k = s->k;
  ids = PyArray_SimpleNew(1, &k, NPY_INT64);
  scores = PyArray_SimpleNew(1, &k, NPY_FLOAT32);
  if (!ids || !scores) {
    rc = -1;
    goto done;
  }
  int64_t *id = PyArray_DATA((PyArrayObject *)ids);
  float *score = PyArray_DATA((PyArrayObject *)scores);
  int32_t m = 0;
  if (k) {
    Py_BEGIN_ALLOW_THREADS
    m = run_library(&c, s, id, score);
    Py_END_ALLOW_THREADS
  }
  if (m < 0) m = 0;
  for (npy_intp i = m; i < k; ++i) {
    id[i] = ZV_EMPTY_ID;
    score[i] = empty_score;
  }
  if (c.metric == COSINE) {
    for (npy_intp i = 0; i < k; ++i)
      if (score[i] > empty_score)
        score[i] = score[i] < -1.0f ? -1.0f : score[i] > 1.0f ? 1.0f : score[i];
  } else if (c.metric == L2) {
    for (npy_intp i = 0; i < k; ++i) {
      if (score[i] > empty_score) {
        double d = c.qq - 2.0 * (double)score[i];
        score[i] = (float)(d < 0.0 ? 0.0 : d);
      } else {
        score[i] = empty_score;
      }
    }
  }
done:;
  PyObject *metric = c.metric_name;
  Py_XINCREF(metric);
  finish(&c);
  if (rc > 0) {
    PyObject *args[3] = {ids, scores, metric};
    result = PyObject_Vectorcall(result_class, args, 3, NULL);
  } else if (rc == 0) {
    Py_INCREF(Py_None);
    result = Py_None;
  }
  Py_XDECREF(metric);
  Py_XDECREF(ids);
  Py_XDECREF(scores);
  return result;
}

/* ------------------------------------------------------------------------
 * The module's functions: the methods of Index, arguments by position
 * ------------------------------------------------------------------------ */

static int arity(const char *name, Py_ssize_t n, Py_ssize_t want) {
  if (n == want) return 1;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, want, n);
  return 0;
}

/* k and threads, the two arguments every search takes. */
static int take_k_threads(PyObject *k, PyObject *threads, Search *s) {
  int32_t t;
  return take_i32(k, 0, INT32_MAX, &s->k) && take_i32(threads, 1, 1024, &t);
}

/* search(index, query, k, primary, column, value, ivf, nprobe, threads) */
static PyObject *py_search(PyObject *m, PyObject *const *a, Py_ssize_t n) {
  if (!arity("search", n, 9)) return NULL;
  Search s = {.kind = FILTERED, .nprobe_given = a[7]};
  if (!take_k_threads(a[2], a[8], &s) || !take_filter(a[3], a[4], a[5], &s.filter))
    Py_RETURN_NONE;
  if (a[6] != Py_None) {
    s.kind = IVF_CURRENT;
    if (!take_key(a[6], &s.key)) Py_RETURN_NONE;
  } else if (a[7] != Py_None) {
    Py_RETURN_NONE;
  }
  return search_one(a[0], a[1], &s);
}

/* search_base(index, query, k, threads) */
static PyObject *py_search_base(PyObject *m, PyObject *const *a, Py_ssize_t n) {
  if (!arity("search_base", n, 4)) return NULL;
  Search s = {.kind = FULL};
  if (!take_k_threads(a[2], a[3], &s)) Py_RETURN_NONE;
  return search_one(a[0], a[1], &s);
}

/* search_base_partition(index, partition_key, query, k, threads) */
static PyObject *py_search_base_partition(PyObject *m, PyObject *const *a, Py_ssize_t n) {
  if (!arity("search_base_partition", n, 5)) return NULL;
  Search s = {.kind = PARTITION};
  if (!take_k_threads(a[3], a[4], &s) || !take_int(a[1], INT64_MIN, INT64_MAX, &s.partition))
    Py_RETURN_NONE;
  return search_one(a[0], a[2], &s);
}

/* search_base_ivf(index, key, query, k, threads) */
static PyObject *py_search_base_ivf(PyObject *m, PyObject *const *a, Py_ssize_t n) {
  if (!arity("search_base_ivf", n, 5)) return NULL;
  Search s = {.kind = BASE_IVF};
  if (!take_k_threads(a[3], a[4], &s) || !take_key(a[1], &s.key)) Py_RETURN_NONE;
  return search_one(a[0], a[2], &s);
}

/* search_candidates / search_base_ids(index, ids, query, k, threads) */
static PyObject *listed_search(PyObject *const *a, enum Kind kind) {
  Search s = {.kind = kind, .ids = take_ids(a[1])};
  if (!s.ids || !take_k_threads(a[3], a[4], &s)) Py_RETURN_NONE;
  return search_one(a[0], a[2], &s);
}

static PyObject *py_search_candidates(PyObject *m, PyObject *const *a, Py_ssize_t n) {
  return arity("search_candidates", n, 5) ? listed_search(a, CANDIDATES) : NULL;
}

static PyObject *py_search_base_ids(PyObject *m, PyObject *const *a, Py_ssize_t n) {
  return arity("search_base_ids", n, 5) ? listed_search(a, BASE_IDS) : NULL;
}

/* bind(address, result_class, empty_score, l2_max_norm): address(name) is
 * the address of the library's function `name`. */
static PyObject *py_bind(PyObject *m, PyObject *const *a, Py_ssize_t n) {
  if (!arity("bind", n, 4)) return NULL;
  const double empty = PyFloat_AsDouble(a[2]), limit = PyFloat_AsDouble(a[3]);
  if (PyErr_Occurred()) return NULL;
#define BIND(name)                                                                \
  {                                                                               \
    PyObject *addr = PyObject_CallFunction(a[0], "s", #name);                     \
    void *p = addr ? PyLong_AsVoidPtr(addr) : NULL;                               \
    Py_XDECREF(addr);                                                             \
    if (!p) {                                                                     \
      if (!PyErr_Occurred())                                                      \
        PyErr_SetString(PyExc_ImportError, "zv_runtime: no address for " #name);  \
      return NULL;                                                                \
    }                                                                             \
    memcpy(&p_##name, &p, sizeof p);                                              \
  }
  ZV_FUNCTIONS(BIND)
#undef BIND
  Py_INCREF(a[1]);
  Py_XSETREF(result_class, a[1]);
  empty_score = (float)empty;
  l2_max_norm = limit;
  einsum_replica_ok = einsum_replica_matches();
  if (einsum_replica_ok < 0) return NULL;
  bound = 1;
  Py_RETURN_NONE;
}

/* square(q, cosine): |q|^2 of a float32 vector as the searches compute it. */
static PyObject *py_square(PyObject *m, PyObject *const *a, Py_ssize_t n) {
  if (!arity("square", n, 2)) return NULL;
  if (!bound || !PyArray_Check(a[0]) || PyArray_NDIM((PyArrayObject *)a[0]) != 1 ||
      PyArray_TYPE((PyArrayObject *)a[0]) != NPY_FLOAT32 ||
      !PyArray_IS_C_CONTIGUOUS((PyArrayObject *)a[0])) {
    PyErr_SetString(PyExc_TypeError, "square() takes a contiguous 1-d float32 array, once bound");
    return NULL;
  }
  double out;
  if (einsum_square((PyArrayObject *)a[0], PyObject_IsTrue(a[1]), &out) < 0) return NULL;
  return PyFloat_FromDouble(out);
}

#define FAST(name, doc) {#name, (PyCFunction)(void (*)(void))py_##name, METH_FASTCALL, doc}

static PyMethodDef module_methods[] = {
    FAST(bind, "bind(address, result_class, empty_score, l2_max_norm): the library's\n"
               "functions by address(name), and what results are made of."),
    FAST(search, "search(index, query, k, primary, column, value, ivf, nprobe, threads)"),
    FAST(search_base, "search_base(index, query, k, threads)"),
    FAST(search_base_partition, "search_base_partition(index, partition_key, query, k, threads)"),
    FAST(search_base_ivf, "search_base_ivf(index, key, query, k, threads)"),
    FAST(search_base_ids, "search_base_ids(index, ids, query, k, threads)"),
    FAST(search_candidates, "search_candidates(index, ids, query, k, threads)"),
    FAST(square, "square(query, cosine): |query|**2 in float64, summed as NumPy's einsum sums\n"
                 "it for the l2 (cosine False) or the cosine (True) transform."),
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "_native",
    .m_doc = "One query per call in C: each search returns a SearchResult, or None when\n"
             "the Python method must answer (a batch, an argument to refuse or convert).",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit__native(void) {
  import_array();
  if (PyType_Ready(&RWLockType) < 0) return NULL;
  const char *names[] = {"_lock", "_h", "_metric", "_state", "ivf", "parts", "nprobe"};
  PyObject **slots[] = {&s_lock, &s_h, &s_metric, &s_state, &s_ivf, &s_parts, &s_nprobe};
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i)
    if (!*slots[i] && !(*slots[i] = PyUnicode_InternFromString(names[i]))) return NULL;
  PyObject *m = PyModule_Create(&module_def);
  if (!m) return NULL;
  if (PyModule_AddType(m, &RWLockType) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
