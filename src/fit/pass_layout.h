// Which totals of the passes' sums sit at which index. It needs only the
// basis, so the moment sums that fill the totals and the passes that read
// them both stand on it. Internal to the fit.

#ifndef FIT_PASS_LAYOUT_H_
#define FIT_PASS_LAYOUT_H_

#include <cstddef>

#include "chebyshev_basis.h"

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

}  // namespace wls::internal

#endif  // FIT_PASS_LAYOUT_H_
