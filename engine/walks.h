// One walk per search kind. A walk states which rows a search considers and
// in which order it offers them, once, and feeds them to a sink (sink.h):
// OneSink for the single call, GroupSink for the batch call, so both calls
// share every step of the walk and the sink alone picks the kernel.
#pragma once

#include <algorithm>
#include <cstdint>

#include "index_record.h"
#include "grow_list.h"
#include "rowmeta.h"
#include "sink.h"
#include "walk_ahead.h"

namespace zv {

// Every base row, by row number.
template <class Sink>
void walk_base(const Base& base, Sink& sink) {
  sink.add_run(base.vectors(), base.ids(), base.count(), 0);
}

// The base rows [first, first + size) of one partition, by row number.
template <class Sink>
void walk_partition(const Base& base, int64_t first, int64_t size, Sink& sink) {
  sink.add_run(base.row_vector(first), base.ids() + first, size, first);
}

// Chosen ids in their order, each at the base row the id table names; ids
// without one are skipped.
//
// Listed rows are scored exactly, never through the pre-scoring pass (here
// and in walk_candidates): a row's codes lie on one 64-byte line per 4
// columns of the tile layout, 35 lines at dim 128 against its floats' 8.
// Measured on 10^6 x 128, one thread, rows from memory: 1,000 random ids
// took 51-56 us scored exactly and 300-370 us bounded first; 100,000 took
// 5.1-5.7 ms against 17-29 ms, although the bounds then spared 99.5 % of
// the rows (bench_prescore BM_Listed: bounds row by row, or a whole tile
// at a time with the ids sorted by row).
template <class Sink>
void walk_base_ids(const IndexRecord& rec, const int64_t* ids, int64_t n, Sink& sink) {
  const Base& base = rec.base;
  const IdLookup lookup = base.lookup();
  auto feed_id = [&](int64_t i, uint64_t h) {
    const int64_t row = lookup.row_of(ids[i], h);
    if (row >= 0) sink.add(base.row_vector(row), ids[i], i);
  };
  if (lookup.direct()) {
    // One table read per id: requesting it ahead cost more than it saved.
    for (int64_t i = 0; i < n; ++i) feed_id(i, 0);
    return;
  }
  auto start = [&](int64_t i) {
    const uint64_t h = id_hash(rec, ids[i]);
    lookup.prefetch(ids[i], h);
    return h;
  };
  walk_ahead(n, start, feed_id);
}

// Candidates under the current state, in their order: each id's visible
// base row, else its visible delta row; others are skipped. The visibility
// bits answer the visibility rule, so no tombstone is looked up: the base
// row the id table names is visible exactly when the id has no delta row and
// is not deleted, and a delta row's bit says whether its id is deleted.
// Scored exactly, as walk_base_ids says why.
template <class Sink>
void walk_candidates(const IndexRecord& rec, const int64_t* ids, int64_t n, Sink& sink) {
  const WriteState& w = rec.writes;
  const Base& base = rec.base;
  const bool has_delta = w.delta_count() > 0;
  const uint64_t* base_visible = w.base_visible();
  const uint64_t* delta_visible = w.delta_visible();
  const IdLookup lookup = base.lookup();
  auto start = [&](int64_t i) {
    const uint64_t h = id_hash(rec, ids[i]);
    if (has_delta) w.prefetch_delta_row_of(ids[i], h);
    lookup.prefetch(ids[i], h);
    return h;
  };
  walk_ahead(n, start, [&](int64_t i, uint64_t h) {
    const int64_t id = ids[i];
    const int64_t base_row = lookup.row_of(id, h);
    if (base_row >= 0 && row_bit(base_visible, base_row)) {
      sink.add(rec.dim > 0 ? base.row_vector(base_row) : kNoFloats, id, i);
      return;
    }
    if (!has_delta) return;
    const int64_t r = w.delta_row_of(id, h);
    if (r < 0 || !row_bit(delta_visible, r)) return;
    if (const float* vec = w.delta_vector(r, rec.dim)) sink.add(vec, id, i);
  });
}

// List c's positions [start, end) within the stored ids (empty when the
// offsets say so or lie outside).
inline void list_range(const IvfEntry& e, int32_t c, int64_t& start, int64_t& end) {
  start = std::max<int64_t>(e.list_offsets[c], 0);
  end = std::max(start, std::min<int64_t>(e.list_offsets[c + 1], e.list_ids.size()));
}

// The probed lists of an IVF entry: lists by probe rank, each list's rows by
// position; positions outside the stored ids and ids without a base row are
// skipped. Each list goes to the sink whole, its rows wherever they lie in
// the base, for a sink given the entry's codes by list position.
template <class Sink>
void walk_ivf(const Base& base, const IvfEntry& e, Sink& sink) {
  const int64_t* list_ids = e.list_ids.data();
  const int64_t* list_rows = e.list_rows.data();
  sink.for_each_probe(e.centroids.data(), e.nlist, e.nprobe, [&](int32_t c) {
    int64_t start, end;
    list_range(e, c, start, end);
    if (end > start) {
      sink.add_list(base.vectors(), list_rows + start, list_ids + start, end - start, start);
    }
  });
}

// The visible rows that pass a filter, in the visibility walk's order:
// delta rows, then base rows, each by row number. A delta row is fed only
// when the stored floats cover it (with no floats per row its score is 0
// and nothing is read).
template <class Sink>
void walk_filtered(const IndexRecord& rec, const Filter& f, Sink& sink) {
  if (f.none_pass) return;
  const WriteState& w = rec.writes;
  const Base& base = rec.base;
  const int64_t d = rec.dim > 0 ? rec.dim : 0;
  const int64_t delta_floats = w.delta_float_count();
  const int64_t* delta_ids = w.delta_ids();
  auto add_delta_row = [&](int64_t r) {
    if ((r + 1) * d <= delta_floats) sink.add(w.delta_floats() + r * d, delta_ids[r], r);
  };
  walk_visible_delta(w, [&](int64_t first, int64_t c) {
    if (f.all_pass && (first + c) * d <= delta_floats) {
      sink.add_run(w.delta_floats() + first * d, delta_ids + first, c, -1, first);
      return;
    }
    f.for_each_delta_pass(delta_ids, first, first + c, add_delta_row);
  });
  // Where most base rows are visible, one masked pass over the whole base
  // streams faster than many short runs between the hidden rows.
  if (f.every_base_row_passes() && w.base_visible_count() * 2 >= base.count() &&
      w.base_visible_count() > 0) {
    sink.add_masked_run(base.vectors(), base.ids(), base.count(), w.base_visible(), 0);
    return;
  }
  for_each_passing_base_run(rec, f, [&](int64_t r, int64_t stop) {
    sink.add_run(base.row_vector(r), base.ids() + r, stop - r, r);
  });
}

// The rows of each IVF list that the search over what is visible offers:
// the positions whose base row is visible and passes the filter. Neither
// depends on the query, so a list is sifted once per call, the first time a
// query reaches it, into one bit per position, and every query and group
// that probes it reads the bits kept: each listed row costs one visibility
// bit and, with a filter, one metadata read, once.
class VisibleLists {
 public:
  VisibleLists(const IndexRecord& rec, const IvfEntry& e, const Filter& f)
      : rec_(rec), e_(e), f_(f), visible_(rec.writes.base_visible()), first_(e.nlist),
        count_(e.nlist) {
    std::fill(count_ + 0, count_ + e.nlist, int64_t{-1});
  }

