// The exported C interface: thin, non-throwing wrappers. A call that changes
// or reads one part of the record calls that part's own method; the
// searches and the readers across parts are one call each.
#include "zv_runtime.h"

#include <new>

#include "alloc.h"
#include "index_record.h"
#include "rowmeta.h"
#include "search.h"
#include "visible.h"

using zv::IndexRecord;

// Keeps the public filter-kind macros equal to the engine's own constants, so a caller's
// filter_kind passes through every wrapper below unchanged; if either side drifts the build fails
// here rather than filters silently changing meaning.
static_assert(ZV_FILTER_ALL == zv::kFilterAll && ZV_FILTER_PRIMARY == zv::kFilterPrimary);

extern "C" {

// --- lifecycle, statistics and flags -----------------------------------------

zv_index* zv_index_new(int32_t dim, int32_t tag) noexcept {
  // The handle lives in raw bytes from zv::alloc_bytes; the header states that a failed allocation
  // ends the process, so no null check follows.
  void* block = zv::alloc_bytes(sizeof(zv_index));
  // Placement new value-initialises every part of the record (base, writes, meta, ivf, codes) in
  // that block, which is why zv_index_free must run the destructor by hand and never use delete.
  zv_index* index = new (block) zv_index();
  // Neither value is checked: zero or negative is stored as given, and a later build may replace
  // dim.
  index->dim = dim;
  index->tag = tag;
  return index;
}

void zv_index_free(zv_index* index) noexcept {
  // NULL is accepted so a host can free unconditionally.
  if (index == nullptr) return;
  // The destructor must run before the block goes back, or the parts' owned memory would be read
  // after release; this pairs with the placement new in zv_index_new.
  index->~zv_index();
  zv::free_bytes(index);
}

// No pointer is checked, so all four must be valid; an unbuilt index reports the counts of its
// empty base.
int32_t zv_index_stats(const zv_index* index, int64_t* out_base_count, int32_t* out_dim,
                       int32_t* out_tag, int32_t* out_partition_count) noexcept {
  *out_base_count = index->base.count();
  *out_dim = index->dim;
  *out_tag = index->tag;
  *out_partition_count = index->base.partition_count();
  return 0;
}

// The write version is the counter WriteState raises once per insert or remove batch with n >= 1;
// builds, metadata and IVF calls never reach it.
int64_t zv_index_snapshot(const zv_index* index) noexcept { return index->writes.version(); }
int32_t zv_runtime_format_version(void) noexcept { return ZV_RUNTIME_FORMAT_VERSION; }
// Converts the flag to 0 or 1 for C callers.
int32_t zv_index_mutated(const zv_index* index) noexcept { return index->writes.mutated() ? 1 : 0; }
int32_t zv_index_sealed(const zv_index* index) noexcept { return index->base.sealed() ? 1 : 0; }
// Counts every delta row ever created, deleted ones included, since a delete only writes a
// tombstone.
int64_t zv_index_delta_count(const zv_index* index) noexcept { return index->writes.delta_count(); }

// --- sealed base ---------------------------------------------------------------

int32_t zv_index_build(zv_index* index, const float* vectors, int64_t n, int32_t dim,
                       const int64_t* ids, const int64_t* partition_keys,
                       const int32_t* partition_offsets, const int32_t* partition_sizes,
                       int32_t partition_count) noexcept {
  // Goes through build_base with the whole record rather than the base alone, since the build
  // checks the new dim against the delta and IVF entries and refreshes state outside the base; its
  // 0 or -1 is passed back unchanged.
  return zv::build_base(*index, vectors, n, dim, ids, partition_keys, partition_offsets,
                        partition_sizes, partition_count);
}

int64_t zv_index_export_base(const zv_index* index, float* out_vectors, int64_t* out_ids) noexcept {
  return zv::export_base(*index, out_vectors, out_ids);
}

// Any non-zero value counts as on, so 1 and -1 behave alike.
int32_t zv_index_set_prescore(zv_index* index, int32_t enabled) noexcept {
  zv::set_prescore(*index, enabled != 0);
  return 0;
}

// --- writes ----------------------------------------------------------------------

int64_t zv_index_insert(zv_index* index, const float* vectors, const int64_t* ids,
                        int32_t n) noexcept {
  // The base goes along so a new id can shadow its base rows, and the index's own dim decides how
  // many floats each row takes from vectors.
  return index->writes.insert(index->base, index->dim, vectors, ids, n);
}

int64_t zv_index_delete(zv_index* index, const int64_t* ids, int32_t n) noexcept {
  // The base is needed here too: deleting an id with no delta row hides its base rows in the base
  // visibility bits.
  return index->writes.remove(index->base, ids, n);
}

// --- visible rows --------------------------------------------------------------

int64_t zv_index_visible_count(const zv_index* index) noexcept {
  // No walk and no hashing: the sum of the two visible-row counts that every write keeps exact, so
  // a caller can size arrays cheaply before each visible-row reader.
  return index->writes.visible_count();
}

int64_t zv_index_visible_ids(const zv_index* index, int64_t* out_ids) noexcept {
  // Readers that span the writes, base and metadata are free functions over the whole record, not
  // methods of one part.
  return zv::visible_ids(*index, out_ids);
}

int64_t zv_index_export_visible(const zv_index* index, float* out_vectors,
                                int64_t* out_ids) noexcept {
  return zv::export_visible(*index, out_vectors, out_ids);
}

int32_t zv_index_search_mvcc(const zv_index* index, const int64_t* ids, int32_t n,
                             const float* query, int32_t k, int64_t* out_ids,
                             float* out_scores) noexcept {
  return zv::search_mvcc(*index, ids, n, query, k, out_ids, out_scores);
}

// --- base searches -------------------------------------------------------------

int32_t zv_index_search_full(const zv_index* index, const float* query, int32_t k,
                             int64_t* out_ids, float* out_scores) noexcept {
  return zv::search_full(*index, query, k, out_ids, out_scores);
}

int32_t zv_index_search_partition(const zv_index* index, int64_t partition_key,
                                  const float* query, int32_t k, int64_t* out_ids,
                                  float* out_scores) noexcept {
  return zv::search_partition(*index, partition_key, query, k, out_ids, out_scores);
}

int32_t zv_index_scatter_topk(const zv_index* index, const int64_t* ids, int32_t n,
                              const float* query, int32_t k, int64_t* out_ids,
                              float* out_scores) noexcept {
  return zv::scatter_topk(*index, ids, n, query, k, out_ids, out_scores);
}

// --- partition tuner -------------------------------------------------------------

int32_t zv_tuner_defaults(int32_t* out_first, int32_t* out_second) noexcept {
  *out_first = zv::kTunerDefaultFirst;
  *out_second = zv::kTunerDefaultSecond;
  return 0;
}

int64_t zv_index_tuner_oversized(const zv_index* index, int32_t min_rows, int64_t* out_keys,
                                 int64_t* out_sizes) noexcept {
  // Writes one key and size per matching partition, so the arrays need room for partition_count
  // entries even when few match.
  return index->base.oversized(min_rows, out_keys, out_sizes);
}

// --- IVF -------------------------------------------------------------------------

int32_t zv_index_set_ivf(zv_index* index, uint64_t key, int32_t nlist, int32_t nprobe,
                         const float* centroids, const int64_t* list_ids,
                         const int32_t* list_offsets, int32_t id_count) noexcept {
  // The base and its codes go along so the entry can resolve each listed id to a base row and copy
  // code bytes; centroids are read with the index's current dim. Registration has no failure path,
  // hence the constant 0.
  index->ivf.set(index->base, index->codes.codes(), index->dim, key, nlist, nprobe, centroids,
                 list_ids, list_offsets, id_count);
  return 0;
}

int32_t zv_index_set_ivf_nprobe(zv_index* index, uint64_t key, int32_t nprobe) noexcept {
  // The status is passed through: -1 when no entry has this key, and nothing is registered in that
  // case.
  return index->ivf.set_nprobe(key, nprobe);
}

int32_t zv_index_has_ivf(const zv_index* index, uint64_t key) noexcept {
  // A lookup only: the entry pointer becomes a 0 or 1 flag and nothing is created.
  return index->ivf.find(key) != nullptr ? 1 : 0;
}

int32_t zv_index_clear_ivf(zv_index* index) noexcept {
  // Clearing an empty set of entries is not an error, so this always returns 0.
  index->ivf.clear();
  return 0;
}

int32_t zv_index_search_ivf(const zv_index* index, uint64_t key, const float* query, int32_t k,
                            int64_t* out_ids, float* out_scores) noexcept {
  return zv::search_ivf(*index, key, query, k, out_ids, out_scores);
}

// --- batched searches --------------------------------------------------------------

int32_t zv_index_search_full_batch(const zv_index* index, const float* queries, int32_t nq,
                                   int32_t k, int64_t* out_ids, float* out_scores) noexcept {
  // Each batched wrapper forwards to its own batch routine instead of looping over the single
  // search, which lets one pass over a block of rows serve many queries.
  return zv::search_full_batch(*index, queries, nq, k, out_ids, out_scores);
}

int32_t zv_index_search_partition_batch(const zv_index* index, int64_t partition_key,
                                        const float* queries, int32_t nq, int32_t k,
                                        int64_t* out_ids, float* out_scores) noexcept {
  return zv::search_partition_batch(*index, partition_key, queries, nq, k, out_ids, out_scores);
}

int32_t zv_index_search_ivf_batch(const zv_index* index, uint64_t key, const float* queries,
                                  int32_t nq, int32_t k, int64_t* out_ids,
                                  float* out_scores) noexcept {
  return zv::search_ivf_batch(*index, key, queries, nq, k, out_ids, out_scores);
}

int32_t zv_index_search_filtered_batch(const zv_index* index, int32_t filter_kind,
                                       int32_t filter_column, int64_t filter_value,
                                       const float* queries, int32_t nq, int32_t k,
                                       int64_t* out_ids, float* out_scores) noexcept {
  return zv::search_filtered_batch(*index, filter_kind, filter_column, filter_value, queries, nq,
                                   k, out_ids, out_scores);
}

int32_t zv_index_search_ivf_current(const zv_index* index, uint64_t key, int32_t nprobe,
                                    int32_t filter_kind, int32_t filter_column,
                                    int64_t filter_value, const float* queries, int32_t nq,
                                    int32_t k, int64_t* out_ids, float* out_scores) noexcept {
  return zv::search_ivf_current(*index, key, nprobe, filter_kind, filter_column, filter_value,
                                queries, nq, k, out_ids, out_scores);
}

// --- row metadata and filters ------------------------------------------------------

int32_t zv_index_set_rowmeta(zv_index* index, const int64_t* ids, const int64_t* primary_values,
                             const int64_t* column_values, int32_t column_count,
                             int32_t n) noexcept {
  // The current column count decides acceptance: a smaller column_count yields -1 with nothing
  // stored, otherwise columns are widened before any value is written.
  return index->meta.set(index->base, ids, primary_values, column_values, column_count, n);
}

int32_t zv_index_export_rowmeta(const zv_index* index, const int64_t* ids, int32_t n,
                                int64_t* out_primary, int64_t* out_columns) noexcept {
  // Returns the column count m even when n <= 0, so a call with n = 0 tells the caller how wide
  // out_columns must be.
  return index->meta.export_values(index->base, ids, n, out_primary, out_columns);
}

int64_t zv_index_match_ids(const zv_index* index, int32_t filter_kind, int32_t filter_column,
                           int64_t filter_value, int64_t* out_ids) noexcept {
  // Writes at most visible_count ids, since only visible rows that pass the filter are listed.
  return zv::match_ids(*index, filter_kind, filter_column, filter_value, out_ids);
}

int32_t zv_index_search_filtered(const zv_index* index, int32_t filter_kind,
                                 int32_t filter_column, int64_t filter_value,
                                 const float* query, int32_t k, int64_t* out_ids,
                                 float* out_scores) noexcept {
  return zv::search_filtered(*index, filter_kind, filter_column, filter_value, query, k,
                             out_ids, out_scores);
}

}  // extern "C"
