// Which totals of the passes' sums sit at which index, and the function that
// sums a block of points into the moment pass's. Internal to the fit.

#ifndef FIT_MOMENT_LAYOUT_H_
#define FIT_MOMENT_LAYOUT_H_

#include <cstddef>
#include <vector>

#include "block_sums.h"
#include "chebyshev_basis.h"
#include "moment_sums.h"
#include "double_double.h"

namespace wls::internal {

// The totals of the moment pass: first the basis' moments of the weights,
// m_k = sum w T_k(t) for k < moments, which x and the weights alone decide;
// then all that y brings, the right-hand sides b_k = sum w y T_k(t) for
// k < terms, and sum w y^2.
struct MomentLayout {
  std::size_t terms = 0;
  std::size_t moments = 0;
  std::size_t Rhs(std::size_t k) const { return moments + k; }
  std::size_t Squares() const { return moments + terms; }
  std::size_t Values() const { return moments + terms + 1; }
};

// The moment pass's kernel (moment_sums.h) sums the Chebyshev basis.
inline MomentLayout MomentLayoutOf(std::size_t terms) { return {terms, ChebyshevBasis::Moments(terms)}; }

// The totals of a residual pass: sum w r T_k(t) for k < terms, then
// sum w r^2 and sum w (y - mean)^2.
struct ResidualLayout {
  std::size_t terms = 0;
  std::size_t Squares() const { return terms; }
  std::size_t TotalSquares() const { return terms + 1; }
  std::size_t Values() const { return terms + 2; }
};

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
