// The function that sums a block of points into the moment pass's totals,
// and those totals as the moment sums; which total sits at which index is
// pass_layout.h's. Internal to the fit.

#ifndef FIT_MOMENT_LAYOUT_H_
#define FIT_MOMENT_LAYOUT_H_

#include <cstddef>
#include <vector>

#include "block_sums.h"
#include "chebyshev_basis.h"
#include "moment_sums.h"
#include "double_double.h"
#include "pass_layout.h"

namespace wls::internal {

// The moments of a block, in the order moment_sums.h describes. y_scale
// and w_scale are powers of two that keep every product below 1.
inline internal::BlockFunction MomentBlock(const Scaling& scaling, std::size_t terms, double y_scale, double w_scale) {
  const internal::MomentScaling moment_scaling{scaling.center, scaling.difference_scale, scaling.inverse_half_scaled,
                                          y_scale, w_scale};
  return [moment_scaling, terms](const double* x, const double* y, const double* w, std::size_t count,
                                 DoubleDouble* totals) {
    internal::AddMomentBlockTo(x, y, w, count, moment_scaling, terms, totals);
  };
}

inline std::size_t MomentValues(std::size_t terms) { return MomentLayoutOf(terms).Values(); }

inline internal::MomentSums MomentsOf(const std::vector<DoubleDouble>& totals, std::size_t terms) {
  const MomentLayout layout = MomentLayoutOf(terms);
  const auto at = [&](std::size_t i) { return totals.begin() + static_cast<std::ptrdiff_t>(i); };
  internal::MomentSums sums;
  sums.moment.assign(at(0), at(layout.moments));
  sums.rhs.assign(at(layout.Rhs(0)), at(layout.Squares()));
  sums.squares = totals[layout.Squares()];
  return sums;
}

}  // namespace wls::internal

#endif  // FIT_MOMENT_LAYOUT_H_
