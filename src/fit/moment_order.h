// The order of the moment pass's sums that moment_sums.h sets out, its block
// and its lanes, and the plain record through which the two builds of its
// kernel (moment_kernel.h) hand back a block's totals. It sits below the
// sums, the kernel and the block sums, which all follow that order.
// Internal to the fit.

#ifndef FIT_MOMENT_ORDER_H_
#define FIT_MOMENT_ORDER_H_

#include <cstddef>
#include <cstdint>

#include "double_double.h"

namespace wls::internal {

constexpr std::size_t kMomentBlock = 256;
constexpr std::size_t kLanes = 4;

// For the two builds of the kernel: the block's totals as plain arrays,
// moment[2 terms - 1], rhs[terms] and squares[1].
struct BlockTotals {
  double center, difference_scale, inverse_hi, inverse_lo, y_scale, w_scale;
  std::size_t terms;
  DoubleDouble* moment;
  DoubleDouble* rhs;
  DoubleDouble* squares;
};
void AddFusedBlock(const double* x, const double* y, const double* w, std::size_t count, const BlockTotals& out);

// For many series over the same points (series_fit.cpp), the kernel in two
// halves that give AddFusedBlock's right-hand sides and squares: once for
// the points, each one's scaled weight (0 where the kernel leaves the point
// out) and T_k(t), 1 <= k < terms, stored at weight[i], hi[(k - 1) stride +
// i] and lo[(k - 1) stride + i] for i below count rounded up to kLanes
// (the lanes past the end as the kernel reads them); then, for each series,
// a block's sums from those and its y.
struct BasisStore {
  double center, difference_scale, inverse_hi, inverse_lo, w_scale;
  std::size_t terms, stride;
  double* weight;
  double* hi;
  double* lo;
};
struct SeriesBlockTotals {
  const double* weight;
  const double* hi;
  const double* lo;
  std::size_t terms, stride;
  double y_scale;
  DoubleDouble* rhs;      // [terms]
  DoubleDouble* squares;  // [1]
};
// For a series that keeps some of the stored points: the block's moments,
// right-hand sides and sum w y^2 over the stored points point[0] to
// point[count - 1], in that order, and the series' y at them (y[point[j]]),
// as AddFusedBlock sums the points gathered; the store holds T_k for
// 1 <= k < 2 terms - 1, and its entry `pad` is one the kernel reads past the
// end (weight 0).
struct GatheredBlockTotals {
  const double* weight;
  const double* hi;
  const double* lo;
  std::size_t terms, stride, pad;
  double y_scale;
  DoubleDouble* moment;   // [2 terms - 1]; null: the moments are not summed
  DoubleDouble* rhs;      // [terms]
  DoubleDouble* squares;  // [1]
};
void StoreFusedBasis(const double* x, const double* w, std::size_t count, const BasisStore& out);
void AddFusedSeriesBlock(const double* y, std::size_t count, const SeriesBlockTotals& out);
void AddFusedGatheredBlock(const double* y, const std::uint32_t* point, std::size_t count,
                           const GatheredBlockTotals& out);

}  // namespace wls::internal

#endif  // FIT_MOMENT_ORDER_H_
