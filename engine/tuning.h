// Every tuning constant of the engine: the score kernels, the blocking
// around them, the sinks and the walk-ahead lookups, each with the
// measurement that chose it. Measured on the machines
// this runs on: 2 cores, 48 KiB L1d and 2 MiB L2 per core, AVX-512 with two
// fma ports, one thread, rows of 128 and 768 floats.
#pragma once

#include <cstdint>

namespace zv {

// Single-query kernels (one row's chain per lane).

// Tiles of rows scored side by side, their chains independent. AVX-512:
// two tiles of 16 rows (a group of 32, the group the prefetch distance
// below was measured with). The scan is bound by the memory read (~11 GB/s
// per core on the Xeon); from L2 the AVX-512 kernel scores 42 GB/s with two
// tiles and 43 with one (loads and transposes, not fma latency, bound it
// there), so the count only needs to keep it far above. AVX2: one tile of
// 8. On an AMD EPYC (16 GB/s read limit) four tiles, which crowd the 16
// vector registers, scanned 10^6 rows of 128 floats at 10.6 GB/s and one
// at 14.4 (dim 768: 12.5 -> 15.3); two tiles 12.0. The prefetch distance
// measured the same there from one group to 64 KiB.
inline constexpr int kAvx512SingleTiles = 2;
inline constexpr int kAvx2SingleTiles = 1;

// Distance from the rows being scored to the rows prefetched (into L2
// only: L1 cannot hold a group of wide rows), in bytes, rounded up to whole
// groups and never less than one. Without it small rows reach only about
// half the memory read rate (the hardware streamer alone keeps too few
// lines in flight); measured flat between 8 and 64 KiB at dims 128 and 768.
inline constexpr int64_t kPrefetchLeadBytes = 16384;

// Multi-query kernels (one (row, query) chain per lane, lanes across
// queries, the row's value broadcast). Shares of the peak lane-FMA rate are
// from bench_kernel on a busy machine (cpu time, ratio within one run).

// Register tile: rows by query vectors of lanes, one accumulator each.
// AVX-512: 6 rows by 4 vectors (64 queries, 24 of the 32 registers): per
// column 4 query loads and 6 broadcasts feed 24 fmas. 12 rows by 2 vectors
// needs more row pointers than there are general registers and reloads
// them (~65% of the peak fma rate against 75-85%); 8 by 3 was worse still.
// AVX2 (16 registers): 6 rows by 2 vectors of 8 (12 accumulators): 96-100%
// of the AVX2 fma peak, against 83-86% for 4 rows.
inline constexpr int kAvx512MultiRows = 6;
inline constexpr int kAvx512MultiVectors = 4;
inline constexpr int kAvx2MultiRows = 6;
inline constexpr int kAvx2MultiVectors = 2;
// A narrower tile (the last queries of a call) takes more rows to keep its
// chains in flight, up to this many: the general registers again.
inline constexpr int kAvx512MultiMaxRows = 8;
inline constexpr int kAvx2MultiMaxRows = 8;

// A tile's queries are prefetched into L1 kMultiQtAhead columns ahead when
// they take more than kMultiQtInL1Bytes (64 queries of 768 floats: 192 KiB):
// 64-67% -> 69-71% of the peak at dim 768; at dim 128 (32 KiB, in L1
// already) it cost 3-5%, so it is off there.
inline constexpr int kMultiQtAhead = 8;
inline constexpr int64_t kMultiQtInL1Bytes = 32 * 1024;

// Blocking of a multi-query scan, for its caller: transpose the queries
// kMultiQuerySlice at a time, each slice on its own (its own qt, nq = the
// slice, best 64-byte aligned), and score rows multi_row_block(dim) at a
// time against every slice before moving on, so that the block stays in L2
// (2 MiB per core) while the slices pass and each row comes from memory
// once per call.
//
// A slice of 64 is the widest register tile: a tile's queries are then
// contiguous (256 bytes per column). Transposing more queries together puts
// every column of a tile on another page and the columns on few L1 sets:
// 1,000 queries at dims 128 / 768, share of the peak fma rate with slices of
// 64: 78% / 74%; of 256: 62% / 68%; all 1,000 in one: 56% / 61%.
inline constexpr int32_t kMultiQuerySlice = 64;

// About 1 MiB of rows per block (2,048 rows at dim 128, 341 at dim 768):
// half of L2, the rest left to the slice passing through (192 KiB at dim
// 768) and the scores (block * 64 floats). Dim 128: 77% of the peak at
// 2,048 rows, 75% at 8,192, 74% at 32,768; dim 768: 71% at 341 rows, 68%
// at 1,024, 65% at 8,192 (6 MiB, past L2). Never fewer rows than a
// register tile. Whole tiles of 16 rows, so that blocks from a tile-aligned
// start do not split the pre-scoring codes' tiles, each split tile being
// bounded twice: 341 rows at dim 768 bounded 22.3 tiles for 21.3.
inline constexpr int64_t kMultiBlockBytes = 1 << 20;
inline constexpr int64_t kMultiBlockRowStep = 16;

inline int64_t multi_row_block(int32_t dim) {
  const int64_t row_bytes = dim > 0 ? int64_t{4} * dim : 4;
  const int64_t rows = kMultiBlockBytes / row_bytes / kMultiBlockRowStep * kMultiBlockRowStep;
  return rows < 64 ? 64 : rows;
}

// Batch searches (the group sink, sink.h): the blocking above, around the top-k.

// A group of queries keeps its top-k open while every row of the call
// passes once, in blocks of multi_row_block(dim) rows, each block scored
// against every slice of the group (kMultiQuerySlice queries, transposed on
// their own) before the next. The slices share one scratch of this many
// bytes at most, and a group never exceeds kBatchMaxGroup queries: 1,000
// queries of 128 or 768 floats are one group, so the base is read once per
// call. Batch full search, 200,000 rows, 1,000 queries, k 10, share of the
// peak fma rate, end to end (busy machine, cpu time): dims 128 / 768,
// 58% / 55% with the first shapes (slices of up to 256 queries transposed
// together, each slice over the whole base in blocks of 128 KiB) against
// 73% / 68% now (the kernel alone, same run: 79% / 71%). The IVF batch,
// whose lists are scored a chunk of kMultiQuerySlice queries at a time in
// the same blocks: nprobe 8, 88 -> 28 ms at dim 128, 1.1 s -> 0.13 s at
// dim 768.
inline constexpr int64_t kBatchGroupBytes = INT64_C(4) << 20;
inline constexpr int32_t kBatchMaxGroup = 4096;

// Fewer queries than this in a group (or probing one IVF list) are scored
// one by one with the single-query kernel over a block already in L2: a
// register tile of 16 lanes holding fewer than 8 queries runs mostly empty.
inline constexpr int32_t kBatchMinMulti = 8;

// Queries with many slots (above kTopKHeapMin) hold a growing position
// array each: a group is cut so that group * slots stays within this many
// entries, a bound that does not grow with k.
inline constexpr int64_t kBatchHeldBudget = INT64_C(1) << 16;

// IVF: the probe lists of a group (group * nprobe) and the centroid scores
// of a slice (slice * nlist floats) stay within this many entries each.
inline constexpr int64_t kBatchCentroidBudget = INT64_C(1) << 20;

// IVF over what is visible: a query that probes on past its nprobe lists
// takes the probe order in windows that double from this many centroids, so
// needing a few more lists costs a top-k over small windows, not a sort of
// all. With 1,024 lists at 10^5 rows and a filter passing 1 %, sorting
// every centroid once a query probed on cost more than the probing itself.
inline constexpr int64_t kProbeWindowMin = 32;

// --- Pre-scoring (prescore.h)

// Tiles whose bounds are taken against one threshold before their
// survivors are scored: 256 rows, as kScanBatch.
inline constexpr int64_t kPrescoreChunkTiles = 16;
// A chunk where more than kPrescoreBackoffNum / kPrescoreBackoffDen of the
// rows survive sends the next kPrescoreBackoffChunks chunks to the plain
// scan, twice as many after each such chunk in a row up to
// kPrescoreBackoffMaxChunks: when nothing can be skipped the codes are pure
// extra reading. 10^6 rows of 128 floats that all survive, against the
// plain scan (cpu time, busy machine): a fixed 8 chunks 16 % slower;
// doubling to 128, 2 to 4 %.
inline constexpr int64_t kPrescoreBackoffNum = 7;
inline constexpr int64_t kPrescoreBackoffDen = 8;
inline constexpr int64_t kPrescoreBackoffChunks = 8;
inline constexpr int64_t kPrescoreBackoffMaxChunks = 128;
// A scan that starts with open slots first takes a bar from the rows of its
// first kPrescoreSampleTiles tiles (the m with the highest bounds, scored
// exactly), where they number at least kPrescoreSampleShare times the m.
// The first list of an IVF search (10^6 x 128, 1,024 lists of about 1,000
// rows, k 10) then scores about 37 of its rows instead of all: nprobe 1,
// 39 -> 30 us a query (cpu time, same run); scoring the 2 m or 5 m rows
// bounded highest left as many survivors.
inline constexpr int64_t kPrescoreSampleTiles = 64;
inline constexpr int64_t kPrescoreSampleShare = 4;
// The query's int8 form lives on the stack up to this many bytes.
inline constexpr int64_t kPrescoreStackQueryBytes = 4096;
// Shortest run of base rows a single-query search prescores: rows of at
// least kPrescoreMinRunBytes of floats, one tile at the least. The query
// is prepared once per search, so what a run pays is the part tiles at its
// ends (up to 30 rows of codes) and the kernel calls. Fashion-MNIST IVF
// (lists of about 230 rows of 785 floats, nprobe 4 and 8): a minimum of
// 41 rows or of 16 measured alike within noise; 256 rows, which left most
// lists to the plain scan, half as fast. At dim 128 this is 64 rows.
inline constexpr int64_t kPrescoreMinRunBytes = 32768;

inline int64_t prescore_min_run(int32_t dim) {
  const int64_t rows = kPrescoreMinRunBytes / (int64_t{4} * (dim > 0 ? dim : 1));
  return rows < 16 ? 16 : rows;
}
// Shortest base run a batch prescores: below one chunk (256 rows) a
// slice's setup is not repaid.
inline constexpr int64_t kBatchMinRun = 256;
// Batches (GroupSink): pairs a query holds back before scoring them with
// the single-query kernel, one group of the widest (two tiles of 16). A
// chunk's pairs wait when they number at most rows * slice /
// kBatchDeferShare for the rows some query may take; beyond that, those
// rows are scored for the whole slice with the register tile, which costs
// about a third per pair of what a pair costs on its own.
inline constexpr int64_t kBatchDeferRows = 32;
inline constexpr int64_t kBatchDeferShare = 6;
// Listed rows spread over the base (an IVF list through its codes by list
// position) that a batch scores whole are requested this many rows ahead.
// Clustered 10^6 x 128, 1,024 lists, 1,024 queries, spread base against
// the base laid out by list, paired (busy machine, medians of 20 to 27
// calls): none 0.75 / 0.82 of the laid-out base's speed at nprobe 8 / 32;
// 16 rows ahead 0.84 to 0.87 / 0.86 to 0.89; 48 rows 0.85 / 0.85; the
// first lines only, further ahead, 0.74 to 0.81.
inline constexpr int64_t kListedAheadRows = 16;
// Shortest IVF list run a batch prescores. A query meets a list with its
// bar set by the lists before (or none), and the rows of its nearest lists
// score close to it: the pass pays over long lists only. 1,000 queries on
// random rows of 128 floats, 256 lists laid out in the base, pass on
// against off: 10^6 rows (lists of ~3,900) nprobe 8 38.7 against 56.6 ms,
// nprobe 32 87.5 against 165; 2 x 10^5 rows (lists of ~780) nprobe 8 19.2
// against 15.6, nprobe 32 38.7 against 40.7.
inline constexpr int64_t kBatchListMinRun = 2048;
// A list spread over the base (its rows scored by pointer, wherever they
// lie) repays the pass from shorter lists on: clustered 10^6 x 128, 1,024
// lists of about 980 rows, 1,024 queries, paired against the same lists
// laid out in the base (busy machine, medians of 12 to 14 calls), from 512
// rows 1.04 / 1.04 of the laid-out base's speed at nprobe 8 / 32, from
// 2,048 (no pass) 0.69 / 0.79. Fashion-MNIST under L2 (785 floats, 256
// lists of about 230 rows), from 128 rows: 0.64 / 1.00 (the pass slower
// than none at nprobe 8).
inline constexpr int64_t kBatchSpreadListMinRun = 512;
// An IVF batch over lists shorter than kBatchListMinRun whose queries probe
// fewer than this many times the lists (nq * nprobe / nlist: how many
// queries share a list on average) runs as single searches, which
// prescore short lists. 2 x 10^5 rows of 768 floats, 256 lists, nprobe 8,
// batch against single calls: 100 queries (3.1 a list) 2.42 k against
// 4.18 k q/s, 200 (6.3) 3.65 k against 4.86 k, 300 (9.4) 6.06 k against
// 4.56 k.
inline constexpr int64_t kBatchIvfSharedProbes = 8;
// The IVF search over what is visible feeds a list through the pass (its
// codes by list position) while at least 1 / kListSparseShare of its rows
// are offered, and the offered rows one by one below that: a position's
// codes are 4 * ceil(dim / 4) + 12 bytes, an offered row's floats 4 * dim
// read from wherever it lies.
inline constexpr int64_t kListSparseShare = 4;
// ... and counts the visible rows that pass its filter, to stop probing
// once none is left to offer, when the lists it has sifted (each weighed as
// its rows plus kProbeWindowMin, the centroids its choice takes at the
// least) reach 1 / kSiftCountShare of the rows counting reads: sifting reads
// a row's visibility bit and value at random, counting reads values in row
// order. 2 x 10^5 rows of 128 floats, 20,000 lists of spread rows, a value
// on every row, one query per call: a filter no row passes took 11.9 ms
// probing every list, 3.4 ms with lists weighed by their rows alone, 1.5
// ms so (0.55 unfiltered).
inline constexpr int64_t kSiftCountShare = 8;
// Rows whose column ranges set the codes' scale: a sample spread over the
// block (all rows of smaller blocks), read before the encoding pass.
inline constexpr int64_t kPrescoreSampleRows = 4096;
// The encoder asks for the row this many bytes ahead of the one it encodes
// (whole rows, rounded up). Fused into the build's copy, 2*10^5 rows of 768
// floats, codes' share of the build (median of 16 alternating pairs, busy
// machine): no prefetch 48 %, 4 KB 9 to 15 %, 8 KB 9 %, 16 KB 26 %, 32 KB
// 18 %; 10^6 rows of 128: 0 to 4 % from 0 to 32 KB. The sample before it
// asks as far ahead: 4,096 rows sampled from 2*10^5 of 768 floats, 2.7 ->
// 1.95 ms (10^6 of 128: 0.74 -> 0.55 ms); 1 to 32 KB all within 10 %.
inline constexpr int64_t kPrescoreEncodeAheadBytes = 8192;

// Listed rows whose codes a gather (PrescoreCodes::gather) encodes at a
// time, copied together into a block that stays in the caches. 10^6 listed
// rows of 128 floats spread over the base, one thread, CPU time: chunks of
// 16, 64 and 256 rows, the next chunk's rows requested as one is copied,
// 107 to 169 ms alike within noise; copying each row's codes from the
// base's tiles instead (a line per 4 columns, 35 lines a row) 222 ms.
inline constexpr int64_t kGatherChunkRows = 64;

// --- Copies (bulk_copy.h)

// From this size on a base's copy of the host's rows streams past the
// cache, into a fresh block faulted in at once first (Base::load), with or
// without derived state built along (RowCopier).
inline constexpr int64_t kStreamCopyMinBytes = INT64_C(1) << 24;

// --- Top-k slots (topk.h)

// Slot counts above this keep a heap rather than a sorted run. Insertion
// into a sorted run moves at most m - 1 entries, the cheapest there is for
// few slots; a full search of 10^5 rows of 32 floats took the same time
// either way at k 10 and 100 and 2.4 times as long sorted at k 1,000.
inline constexpr int32_t kTopKHeapMin = 128;

// --- Id maps (id_map.h)

// The hashed layout grows before more than kMapMaxLoadQuarters quarters of
// its slots are taken, to twice the slots. At three quarters a table is 3/8
// to 3/4 full: linear probing stays within a line or two, and the table
// takes half the memory of one kept 1/4 to 1/2 full, so random writes miss
// the cache and the TLB less and growth moves half the bytes. Tombstones
// written to a base of 10^6 rows, 200,000 random ids: 1.23 times faster
// one id per call and 1.43 times in batches of 1,000; lookups level.
inline constexpr uint64_t kMapMaxLoadQuarters = 3;

// --- Growing lists (grow_list.h)

// Appends into fresh capacity of a block of at least kAppendPrefaultMinBlock
// bytes fault in the next kAppendPrefaultBytes with one call instead of one
// page fault per 4 KiB page; in a virtual machine a fault costs more than
// copying the page. Smaller blocks live in memory the allocator reuses.
// 200,000 inserts of 128 floats on a base of 10^6 rows, batches of 1 and of
// 1,000: 19-24 % faster; 8 MiB measured the same as 2; advising 2 MiB pages
// for the block as well made them 1.7 times slower.
// A growing id map faults in a new table of kAppendPrefaultMinBlock bytes
// or more the same way, with one call, before it fills every slot.
inline constexpr int64_t kAppendPrefaultBytes = INT64_C(2) << 20;
inline constexpr int64_t kAppendPrefaultMinBlock = INT64_C(1) << 20;

// --- The one-query sink (sink.h) and the walk-ahead lookups (walk_ahead.h)

// Rows scored per kernel call by the contiguous scans. One batch of scores
// stays on the stack and in L1, and the kernels' per-call setup is spread
// over enough rows to vanish.
inline constexpr int64_t kScanBatch = 256;
// Rows per batch of the one-query sink. Two batches are in flight: one is
// scored while the next is collected and its rows prefetched, so every row
// is requested at least a batch ahead of its scoring. Measured on 10^5
// rows of 128 floats: 64 ran the candidate search about 5 % faster than
// 128 and matched it on the IVF and filtered searches.
inline constexpr int64_t kFeedBatch = 64;
// Lines of a listed row prefetched when it joins a batch, into L2 (a batch
// ahead, L1 would lose them to the rows scored meanwhile). Rows longer than
// this (dim > 256) are left to the hardware stream prefetcher, which
// follows a row once its head has been read.
inline constexpr int64_t kFeedPrefetchLines = 16;
// Consecutive rows from this many on go through the block kernel; shorter
// stretches (as left between hidden, failing or unlisted rows) are gathered
// with their neighbours. 16 is one tile of the widest kernel (AVX-512):
// a shorter run cannot fill one. 8 and 32 measured the same within noise
// on the filtered, candidate and IVF searches (10^5 rows of 128 floats).
inline constexpr int64_t kMinBlockRun = 16;

// Items in flight. Lookups hit random lines of tables much larger than the
// caches; 16 outstanding requests cover what one core can have in flight
// (its line fill buffers hold 10 to 16) without evicting a fetched line
// before it is used.
inline constexpr int64_t kWalkAhead = 16;

// --- The metadata copies by base row (rowmeta_store.h)

// A copy keeps sorted (row, value) pairs while at most base rows / this
// many rows hold a value, and one value per base row past that. Pairs cost
// 16 bytes, so at 64 a sparse copy holds at most 1/32 of the dense bytes.
// Measured on 10^6 rows of 16 floats, 5 % deleted, a primary value on S
// random rows, the same code with either layout forced (busy machine,
// ranges of two alternating runs). A filtered top-10 on the stored value,
// whose runs walk only the pairs: S = rows/256 0.06-0.07 ms against
// 1.2-1.3 dense, rows/64 0.5-0.7 against 3.5-4.3, rows/16 3.3-5.0 against
// 6.2-6.9, rows/4 11-13 against 13 (the -1 filters measured the same either
// way). Writing those ids one per call moves the pairs above each new row:
// 2.1-2.5 us a call against 2.1-2.8 (the dense fill spread over the calls)
// at rows/256, 5.3 against 0.8-1.0 at rows/64, 18-20 against 0.6 at
// rows/16. At 64 filters still win 5-8x and a lone write moves at most
// 1/32 of the bytes a dense fill writes; batched writes merge once a call.
inline constexpr int64_t kRowMetaSparseShare = 64;

}  // namespace zv
