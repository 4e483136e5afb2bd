/*
 * Keeps a library index in step with a zv table: load rebuilds it wholesale from the chunks and
 * the delta, and upsert, remove and set_meta apply later writes in batches small enough for the
 * library's int32 counts. load stages all vectors in one mapped array, gives list-less rows an IVF
 * list, builds the index, tombstones dead slots, attaches metadata and then installs the IVF
 * lists. search uses one filtered or IVF call for up to one filter, and for several filters checks
 * candidates here before an exact search; finish turns labels into hits.
 */
#include "live_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "kmeans.h"

namespace zvsql {

namespace {

// Rows per write call into the index (its counts are int32).
constexpr int64_t kWriteBatch = int64_t{1} << 16;

// The rows a load reads before the index copies them: mapped with every
// page populated up front, which costs a quarter less than faulting them
// in one at a time as the copy reaches them. Plain pages: asking for 2 MiB
// ones made a load stall for seconds whenever the kernel had to compact
// memory to find them.
class Staging {
 public:
  // MAP_POPULATE faults every page in at map time; a failed map is reported as std::bad_alloc.
  explicit Staging(size_t floats) : bytes_(floats * sizeof(float)) {
    void* p =
        mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<float*>(p);
  }
  ~Staging() { reset(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  float* get() const { return p_; }
  // reset lets the pages go before destruction; clearing p_ keeps the destructor from unmapping
  // them a second time.
  void reset() {
    if (p_) munmap(p_, bytes_);
    p_ = nullptr;
  }

 private:
  size_t bytes_;
  float* p_;
};

}  // namespace

LiveIndex::LiveIndex(int stored_dim, int columns) : stored_dim_(stored_dim), columns_(columns) {
  index_ = zv_index_new(stored_dim, 0);
}

LiveIndex::~LiveIndex() { zv_index_free(index_); }

void LiveIndex::upsert(const int64_t* labels, const int64_t* rowids, const float* vectors,
                       const int64_t* meta, int64_t n) {
  for (int64_t at = 0; at < n; at += kWriteBatch) {
    const int32_t m = static_cast<int32_t>(std::min(kWriteBatch, n - at));
    zv_index_insert(index_, vectors + at * stored_dim_, labels + at, m);
  }
  // Metadata is attached after every vector of the batch is inserted, for the same n rows.
  set_meta(labels, rowids, meta, n);
}

void LiveIndex::remove(const int64_t* labels, int64_t n) {
  for (int64_t at = 0; at < n; at += kWriteBatch)
    zv_index_delete(index_, labels + at, static_cast<int32_t>(std::min(kWriteBatch, n - at)));
}

void LiveIndex::set_meta(const int64_t* labels, const int64_t* rowids, const int64_t* meta, int64_t n) {
  for (int64_t at = 0; at < n; at += kWriteBatch) {
    const int32_t m = static_cast<int32_t>(std::min(kWriteBatch, n - at));
    // With no integer columns nullptr is passed instead of a meta pointer.
    zv_index_set_rowmeta(index_, labels + at, rowids + at, columns_ ? meta + at * columns_ : nullptr,
                         columns_, m);
  }
}

void LiveIndex::load(Storage& s, const std::vector<float>& centroids, const Form& form) {
  scale_log2_ = form.scale_log2;
  // Every row goes into the base, the chunks' and the delta's alike, so
  // every row has the pre-scoring codes (and, trained, an IVF list).
  const int64_t chunk_rows = s.chunk_total_rows(), total = chunk_rows + s.delta_count();
  const size_t row = static_cast<size_t>(stored_dim_);
  // The extra float keeps the mapping length above zero for an empty table, since mmap rejects a
  // zero length.
  Staging vectors(static_cast<size_t>(total) * row + 1);
  std::vector<int64_t> labels, rowids, meta;
  std::vector<int32_t> lists;
  std::vector<unsigned char> live;
  labels.reserve(static_cast<size_t>(total));
  rowids.reserve(static_cast<size_t>(total));
  lists.reserve(static_cast<size_t>(total));
  live.reserve(static_cast<size_t>(total));
  meta.reserve(static_cast<size_t>(total * columns_));
  // Both readers throw this when they yield more rows than the counts taken above, so a table that
  // grew mid-load is reported as corrupt instead of overrunning the staging array.
  auto changed = [&] { return Error("zv: " + s.table() + " changed while loading", SQLITE_CORRUPT); };
  s.for_each_chunk([&](int64_t id, int64_t n, const unsigned char* head) {
    const int64_t at = static_cast<int64_t>(labels.size());
    if (at + n > chunk_rows) throw changed();
    const ChunkHead h{n, columns_};
    // Appends count elements of v's type, copied from the chunk head at byte offset off as
    // ChunkHead lays them out.
    auto append = [&](auto& v, int64_t off, int64_t count) {
      using T = typename std::decay_t<decltype(v)>::value_type;
      const size_t old = v.size();
      v.resize(old + static_cast<size_t>(count));
      if (count) std::memcpy(v.data() + old, head + off, static_cast<size_t>(count) * sizeof(T));
    };
    append(labels, h.labels(), n);
    append(rowids, h.rowids(), n);
    append(lists, h.lists(), n);
    append(live, h.live(), n);
    append(meta, h.meta(), n * columns_);
    // The chunk's vectors are read straight into staging at the same position as their labels.
    s.chunk_read_vectors(id, n, vectors.get() + static_cast<size_t>(at) * row);
  });
  s.close_blobs();
  s.for_each_delta([&](int64_t label, int64_t rowid, const int64_t* m, const float* v) {
    const size_t at = labels.size();
    if (static_cast<int64_t>(at) >= total) throw changed();
    labels.push_back(label);
    rowids.push_back(rowid);
    // Delta rows have no IVF list yet and are all live.
    lists.push_back(kNoList);
    live.push_back(1);
    meta.insert(meta.end(), m, m + columns_);
    std::memcpy(vectors.get() + at * row, v, row * 4);
  });
  const int64_t n = static_cast<int64_t>(labels.size());

  // Trained: rows without a list (the delta's) get theirs here.
  const int nlist = static_cast<int>(centroids.size() / row);
  if (nlist > 0) {
    std::vector<int64_t> todo;
    for (int64_t i = 0; i < n; ++i)
      if (lists[static_cast<size_t>(i)] < 0 || lists[static_cast<size_t>(i)] >= nlist) todo.push_back(i);
    if (!todo.empty()) {
      std::vector<float> v(todo.size() * row);
      for (size_t j = 0; j < todo.size(); ++j)
        std::memcpy(&v[j * row], vectors.get() + static_cast<size_t>(todo[j]) * row, row * 4);
      const std::vector<int32_t> a =
          assign_lists(form, centroids, v.data(), static_cast<int64_t>(todo.size()));
      for (size_t j = 0; j < todo.size(); ++j) lists[static_cast<size_t>(todo[j])] = a[j];
    }
  }

  // The old index is replaced wholesale; nlist_ is cleared before the build so a failed build
  // leaves has_ivf() false.
  zv_index_free(index_);
  index_ = zv_index_new(stored_dim_, 0);
  nlist_ = 0;
  if (zv_index_build(index_, vectors.get(), n, stored_dim_, labels.data(), nullptr, nullptr, nullptr, 0) != 0)
    throw Error("zv: " + s.table() + ": the index refused the stored rows", SQLITE_CORRUPT);
  // The index has copied the rows by now, so the staging pages go back before the metadata and
  // list work.
  vectors.reset();
  base_rows_ = n;
  // Dead slots are tombstoned; live rows get their metadata.
  std::vector<int64_t> dead;
  // Slots marked not live are tombstoned by label; set_meta below still covers all n slots, dead
  // ones included.
  for (int64_t i = 0; i < n; ++i)
    if (!live[static_cast<size_t>(i)]) dead.push_back(labels[static_cast<size_t>(i)]);
  remove(dead.data(), static_cast<int64_t>(dead.size()));
  set_meta(labels.data(), rowids.data(), meta.data(), n);

  if (nlist > 0) {
    // Lists in base order, each list's rows in row order: a counting sort.
    std::vector<int32_t> offsets(static_cast<size_t>(nlist) + 1, 0);
    // Counting sort over live rows: lists [1,0,1] for labels A,B,C give counts [0,1,2], prefix
    // sums [0,1,3], and the fill cursors place ids [B,A,C], list 0 in [0,1) and list 1 in [1,3).
    for (int64_t i = 0; i < n; ++i)
      if (live[static_cast<size_t>(i)]) ++offsets[static_cast<size_t>(lists[static_cast<size_t>(i)]) + 1];
    for (int c = 0; c < nlist; ++c) offsets[static_cast<size_t>(c) + 1] += offsets[static_cast<size_t>(c)];
    std::vector<int64_t> ids(static_cast<size_t>(offsets[static_cast<size_t>(nlist)]));
    std::vector<int32_t> fill(offsets.begin(), offsets.end() - 1);
    for (int64_t i = 0; i < n; ++i)
      if (live[static_cast<size_t>(i)])
        ids[static_cast<size_t>(fill[static_cast<size_t>(lists[static_cast<size_t>(i)])]++)] =
            labels[static_cast<size_t>(i)];
    zv_index_set_ivf(index_, kIvfKey, nlist, 0, centroids.data(), ids.data(), offsets.data(),
                     static_cast<int32_t>(ids.size()));
    nlist_ = nlist;
  }
}

int64_t LiveIndex::memory_estimate() const {
  const int64_t rows = base_rows_ + delta_rows();
  // Code bytes count base rows only, with stored_dim rounded up to a multiple of 4 (129 gives
  // 132), and count as zero above 65536 components.
  const int64_t codes = stored_dim_ <= 65536 ? base_rows_ * (4 * ((stored_dim_ + 3) / 4) + 12) : 0;
  // vectors, codes, metadata (primary and columns: by id and by base row),
  // IVF lists and centroids.
  return rows * stored_dim_ * 4 + codes + rows * (1 + columns_) * 24 +
         (nlist_ ? base_rows_ * 8 + int64_t{nlist_} * stored_dim_ * 4 : 0);
}

std::vector<Hit> LiveIndex::finish(const int64_t* labels, const float* scores, int m) const {
  int hits = 0;
  while (hits < m && labels[hits] != ZV_EMPTY_ID) ++hits;
  std::vector<int64_t> rowids(static_cast<size_t>(hits));
  // The +1 keeps the buffer non-empty when there are no columns or no hits.
  std::vector<int64_t> cols(static_cast<size_t>(hits) * static_cast<size_t>(columns_) + 1);
  zv_index_export_rowmeta(index_, labels, hits, rowids.data(), cols.data());
  std::vector<Hit> out(static_cast<size_t>(hits));
  for (int i = 0; i < hits; ++i)
    out[static_cast<size_t>(i)] = {rowids[static_cast<size_t>(i)], labels[i], scores[i]};
  return out;
}

std::vector<Hit> LiveIndex::search(const float* query, int k, int nprobe,
                                   const std::vector<Filter>& filters) const {
  if (k <= 0) return {};
  // A filter whose value is kNullInteger makes the search return no rows.
  for (const Filter& f : filters)
    if (f.value == kNullInteger) return {};
  std::vector<int64_t> labels(static_cast<size_t>(k));
  std::vector<float> scores(static_cast<size_t>(k));
  if (filters.size() <= 1) {
    const int32_t kind = filters.empty() ? ZV_FILTER_ALL : ZV_FILTER_COLUMN;
    const int32_t column = filters.empty() ? 0 : filters[0].column;
    const int64_t value = filters.empty() ? 0 : filters[0].value;
    // nprobe ≤ 0 or an index without IVF lists takes the exact filtered search.
    const int32_t m =
        nprobe > 0 && nlist_ > 0
            ? zv_index_search_ivf_current(index_, kIvfKey, nprobe, kind, column, value, query, 1, k,
                                          labels.data(), scores.data())
            : zv_index_search_filtered(index_, kind, column, value, query, k, labels.data(), scores.data());
    return finish(labels.data(), scores.data(), m);
  }
  // Several filters: the rows passing the first, checked against the rest,
  // scored exactly. Never fewer than k while k rows pass all of them.
  std::vector<int64_t> cand(static_cast<size_t>(zv_index_visible_count(index_)));
  // cand is sized for every visible row, the most the first filter can match.
  const int64_t n =
      zv_index_match_ids(index_, ZV_FILTER_COLUMN, filters[0].column, filters[0].value, cand.data());
  std::vector<int64_t> primary(static_cast<size_t>(std::min<int64_t>(n, kWriteBatch)));
  std::vector<int64_t> cols(primary.size() * static_cast<size_t>(columns_) + 1);
  int64_t kept = 0;
  // Metadata is exported kWriteBatch candidates at a time and passing ids are compacted to the
  // front of cand in place, which works because kept never passes at + i.
  for (int64_t at = 0; at < n; at += kWriteBatch) {
    const int32_t m = static_cast<int32_t>(std::min(kWriteBatch, n - at));
    zv_index_export_rowmeta(index_, cand.data() + at, m, primary.data(), cols.data());
    for (int32_t i = 0; i < m; ++i) {
      bool pass = true;
      for (size_t f = 1; f < filters.size() && pass; ++f)
        pass = cols[static_cast<size_t>(i) * static_cast<size_t>(columns_) +
                    static_cast<size_t>(filters[f].column)] == filters[f].value;
      if (pass) cand[static_cast<size_t>(kept++)] = cand[static_cast<size_t>(at + i)];
    }
  }
  // The survivors are scored exactly; nprobe plays no part on this path.
  const int32_t m = zv_index_search_mvcc(index_, cand.data(), static_cast<int32_t>(kept), query, k,
                                         labels.data(), scores.data());
  return finish(labels.data(), scores.data(), m);
}

}  // namespace zvsql
