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

  const Lanes center = Broadcast(out.center);
  const Lanes inverse_hi = Broadcast(out.inverse_hi), inverse_lo = Broadcast(out.inverse_lo);
  const Split inverse_split = Product::SplitOf(inverse_hi);
  const Lanes one = Broadcast(1.0);

  const Lanes y_scale = Broadcast(out.y_scale), w_scale = Broadcast(out.w_scale);
  for (std::size_t start = 0; start < count; start += kLanes) {
    // Lanes past the end and points of weight 0 are read as the middle of
    // the data with y 0 and weight 0, whatever their x and y: they add exact
    // zeros.
    Lanes xs = center, ys = Broadcast(0.0), ws = Broadcast(0.0);
    for (std::size_t lane = 0; lane < kLanes && start + lane < count; ++lane) {
      xs[lane] = x[start + lane];
      ys[lane] = y[start + lane];
      ws[lane] = w != nullptr ? w[start + lane] : 1.0;
    }
    ws *= w_scale;
    const LaneMask used = ws > Broadcast(0.0);
    xs = (Lanes)(((LaneMask)xs & used) | ((LaneMask)center & ~used));
    ys = (Lanes)((LaneMask)(ys * y_scale) & used);
    ws = (Lanes)((LaneMask)ws & used);
    // t = (x - center) * inverse_half, the difference exact (TwoSum).
    const Lanes minus_center = -center;
    const Lanes sum = xs + minus_center;
    const Lanes center_part = sum - xs;
    const Lanes x_part = sum - center_part;
    const Lanes s = sum * out.difference_scale;
    const Lanes s_lo = ((xs - x_part) + (minus_center - center_part)) * out.difference_scale;
    const Split s_split = Product::SplitOf(s);
    const Lanes t_product = s * inverse_hi;
    Lanes t_lo = Product::Error(s_split, inverse_split, t_product) + (s * inverse_lo + s_lo * inverse_hi);
    const Pair t = Normalized(t_product, t_lo);

    basis[0] = {one, Broadcast(0.0)};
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
      const Lanes sum = twice - minus.hi;
      const Lanes sum_part = sum + minus.hi;
      const Lanes lost = (twice - sum_part) + ((sum_part - sum) - minus.hi);
      basis[k] = Normalized(sum, lost + ((error + error) - minus.lo));
      split[k] = Product::SplitOf(basis[k].hi);
    }

    const Split w_split = Product::SplitOf(ws);
    const Split y_split = Product::SplitOf(ys);
    const Lanes wy = ws * ys;
    const Lanes wy_lo = Product::Error(w_split, y_split, wy);
    const Split wy_split = Product::SplitOf(wy);

    Accumulate(moment[0], ws, Broadcast(0.0));
    Accumulate(rhs[0], wy, wy_lo);
    for (std::size_t k = 1; k < moments; ++k) {
      const Lanes product = basis[k].hi * ws;
      Accumulate(moment[k], product, Product::Error(split[k], w_split, product) + basis[k].lo * ws);
    }
    for (std::size_t k = 1; k < terms; ++k) {
      const Lanes product = basis[k].hi * wy;
      Accumulate(rhs[k], product,
                 Product::Error(split[k], wy_split, product) + (basis[k].hi * wy_lo + basis[k].lo * wy));
    }
    const Lanes square = wy * ys;
    Accumulate(squares, square, Product::Error(wy_split, y_split, square) + wy_lo * ys);
  }

  const auto fold = [](DoubleDouble& total, const Accumulator& lanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) AddTo(total, lanes.sum[lane], lanes.compensation[lane]);
  };
  for (std::size_t k = 0; k < moments; ++k) fold(out.moment[k], moment[k]);
  for (std::size_t k = 0; k < terms; ++k) fold(out.rhs[k], rhs[k]);
  fold(*out.squares, squares);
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
