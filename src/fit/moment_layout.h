// Which totals of the moment pass sit at which index, and the function that
// sums a block of points into them. Internal to the fit.

#ifndef FIT_MOMENT_LAYOUT_H_
#define FIT_MOMENT_LAYOUT_H_

#include <cstddef>
#include <vector>

#include "block_sums.h"
#include "chebyshev_basis.h"
#include "moment_sums.h"
#include "wlsfit/double_double.h"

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

// m[2 terms - 1], b[terms] and sum w y^2.
inline std::size_t MomentValues(std::size_t terms) { return 3 * terms; }

inline internal::MomentSums MomentsOf(const std::vector<DoubleDouble>& totals, std::size_t terms) {
  const auto at = [&](std::size_t i) { return totals.begin() + static_cast<std::ptrdiff_t>(i); };
  internal::MomentSums sums;
  sums.moment.assign(at(0), at(2 * terms - 1));
  sums.rhs.assign(at(2 * terms - 1), at(3 * terms - 1));
  sums.squares = totals[3 * terms - 1];
  return sums;
}

}  // namespace wls::internal

#endif  // FIT_MOMENT_LAYOUT_H_
