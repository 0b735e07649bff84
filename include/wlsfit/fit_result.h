// The record a fit returns, BasicPolynomialFit, and FixedTerm, a coefficient
// held while the others are fitted: what every fit (polynomial_fit.h and the
// headers that include it) and the code that fills the record share. It
// needs nothing of the fits, so the code that fills it can stand below them.
// The fitted polynomial's value and standard errors are member functions;
// polynomial_fit.h's Predict builds intervals on them. Prints nothing.

#ifndef WLSFIT_FIT_RESULT_H_
#define WLSFIT_FIT_RESULT_H_

#include <cstddef>
#include <string>

#include <Eigen/Core>

namespace wls {

// The result of a fit in the precision of its data: Scalar is float for
// float data and double for double data.
template <typename Scalar>
struct BasicPolynomialFit {
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;

  bool fitted = false;  // false: see error
  std::string error;    // why not, one sentence; empty when fitted

  // What a caller can rely on once fitted: the coefficients, center,
  // half_width, chebyshev, r_squared and the counts are finite. The
  // uncertainties below are finite too, but for two cases:
  //
  // - No degree of freedom left (points_used = order + 1; with terms held
  //   the fit still needs order + 1 distinct x, so each held term leaves a
  //   degree of freedom). The residual variance is then unknown, not 0,
  //   as R reports it (sigma, the Std. Errors and vcov NaN for 0 residual
  //   degrees of freedom): residual_standard_deviation, the standard
  //   deviations of the free coefficients, every covariance entry of a free
  //   one and chebyshev_covariance are NaN, and so is ValueStandardDeviation.
  //   A held coefficient keeps its standard deviation and covariance of 0.
  // - Beyond the precision's range. Where an uncertainty does not fit in a
  //   Scalar though the coefficients do (x near 1e-200: the variance of the
  //   slope goes as 1/x^2), it is +inf (a covariance entry +inf or -inf by
  //   its sign) and the rest are as accurate as ever: a standard deviation
  //   is computed without squaring, so it is finite whenever it fits,
  //   though its covariance entry may not be. Where the residual standard
  //   deviation itself is beyond the range, it is +inf.
  //
  // A coefficient that does not fit is still a refusal. No uncertainty is
  // negative.
  Vector coefficients;         // order + 1, ascending powers of x
  Vector standard_deviations;  // of each coefficient, scaled by the residual variance
  // sqrt(sum w r^2 / (n - order - 1)) over the n points of positive weight;
  // NaN when no degree of freedom is left (n = order + 1), see above.
  Scalar residual_standard_deviation = 0;
  // s^2 (A^T W A)^-1 of the coefficients in powers of x, s the residual
  // standard deviation.
  Matrix covariance;
  // (A^T W A)^-1 itself, the covariance of the coefficients when the weights
  // are known to be 1 / sigma^2 (numpy.polyfit's cov="unscaled"). It comes
  // from the Gram matrix, not from covariance / s^2, so it is there when s is
  // 0 too; a held coefficient's row and column are 0, as in covariance. The
  // same accuracy as covariance: at least 12 significant digits of the exact
  // value for double data. An entry beyond Scalar's range is an infinity of
  // its sign, as in covariance.
  Matrix unscaled_covariance;
  Scalar r_squared = 0;  // 1 - sum w r^2 / sum w (y - weighted mean of y)^2; 1 when y is constant
  std::size_t points_used = 0;         // points of positive weight
  std::size_t degrees_of_freedom = 0;  // points_used - order - 1

  // The same polynomial in its scaled variable, where it is well conditioned:
  // p(x) = sum_k chebyshev(k) T_k((x - center) / half_width), and the
  // covariance of those coefficients, s^2 G^-1 with G the Gram matrix of the
  // T_k over the weighted points.
  double center = 0;
  double half_width = 1;
  Eigen::VectorXd chebyshev;
  Eigen::MatrixXd chebyshev_covariance;
  // L, lower triangular, with G = L L^T: the standard error at x is
  // s |u - Q Q^T u| with u = L^-1 T, a sum of squares that cannot cancel.
  // Q has a column for each fixed term (none without): orthonormal columns
  // that span L^-1 C^T, C the rows that give the fixed powers of x from the
  // Chebyshev coefficients.
  Eigen::MatrixXd chebyshev_factor;
  Eigen::MatrixXd chebyshev_fixed;

  // The fitted polynomial at x, from the scaled form in double precision (so
  // without the cancellation that the powers of x suffer far from 0); NaN
  // when not fitted.
  Scalar Value(Scalar x) const;
  // The standard error of the fitted value at x, s |L^-1 T| with T the T_k
  // at the scaled x: it keeps its digits at any x, far from the data too,
  // where the same form in powers of x cancels. NaN when not fitted.
  double ValueStandardDeviation(double x) const;
  // |L^-1 T| alone (with the held terms' part taken out), the standard error
  // at x for a residual standard deviation of 1: ValueStandardDeviation is s
  // times it. NaN when not fitted.
  double UnitStandardError(double x) const;
  // sigma |L^-1 T| (with the held terms' part taken out), the standard error
  // at x for a known residual standard deviation sigma: finite wherever it
  // fits in a double, though |L^-1 T| alone may not (far from the data with
  // a small sigma). NaN when not fitted.
  double KnownScaleStandardError(double x, double sigma) const;
};

// A coefficient held at a given value while the others are fitted: the
// coefficient of x^power is value.
struct FixedTerm {
  unsigned char power = 0;
  double value = 0;
};

using PolynomialFit = BasicPolynomialFit<float>;
using PolynomialFitDouble = BasicPolynomialFit<double>;
extern template struct BasicPolynomialFit<float>;
extern template struct BasicPolynomialFit<double>;

}  // namespace wls

#endif  // WLSFIT_FIT_RESULT_H_