  // How many rows list c offers.
  int64_t offered(int32_t c) {
    if (count_[c] < 0) sift(c);
    return count_[c];
  }

  // Feeds list c's offered rows in list order, each at its list position:
  // the list whole with its bits (the sink may bound it from codes), or,
  // where few of its rows are offered, those rows one by one.
  template <class Sink>
  void feed(int32_t c, Sink& sink) {
    const int64_t n = offered(c);
    if (n == 0) return;
    int64_t start, end;
    list_range(e_, c, start, end);
    const uint64_t* bits = bits_.data() + first_[c];
    const int64_t* rows = e_.list_rows.data() + start;
    const int64_t* ids = e_.list_ids.data() + start;
    const Base& base = rec_.base;
    if (n * kListSparseShare >= end - start) {
      sink.add_list(base.vectors(), rows, ids, end - start, start, bits);
      return;
    }
    for (int64_t w = 0; w * 64 < end - start; ++w) {
      for (uint64_t b = bits[w]; b != 0; b &= b - 1) {
        const int64_t i = w * 64 + __builtin_ctzll(b);
        sink.add(base.row_vector(rows[i]), ids[i], start + i);
      }
    }
  }

  // Whether no list can offer a row beyond the `total` that a query's
  // lists have offered: no visible base row passes the filter, or, where
  // the lists partition the base, every one that does has been offered.
  // The passing rows are counted once, when the lists sifted so far have
  // cost about what counting them does (a list weighs its rows and the
  // kProbeWindowMin centroids its choice takes at the least).
  bool exhausted(int64_t total) {
    if (passing_ < 0) {
      if (sifted_ * kSiftCountShare < count_cost()) return false;
      passing_ = 0;
      if (f_.all_pass) {
        passing_ = rec_.writes.base_visible_count();
      } else {
        for_each_passing_base_run(rec_, f_, [&](int64_t r, int64_t stop) { passing_ += stop - r; });
      }
    }
    return passing_ == 0 || (e_.lists_partition_base && total >= passing_);
  }

