// The one pass over the points that the accurate fit of double data rests on:
// the Chebyshev moments of the weights and of the weighted y, summed in
// double-double. Internal to the fit.
//
// The order of the sums is part of the result's bits, and it depends on the
// number of points alone: the points go in blocks of kMomentBlock; in a block,
// point i goes to lane i mod kLanes; each lane keeps a double and a running
// compensation; at the end of a block the lanes join the double-double totals,
// lane 0 first. Nothing depends on the instruction set: the fused and the
// unfused products below give the same bits, since both are exact.

#ifndef FIT_MOMENT_SUMS_H_
#define FIT_MOMENT_SUMS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "double_double.h"
#include "moment_order.h"

namespace wls::internal {

// t = ((x - center) difference_scale) inverse_half, x - center exact and
// difference_scale a power of two that keeps inverse_half near 1. y_scale
// and w_scale multiply y and the weights: powers of two that keep |y| and
// the weights at most 1, so that no product overflows.
struct MomentScaling {
  double center = 0;
  double difference_scale = 1;
  DoubleDouble inverse_half;
  double y_scale = 1, w_scale = 1;
};

// m_k = sum w T_k(t) for k <= 2 order, b_k = sum w y T_k(t) for k <= order,
// and sum w y^2.
struct MomentSums {
  std::vector<DoubleDouble> moment;
  std::vector<DoubleDouble> rhs;
  DoubleDouble squares;
};

MomentSums NoMoments(std::size_t terms);

// Adds the count (at most kMomentBlock) points x[i], y[i], w[i] to sums (w
// null: every weight 1). A point whose scaled weight is 0 adds nothing,
// whatever its x and y.
void AddMomentBlock(const double* x, const double* y, const double* w, std::size_t count,
                    const MomentScaling& scaling, MomentSums& sums);

// The same, with the exact products by fused multiply-add; callable only
// where HaveFusedMomentBlock() says the CPU has one.
bool HaveFusedMomentBlock();
void AddMomentBlockFused(const double* x, const double* y, const double* w, std::size_t count,
                         const MomentScaling& scaling, MomentSums& sums);

// Adds the count points to totals laid out as m[2 terms - 1], b[terms] and
// sum w y^2, with the fused products where the CPU has them.
void AddMomentBlockTo(const double* x, const double* y, const double* w, std::size_t count,
                      const MomentScaling& scaling, std::size_t terms, DoubleDouble* totals);

// The two halves of the kernel for many series over the same points
// (moment_order.h), with the fused products when `fused` (where
// HaveFusedMomentBlock() says the CPU has them), else Dekker's: the same
// bits. The store's scaling is `scaling`'s, its y_scale unused.
void StoreBasisBlock(const double* x, const double* w, std::size_t count, const MomentScaling& scaling,
                     std::size_t terms, std::size_t stride, double* weight, double* hi, double* lo, bool fused);
void AddSeriesBlockTo(const double* y, std::size_t count, const SeriesBlockTotals& out, bool fused);
void AddGatheredBlockTo(const double* y, const std::uint32_t* point, std::size_t count,
                        const GatheredBlockTotals& out, bool fused);

}  // namespace wls::internal

#endif  // FIT_MOMENT_SUMS_H_
