// The IVF registry: host-built inverted-file indexes under 64-bit keys
// (compared bit for bit), in registration order. Each entry owns copies of
// the host's arrays and, derived from the base, the base row of every listed
// id, which refresh() re-resolves after a build so that searches take listed
// rows without an id lookup, and the base's pre-scoring codes of those rows
// in list order, so that the pass bounds a list whatever the base's order.
//
// This part reads the base (to resolve listed ids) and its codes, and never
// changes either.
#pragma once

#include <cstdint>

#include "base.h"
#include "grow_list.h"
#include "id_map.h"
#include "owned_array.h"
#include "prescore.h"

namespace zv {

// One host-built IVF index.
struct IvfEntry {
  int32_t nlist = 0;
  int32_t nprobe = 0;
  OwnedArray<float> centroids;        // nlist * dim floats
  OwnedArray<int64_t> list_ids;       // every list's ids, concatenated
  OwnedArray<int32_t> list_offsets;   // nlist + 1 offsets into list_ids
  OwnedArray<int64_t> list_rows;      // base row of each listed id, -1 for none
  // While the base has codes: the codes of list_rows by position (row p of
  // them is base row list_rows[p]'s, padding where that is -1), unless the
  // lists name the base rows in base order, whose own codes then serve.
  PrescoreCodes list_codes;
  bool rows_in_order = false;  // list_rows[p] == p for every position p
  // The lists are well formed (offsets ascending within the ids) and name
  // every base row exactly once: rows offered from distinct lists are
  // distinct, and every visible row is in some list.
  bool lists_partition_base = false;
  // The centroids' codes: the single-query search scores exactly only the
  // centroids they cannot rule out of its probes.
  PrescoreCodes centroid_codes;

  // The codes by list position for a base whose codes are `base_codes`
  // (null: the pass is off), or null.
  const PrescoreCodes* codes_by_position(const PrescoreCodes* base_codes) const {
    if (base_codes == nullptr) return nullptr;
    if (list_codes.usable()) return &list_codes;
    return rows_in_order ? base_codes : nullptr;
  }
};

class IvfRegistry {
 public:
  // `seed` is the id hash seed of the record (see id_map.h).
  explicit IvfRegistry(uint64_t seed) { index_.set_seed(seed); }

  // Registers or replaces the entry under `key`; dim floats per centroid.
  // `codes` are the base's pre-scoring codes, or null.
  void set(const Base& base, const PrescoreCodes* codes, int32_t dim, uint64_t key, int32_t nlist,
           int32_t nprobe, const float* centroids, const int64_t* list_ids,
           const int32_t* list_offsets, int32_t id_count);
  // -1 when no entry has `key`.
  int32_t set_nprobe(uint64_t key, int32_t nprobe);
  void clear();

  // Re-resolves every entry's listed ids against a base just loaded, whose
  // codes are `codes` (or null).
  void refresh(const Base& base, const PrescoreCodes* codes);
  // Takes every entry's codes anew from the base's `codes` (or drops them).
  void refresh_codes(const Base& base, const PrescoreCodes* codes);

  // The entry under `key`, or nullptr.
  const IvfEntry* find(uint64_t key) const {
    const int64_t* slot = index_.find(static_cast<int64_t>(key));
    return slot ? &entries_[*slot] : nullptr;
  }
  // Entries in registration order: slot_of(key) is the position of key's.
  int64_t size() const { return entries_.size(); }
  const IvfEntry& entry(int64_t slot) const { return entries_[slot]; }
  int64_t slot_of(uint64_t key) const {
    const int64_t* slot = index_.find(static_cast<int64_t>(key));
    return slot ? *slot : -1;
  }

 private:
  IdMap index_;  // key -> slot in entries_
  GrowList<IvfEntry> entries_;
};

}  // namespace zv
