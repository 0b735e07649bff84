// The body of AddMomentBlock, compiled once with Dekker's products and, where
// the CPU may have them, once more with fused ones (moment_sums_fused.cpp,
// built for an instruction set the baseline lacks). Both compute the exact
// product error, so both give the same bits. Everything here has internal
// linkage and calls nothing shared between the two files, so that no code
// built for the wider instruction set can stand in for the baseline's.

#ifndef FIT_MOMENT_KERNEL_H_
#define FIT_MOMENT_KERNEL_H_

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "double_double.h"
#include "moment_order.h"

namespace wls::internal {
namespace {

// Four lanes, each an ordinary double operation, in the same order of
// operations on every instruction set.
#if defined(__GNUC__)
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef long long LaneMask __attribute__((vector_size(kLanes * sizeof(double))));
inline Lanes Broadcast(double value) { return Lanes{value, value, value, value}; }
#else
#error "the fit's kernel needs GCC's or Clang's vector extension"
#endif

// A lane-wise double-double value.
struct Pair {
  Lanes hi;
  Lanes lo;
};

// Dekker's products: a value split into halves of 26 bits, once per value.
struct DekkerProduct {
  struct Split {
    Lanes high, low;
  };
  static Split SplitOf(Lanes a) {
    const Lanes scaled = 134217729.0 * a;  // 2^27 + 1
    const Lanes high = scaled - (scaled - a);
    return {high, a - high};
  }
  // The error a * b - product, exactly.
  static Lanes Error(const Split& a, const Split& b, Lanes product) {
    return ((a.high * b.high - product) + a.high * b.low + a.low * b.high) + a.low * b.low;
  }
};

// A running sum of one lane: a double and the sum of what its additions lost.
struct Accumulator {
  Lanes sum;
  Lanes compensation;
};

inline void Accumulate(Accumulator& into, Lanes hi, Lanes lo) {
  const Lanes sum = into.sum + hi;
  const Lanes hi_part = sum - into.sum;
  const Lanes sum_part = sum - hi_part;
  into.compensation += ((into.sum - sum_part) + (hi - hi_part)) + lo;
  into.sum = sum;
}

inline Pair Normalized(Lanes hi, Lanes lo) {
  const Lanes sum = hi + lo;
  return {sum, lo - (sum - hi)};
}

// total + (hi + lo), as DoubleDouble's operator+ adds, written out so that
// this file calls nothing it shares.
inline void AddTo(DoubleDouble& total, double hi, double lo) {
  const double sum = total.hi + hi;
  const double hi_part = sum - total.hi;
  const double lost = (total.hi - (sum - hi_part)) + (hi - hi_part);
  const double low = total.lo + lo;
  const double lo_part = low - total.lo;
  const double low_lost = (total.lo - (low - lo_part)) + (lo - lo_part);
  double high = sum, rest = lost + low;
  double normal = high + rest;
  rest = rest - (normal - high);
  rest += low_lost;
  high = normal + rest;
  total.lo = rest - (high - normal);
  total.hi = high;
}

// A block's constants, as lanes.
template <typename Product>
struct LaneScaling {
  Lanes center, inverse_hi, inverse_lo, one, y_scale, w_scale;
  typename Product::Split inverse_split;
  double difference_scale;
};

template <typename Product>
LaneScaling<Product> LaneScalingOf(double center, double difference_scale, double inverse_hi, double inverse_lo,
                                   double y_scale, double w_scale) {
  const Lanes inverse = Broadcast(inverse_hi);
  return {Broadcast(center), inverse,          Broadcast(inverse_lo),     Broadcast(1.0),
          Broadcast(y_scale), Broadcast(w_scale), Product::SplitOf(inverse), difference_scale};
}

// The lanes of points start to start + kLanes - 1 of a block of count, y
// and the weights scaled. Lanes past the end and points of weight 0 are
// read as the middle of the data with y 0 and weight 0, whatever their x
// and y: they add exact zeros. Without y (kWithY false, y unread): every y
// 0. Whether y is read is a template argument, not a test of y: g++ keeps
// such a test, and w's with it, at every lane of the single fit's loop,
// which always has a y (6 % more of its instructions).
struct PointLanes {
  Lanes xs, ys, ws;
};

template <typename Product, bool kWithY = true>
PointLanes LoadLanes(const double* x, const double* y, const double* w, std::size_t start, std::size_t count,
                     const LaneScaling<Product>& scaling) {
  const Lanes center = scaling.center;
  Lanes xs = center, ys = Broadcast(0.0), ws = Broadcast(0.0);
  for (std::size_t lane = 0; lane < kLanes && start + lane < count; ++lane) {
    xs[lane] = x[start + lane];
    if constexpr (kWithY) ys[lane] = y[start + lane];
    ws[lane] = w != nullptr ? w[start + lane] : 1.0;
  }
  ws *= scaling.w_scale;
  const LaneMask used = ws > Broadcast(0.0);
  xs = (Lanes)(((LaneMask)xs & used) | ((LaneMask)center & ~used));
  ys = (Lanes)((LaneMask)(ys * scaling.y_scale) & used);
  ws = (Lanes)((LaneMask)ws & used);
  return {xs, ys, ws};
}

// T_k(t) for k < moments at the lanes' x, with the splits of their high
// parts.
template <typename Product, typename BasisArray, typename SplitArray>
void LaneBasis(Lanes xs, const LaneScaling<Product>& scaling, std::size_t moments, BasisArray& basis,
               SplitArray& split) {
  // t = (x - center) * inverse_half, the difference exact (TwoSum).
  const Lanes minus_center = -scaling.center;
  const Lanes sum = xs + minus_center;
  const Lanes center_part = sum - xs;
  const Lanes x_part = sum - center_part;
  const Lanes s = sum * scaling.difference_scale;
  const Lanes s_lo = ((xs - x_part) + (minus_center - center_part)) * scaling.difference_scale;
  const auto s_split = Product::SplitOf(s);
  const Lanes t_product = s * scaling.inverse_hi;
  Lanes t_lo = Product::Error(s_split, scaling.inverse_split, t_product) +
               (s * scaling.inverse_lo + s_lo * scaling.inverse_hi);
  const Pair t = Normalized(t_product, t_lo);

  basis[0] = {scaling.one, Broadcast(0.0)};
  if (moments > 1) {
    basis[1] = t;
    split[1] = Product::SplitOf(t.hi);
  }
  for (std::size_t k = 2; k < moments; ++k) {
    // T_2m = 2 T_m^2 - 1, T_2m+1 = 2 T_m T_m+1 - T_1: a dependency chain of
    // depth log k rather than k.
    const std::size_t a = k / 2, b = k - a;
    const Lanes product = basis[a].hi * basis[b].hi;
    const Lanes error =
        Product::Error(split[a], split[b], product) + (basis[a].hi * basis[b].lo + basis[a].lo * basis[b].hi);
    const Pair& minus = (k % 2 == 0) ? basis[0] : basis[1];
    const Lanes twice = product + product;
    const Lanes sum_k = twice - minus.hi;
    const Lanes sum_part = sum_k + minus.hi;
    const Lanes lost = (twice - sum_part) + ((sum_part - sum_k) - minus.hi);
    basis[k] = Normalized(sum_k, lost + ((error + error) - minus.lo));
    split[k] = Product::SplitOf(basis[k].hi);
  }
}

// What y brings to the sums at the lanes' points: wy = w y to the
// right-hand sides, one for each T_k, and wy y to the squares.
template <typename Product, typename RhsArray, typename BasisArray, typename SplitArray>
__attribute__((always_inline)) inline void AccumulateY(Lanes ys, Lanes ws, typename Product::Split w_split, std::size_t terms, const BasisArray& basis,
                 const SplitArray& split, RhsArray& rhs, Accumulator& squares) {
  const auto y_split = Product::SplitOf(ys);
  const Lanes wy = ws * ys;
  const Lanes wy_lo = Product::Error(w_split, y_split, wy);
  const auto wy_split = Product::SplitOf(wy);
  Accumulate(rhs[0], wy, wy_lo);
  for (std::size_t k = 1; k < terms; ++k) {
    const Lanes product = basis[k].hi * wy;
    Accumulate(rhs[k], product,
               Product::Error(split[k], wy_split, product) + (basis[k].hi * wy_lo + basis[k].lo * wy));
  }
  const Lanes square = wy * ys;
  Accumulate(squares, square, Product::Error(wy_split, y_split, square) + wy_lo * ys);
}

inline void Fold(DoubleDouble& total, const Accumulator& lanes) {
  for (std::size_t lane = 0; lane < kLanes; ++lane) AddTo(total, lanes.sum[lane], lanes.compensation[lane]);
}

template <typename Product, std::size_t kTerms>
void AddBlock(const double* x, const double* y, const double* w, std::size_t count, const BlockTotals& out) {
  using Split = typename Product::Split;
  const std::size_t terms = kTerms > 0 ? kTerms : out.terms;
  const std::size_t moments = 2 * terms - 1;
  using MomentArray = std::conditional_t<kTerms == 0, std::vector<Accumulator>, std::array<Accumulator, 2 * kTerms - 1>>;
  using RhsArray = std::conditional_t<kTerms == 0, std::vector<Accumulator>, std::array<Accumulator, kTerms>>;
  using BasisArray = std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, 2 * kTerms - 1>>;
  using SplitArray = std::conditional_t<kTerms == 0, std::vector<Split>, std::array<Split, 2 * kTerms - 1>>;
  MomentArray moment{};
  RhsArray rhs{};
  BasisArray basis{};
  SplitArray split{};
  if constexpr (kTerms == 0) {
    moment.assign(moments, Accumulator{});
    rhs.assign(terms, Accumulator{});
    basis.assign(moments, Pair{});
    split.assign(moments, Split{});
  }
  Accumulator squares{};

  const LaneScaling<Product> scaling = LaneScalingOf<Product>(out.center, out.difference_scale, out.inverse_hi,
                                                              out.inverse_lo, out.y_scale, out.w_scale);
  for (std::size_t start = 0; start < count; start += kLanes) {
    const PointLanes lanes = LoadLanes(x, y, w, start, count, scaling);
    LaneBasis(lanes.xs, scaling, moments, basis, split);
    const Lanes ws = lanes.ws;
    const Split w_split = Product::SplitOf(ws);
    Accumulate(moment[0], ws, Broadcast(0.0));
    for (std::size_t k = 1; k < moments; ++k) {
      const Lanes product = basis[k].hi * ws;
      Accumulate(moment[k], product, Product::Error(split[k], w_split, product) + basis[k].lo * ws);
    }
    AccumulateY<Product>(lanes.ys, ws, w_split, terms, basis, split, rhs, squares);
  }

  for (std::size_t k = 0; k < moments; ++k) Fold(out.moment[k], moment[k]);
  for (std::size_t k = 0; k < terms; ++k) Fold(out.rhs[k], rhs[k]);
  Fold(*out.squares, squares);
}

// For many series over the same points: each point's scaled weight and
// T_k(t), 1 <= k < terms, as AddBlock computes them (moment_order.h).
template <typename Product>
void StoreLaneBasis(const double* x, const double* w, std::size_t count, const BasisStore& out) {
  using Split = typename Product::Split;
  const LaneScaling<Product> scaling =
      LaneScalingOf<Product>(out.center, out.difference_scale, out.inverse_hi, out.inverse_lo, 1.0, out.w_scale);
  std::vector<Pair> basis(out.terms);
  std::vector<Split> split(out.terms);
  for (std::size_t start = 0; start < count; start += kLanes) {
    const PointLanes lanes = LoadLanes<Product, false>(x, nullptr, w, start, count, scaling);
    LaneBasis(lanes.xs, scaling, out.terms, basis, split);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      out.weight[start + lane] = lanes.ws[lane];
      for (std::size_t k = 1; k < out.terms; ++k) {
        out.hi[(k - 1) * out.stride + start + lane] = basis[k].hi[lane];
        out.lo[(k - 1) * out.stride + start + lane] = basis[k].lo[lane];
      }
    }
  }
}

// One load of four lanes, where a loop over the lanes compiles to an insert
// for each.
inline Lanes LoadStored(const double* values) {
  Lanes lanes;
  std::memcpy(&lanes, values, sizeof lanes);
  return lanes;
}

// A block's right-hand sides and sum w y^2 from the stored weights and
// basis and y alone: AddBlock's accumulation of them, lane for lane.
template <typename Product, std::size_t kTerms>
void AddSeriesBlock(const double* y, std::size_t count, const SeriesBlockTotals& out) {
  using Split = typename Product::Split;
  const std::size_t terms = kTerms > 0 ? kTerms : out.terms;
  using RhsArray = std::conditional_t<kTerms == 0, std::vector<Accumulator>, std::array<Accumulator, kTerms>>;
  using BasisArray = std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, kTerms>>;
  using SplitArray = std::conditional_t<kTerms == 0, std::vector<Split>, std::array<Split, kTerms>>;
  RhsArray rhs{};
  BasisArray basis{};
  SplitArray split{};
  if constexpr (kTerms == 0) {
    rhs.assign(terms, Accumulator{});
    basis.assign(terms, Pair{});
    split.assign(terms, Split{});
  }
  Accumulator squares{};
  const Lanes y_scale = Broadcast(out.y_scale);
  for (std::size_t start = 0; start < count; start += kLanes) {
    const Lanes ws = LoadStored(out.weight + start);
    Lanes ys = Broadcast(0.0);
    if (start + kLanes <= count) {
      ys = LoadStored(y + start);
    } else {
      for (std::size_t lane = 0; start + lane < count; ++lane) ys[lane] = y[start + lane];
    }
    // The stored weight is 0 where AddBlock masks the point out.
    const LaneMask used = ws > Broadcast(0.0);
    ys = (Lanes)((LaneMask)(ys * y_scale) & used);
    for (std::size_t k = 1; k < terms; ++k) {
      basis[k] = {LoadStored(out.hi + (k - 1) * out.stride + start), LoadStored(out.lo + (k - 1) * out.stride + start)};
      split[k] = Product::SplitOf(basis[k].hi);
    }
    AccumulateY<Product>(ys, ws, Product::SplitOf(ws), terms, basis, split, rhs, squares);
  }
  for (std::size_t k = 0; k < terms; ++k) Fold(out.rhs[k], rhs[k]);
  Fold(*out.squares, squares);
}

// AddBlock's sums for points gathered from the store: the stored weight
// and T_k stand for LoadLanes' and LaneBasis', which are lane for lane the
// same values, and the sums are AddBlock's, operation for operation.
// Without the moments (kMoments false), only the rows the right-hand sides
// read are gathered.
template <typename Product, std::size_t kTerms, bool kMoments>
void AddGatheredBlock(const double* y, const std::uint32_t* point, std::size_t count, const GatheredBlockTotals& out) {
  using Split = typename Product::Split;
  const std::size_t terms = kTerms > 0 ? kTerms : out.terms;
  const std::size_t moments = kMoments ? 2 * terms - 1 : terms;
  using MomentArray = std::conditional_t<kTerms == 0, std::vector<Accumulator>, std::array<Accumulator, 2 * kTerms - 1>>;
  using RhsArray = std::conditional_t<kTerms == 0, std::vector<Accumulator>, std::array<Accumulator, kTerms>>;
  using BasisArray = std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, 2 * kTerms - 1>>;
  using SplitArray = std::conditional_t<kTerms == 0, std::vector<Split>, std::array<Split, 2 * kTerms - 1>>;
  MomentArray moment{};
  RhsArray rhs{};
  BasisArray basis{};
  SplitArray split{};
  if constexpr (kTerms == 0) {
    moment.assign(moments, Accumulator{});
    rhs.assign(terms, Accumulator{});
    basis.assign(moments, Pair{});
    split.assign(moments, Split{});
  }
  Accumulator squares{};
  const Lanes y_scale = Broadcast(out.y_scale);
  basis[0] = {Broadcast(1.0), Broadcast(0.0)};
  for (std::size_t start = 0; start < count; start += kLanes) {
    Lanes ws, ys = Broadcast(0.0);
    // Most lanes' points follow one another where the gaps are few: those
    // are read as four at once, the same values.
    const bool together = start + kLanes <= count && point[start + kLanes - 1] - point[start] == kLanes - 1;
    if (together) {
      const std::size_t at = point[start];
      ws = LoadStored(out.weight + at);
      ys = LoadStored(y + at);
      for (std::size_t k = 1; k < moments; ++k) {
        basis[k] = {LoadStored(out.hi + (k - 1) * out.stride + at), LoadStored(out.lo + (k - 1) * out.stride + at)};
      }
    } else {
      std::size_t at[kLanes];
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        const bool inside = start + lane < count;
        at[lane] = inside ? point[start + lane] : out.pad;
        ws[lane] = out.weight[at[lane]];
        if (inside) ys[lane] = y[at[lane]];
      }
      for (std::size_t k = 1; k < moments; ++k) {
        const double* hi = out.hi + (k - 1) * out.stride;
        const double* lo = out.lo + (k - 1) * out.stride;
        basis[k] = {Lanes{hi[at[0]], hi[at[1]], hi[at[2]], hi[at[3]]}, Lanes{lo[at[0]], lo[at[1]], lo[at[2]], lo[at[3]]}};
      }
    }
    const LaneMask used = ws > Broadcast(0.0);
    ys = (Lanes)((LaneMask)(ys * y_scale) & used);
    for (std::size_t k = 1; k < moments; ++k) split[k] = Product::SplitOf(basis[k].hi);
    const Split w_split = Product::SplitOf(ws);
    if constexpr (kMoments) {
      Accumulate(moment[0], ws, Broadcast(0.0));
      for (std::size_t k = 1; k < moments; ++k) {
        const Lanes product = basis[k].hi * ws;
        Accumulate(moment[k], product, Product::Error(split[k], w_split, product) + basis[k].lo * ws);
      }
    }
    AccumulateY<Product>(ys, ws, w_split, terms, basis, split, rhs, squares);
  }
  if constexpr (kMoments) {
    for (std::size_t k = 0; k < moments; ++k) Fold(out.moment[k], moment[k]);
  }
  for (std::size_t k = 0; k < terms; ++k) Fold(out.rhs[k], rhs[k]);
  Fold(*out.squares, squares);
}

