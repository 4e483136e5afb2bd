// A model of the AMX tile instructions the many-query pass issues, exact
// in its results and strict in its rules: whatever the hardware would
// refuse with a fault (a configuration it does not take, shapes that do
// not chain, a tile used before ldtilecfg or after tilerelease) fails the
// test instead. Loads and stores touch every byte through plain C++, so a
// sanitizer sees a read past the codes or the queries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

class AmxModel {
 public:
  ~AmxModel() {
    if (configured_) ADD_FAILURE() << "tile state left live (no tilerelease)";
  }

  void configure(const uint8_t* cfg) {
    configured_ = true;
    if (cfg[0] != 1) fault("palette other than 1");
    for (int i = 1; i < 16; ++i)
      if (cfg[i] != 0) fault("start row or reserved byte set");
    for (int t = 0; t < 16; ++t) {
      const int colsb = cfg[16 + 2 * t] | cfg[17 + 2 * t] << 8;
      const int rows = cfg[48 + t];
      if (t >= 8 && (rows != 0 || colsb != 0)) fault("tile beyond palette 1's eight configured");
      if (rows > 16 || colsb > 64 || colsb % 4 != 0 || (rows == 0) != (colsb == 0))
        fault("tile shape the palette does not take");
      if (t < 8) tiles_[t] = Tile{rows, colsb, {}};
    }
  }

  template <int T>
  void zero() {
    if (Tile* t = use(T)) std::memset(t->b, 0, sizeof t->b);
  }

  template <int T>
  void load(const void* p, int64_t stride) {
    Tile* t = use(T);
    if (t == nullptr) return;
    const auto* src = static_cast<const uint8_t*>(p);
    std::memset(t->b, 0, sizeof t->b);
    for (int r = 0; r < t->rows; ++r)
      for (int c = 0; c < t->colsb; ++c) t->b[r][c] = src[r * stride + c];
  }

  template <int T>
  void store(void* p, int64_t stride) const {
    const Tile* t = use(T);
    if (t == nullptr) return;
    auto* dst = static_cast<uint8_t*>(p);
    for (int r = 0; r < t->rows; ++r)
      for (int c = 0; c < t->colsb; ++c) dst[r * stride + c] = t->b[r][c];
  }

  // C[m][n] += sum over k of A's 4 signed bytes k of row m times B's 4
  // unsigned bytes n of row k, in 32-bit integers.
  template <int C, int A, int B>
  void dpbsud() {
    Tile* c = use(C);
    const Tile* a = use(A);
    const Tile* b = use(B);
    if (c == nullptr || a == nullptr || b == nullptr) return;
    if (C == A || C == B || A == B) return fault("tdpbsud on a repeated tile");
    if (c->rows != a->rows || a->colsb != 4 * b->rows || c->colsb != b->colsb)
      return fault("tdpbsud shapes that do not chain");
    for (int m = 0; m < c->rows; ++m) {
      for (int n = 0; n < c->colsb / 4; ++n) {
        int32_t acc;
        std::memcpy(&acc, &c->b[m][4 * n], 4);
        for (int k = 0; k < a->colsb / 4; ++k)
          for (int i = 0; i < 4; ++i)
            acc += static_cast<int8_t>(a->b[m][4 * k + i]) * int32_t{b->b[k][4 * n + i]};
        std::memcpy(&c->b[m][4 * n], &acc, 4);
      }
    }
  }

  void release() {
    if (!configured_) fault("tilerelease before ldtilecfg");
    configured_ = false;
  }

 private:
  struct Tile {
    int rows = 0;
    int colsb = 0;
    uint8_t b[16][64];
  };

  void fault(const char* what) const { ADD_FAILURE() << "AMX fault: " << what; }

  Tile* use(int t) {
    return const_cast<Tile*>(static_cast<const AmxModel*>(this)->use(t));
  }
  const Tile* use(int t) const {
    if (!configured_) {
      fault("tile used without ldtilecfg");
      return nullptr;
    }
    if (t < 0 || t >= 8 || tiles_[t].rows == 0) {
      fault("tile not configured");
      return nullptr;
    }
    return &tiles_[t];
  }

  bool configured_ = false;
  Tile tiles_[8] = {};
};