 private:
  void sift(int32_t c) {
    int64_t start, end;
    list_range(e_, c, start, end);
    const int64_t* rows = e_.list_rows.data();
    first_[c] = bits_.size();
    for (int64_t w = 0; w * 64 < end - start; ++w) bits_.push_back(0);
    uint64_t* bits = bits_.data() + first_[c];
    int64_t n = 0;
    for (int64_t p = start; p < end; ++p) {
      const int64_t row = rows[p];
      if (row >= 0 && row_bit(visible_, row) && f_.base_passes(row)) {
        bits[(p - start) >> 6] |= uint64_t{1} << ((p - start) & 63);
        ++n;
      }
    }
    count_[c] = n;
    sifted_ += end - start + kProbeWindowMin;
  }

  // What counting the passing rows reads: the filter's values by row, one
  // per base row where they are dense, its pairs where sparse.
  int64_t count_cost() const {
    if (f_.all_pass) return 0;
    return f_.copy->dense() != nullptr ? rec_.base.count() : f_.copy->entry_count();
  }

  const IndexRecord& rec_;
  const IvfEntry& e_;
  const Filter& f_;
  const uint64_t* visible_;
  GrowList<uint64_t> bits_;  // each sifted list's bits, end to end
  Scratch<int64_t> first_;   // where list c's begin in bits_
  Scratch<int64_t> count_;   // how many are set, -1 until sifted
  int64_t sifted_ = 0;       // positions sifted, and lists weighed as above
  int64_t passing_ = -1;     // visible base rows that pass, -1 until counted
};

// The IVF search over what is visible: the visible delta rows that pass the
// filter, in the visibility walk's order, then the probed lists' rows that
// `lists` keeps, lists by probe rank. nprobe lists first, then more one at a
// time until k rows have been offered or no list is left.
template <class Sink>
void walk_ivf_current(const IndexRecord& rec, const IvfEntry& e, const Filter& f, int32_t nprobe,
                      int64_t k, VisibleLists& lists, Sink& sink) {
  const WriteState& w = rec.writes;
  const int64_t d = rec.dim > 0 ? rec.dim : 0;
  const int64_t delta_floats = w.delta_float_count();
  const int64_t* delta_ids = w.delta_ids();
  int64_t fed = 0;
  if (!f.none_pass) {
    auto add_delta_row = [&](int64_t r) {
      if ((r + 1) * d > delta_floats) return;
      sink.add(w.delta_floats() + r * d, delta_ids[r], r);
      ++fed;
    };
    walk_visible_delta(w, [&](int64_t first, int64_t c) {
      if (f.all_pass && (first + c) * d <= delta_floats) {
        sink.add_run(w.delta_floats() + first * d, delta_ids + first, c, -1, first);
        fed += c;
        return;
      }
      f.for_each_delta_pass(delta_ids, first, first + c, add_delta_row);
    });
  }
  if (f.none_pass) return;  // no list offers a row
  // Delta rows hold positions below 2^32 * first_rank, so every list row
  // ranks after them.
  const int64_t first_rank = (w.delta_count() >> 32) + 1;
  sink.for_each_probe_until(
      e.centroids.data(), e.nlist, nprobe, k - fed, first_rank,
      [&](int32_t c) { return lists.offered(c); }, [&](int32_t c) { lists.feed(c, sink); },
      [&](int64_t total) { return lists.exhausted(total); });
}

}  // namespace zv
