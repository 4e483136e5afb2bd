#include "ivf_registry.h"

namespace zv {

namespace {

// Ids whose table entries are prefetched ahead of the one being resolved:
// listed ids come in list order, so nearly every lookup misses the caches.
constexpr int64_t kResolveLookahead = 64;

// rows[p] = base row of ids[p], or -1.
void resolve_rows(const Base& base, const int64_t* ids, int64_t count, int64_t* rows) {
  const IdLookup lookup = base.lookup();
  const uint64_t seed = base.hash_seed();
  auto hash = [&](int64_t id) { return lookup.direct() ? 0 : IdMap::hash(id, seed); };
  for (int64_t p = 0; p < count; ++p) {
    if (p < count - kResolveLookahead) {
      const int64_t ahead = ids[p + kResolveLookahead];
      lookup.prefetch(ahead, hash(ahead));
    }
    rows[p] = lookup.row_of(ids[p], hash(ids[p]));
  }
}

// Whether position p names base row p, for every p.
bool in_order(const int64_t* rows, int64_t count) {
  for (int64_t p = 0; p < count; ++p) {
    if (rows[p] != p) return false;
  }
  return true;
}

// Whether e's offsets ascend within its ids and its lists name each of the
// n base rows exactly once.
bool partitions_base(const IvfEntry& e, int64_t n) {
  const int32_t* offsets = e.list_offsets.data();
  if (e.nlist < 1 || offsets[0] < 0 || offsets[e.nlist] > e.list_ids.size()) return false;
  for (int32_t c = 0; c < e.nlist; ++c) {
    if (offsets[c] > offsets[c + 1]) return false;
  }
  OwnedArray<uint64_t> named;
  named.reset_bytes((n + 63) / 64, 0);
  int64_t count = 0;
  for (int64_t p = offsets[0]; p < offsets[e.nlist]; ++p) {
    const int64_t r = e.list_rows[p];
    if (r < 0) continue;
    if ((named[r >> 6] >> (r & 63)) & 1u) return false;
    named[r >> 6] |= uint64_t{1} << (r & 63);
    ++count;
  }
  return count == n;
}

void take_codes(IvfEntry& e, const Base& base, const PrescoreCodes* codes) {
  if (codes == nullptr || e.rows_in_order) e.list_codes.release();
  else e.list_codes.gather(*codes, base.vectors(), e.list_rows.data(), e.list_rows.size());
}

// What an entry derives from the base once its rows are resolved.
void derive(IvfEntry& e, const Base& base, const PrescoreCodes* codes) {
  e.rows_in_order = in_order(e.list_rows.data(), e.list_rows.size());
  e.lists_partition_base = partitions_base(e, base.sealed() ? base.count() : 0);
  take_codes(e, base, codes);
}

}  // namespace

void IvfRegistry::set(const Base& base, const PrescoreCodes* codes, int32_t dim, uint64_t key,
                      int32_t nlist, int32_t nprobe, const float* centroids,
                      const int64_t* list_ids, const int32_t* list_offsets, int32_t id_count) {
  const int64_t d = dim > 0 ? dim : 0;
  const int64_t centroid_floats = nlist > 0 ? d * nlist : 0;
  const int64_t id_total = id_count > 0 ? id_count : 0;
  const int64_t offset_total = nlist >= 0 ? int64_t{nlist} + 1 : 0;

  const int64_t k = static_cast<int64_t>(key);
  const uint64_t h = IdMap::hash(k, index_.seed());
  IvfEntry* entry;
  if (int64_t* slot = index_.find(k, h)) {
    entry = &entries_[*slot];
  } else {
    index_.assign(k, h, entries_.size());
    entry = &entries_.emplace_back();
  }
  // A retrained index of about the same size refills the arrays of the one
  // it replaces, as a rebuild does: no fresh pages to fault in.
  entry->centroids.refill(centroids, centroid_floats);
  entry->list_ids.refill(list_ids, id_total);
  entry->list_offsets.refill(list_offsets, offset_total);
  entry->list_rows.reset(id_total);
  entry->nlist = nlist;
  entry->nprobe = nprobe;
  entry->centroid_codes.build(entry->centroids.data(), nlist, dim);
  resolve_rows(base, entry->list_ids.data(), id_total, entry->list_rows.data());
  derive(*entry, base, codes);
}

void IvfRegistry::refresh(const Base& base, const PrescoreCodes* codes) {
  for (int64_t s = 0; s < entries_.size(); ++s) {
    IvfEntry& e = entries_[s];
    resolve_rows(base, e.list_ids.data(), e.list_ids.size(), e.list_rows.data());
    derive(e, base, codes);
  }
}

void IvfRegistry::refresh_codes(const Base& base, const PrescoreCodes* codes) {
  for (int64_t s = 0; s < entries_.size(); ++s) take_codes(entries_[s], base, codes);
}

int32_t IvfRegistry::set_nprobe(uint64_t key, int32_t nprobe) {
  const int64_t* slot = index_.find(static_cast<int64_t>(key));
  if (slot == nullptr) return -1;
  entries_[*slot].nprobe = nprobe;
  return 0;
}

void IvfRegistry::clear() {
  index_.clear();
  entries_.release();
}

}  // namespace zv