template <typename Product, bool kMoments>
void AddGatheredBlockOfOrder(const double* y, const std::uint32_t* point, std::size_t count,
                             const GatheredBlockTotals& out) {
  switch (out.terms) {
    case 1: return AddGatheredBlock<Product, 1, kMoments>(y, point, count, out);
    case 2: return AddGatheredBlock<Product, 2, kMoments>(y, point, count, out);
    case 3: return AddGatheredBlock<Product, 3, kMoments>(y, point, count, out);
    case 4: return AddGatheredBlock<Product, 4, kMoments>(y, point, count, out);
    default: return AddGatheredBlock<Product, 0, kMoments>(y, point, count, out);
  }
}

template <typename Product>
void AddGatheredBlockOfAnyOrder(const double* y, const std::uint32_t* point, std::size_t count,
                                const GatheredBlockTotals& out) {
  if (out.moment != nullptr) return AddGatheredBlockOfOrder<Product, true>(y, point, count, out);
  return AddGatheredBlockOfOrder<Product, false>(y, point, count, out);
}

template <typename Product>
void AddSeriesBlockOfAnyOrder(const double* y, std::size_t count, const SeriesBlockTotals& out) {
  switch (out.terms) {
    case 1: return AddSeriesBlock<Product, 1>(y, count, out);
    case 2: return AddSeriesBlock<Product, 2>(y, count, out);
    case 3: return AddSeriesBlock<Product, 3>(y, count, out);
    case 4: return AddSeriesBlock<Product, 4>(y, count, out);
    case 5: return AddSeriesBlock<Product, 5>(y, count, out);
    case 6: return AddSeriesBlock<Product, 6>(y, count, out);
    default: return AddSeriesBlock<Product, 0>(y, count, out);
  }
}

template <typename Product>
void AddBlockOfAnyOrder(const double* x, const double* y, const double* w, std::size_t count,
                        const BlockTotals& out) {
  switch (out.terms) {
    case 1: return AddBlock<Product, 1>(x, y, w, count, out);
    case 2: return AddBlock<Product, 2>(x, y, w, count, out);
    case 3: return AddBlock<Product, 3>(x, y, w, count, out);
    case 4: return AddBlock<Product, 4>(x, y, w, count, out);
    case 5: return AddBlock<Product, 5>(x, y, w, count, out);
    case 6: return AddBlock<Product, 6>(x, y, w, count, out);
    default: return AddBlock<Product, 0>(x, y, w, count, out);
  }
}

}  // namespace
}  // namespace wls::internal

#endif  // FIT_MOMENT_KERNEL_H_
