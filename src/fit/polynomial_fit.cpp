/*
 * Narrows a fit computed in doubles to its float form, keeping the Chebyshev data it predicts from
 * and refusing when a coefficient cannot be held in a float.
 */
#include "wlsfit/polynomial_fit.h"

#include <cmath>
#include <string>
#include <vector>

#include "fit_results.h"
#include "sentence.h"

namespace wls {

using namespace internal;

PolynomialFit RoundedToFloat(const PolynomialFitDouble& exact) {
  // An unfitted input passes its reason on unchanged.
  if (!exact.fitted) return Refusal<float>(exact.error);
  for (Index k = 0; k < exact.coefficients.size(); ++k) {
    // Only the coefficients can refuse; the statistics below go through ToFloatOrInfinite and
    // never cause a refusal.
    if (!FitsInFloat(exact.coefficients(k))) {
      return Refusal<float>(Sentence("the coefficient of x^", k, " (", exact.coefficients(k), ") does not fit in a float."));
    }
  }
  const auto to_float = [](double value) { return ToFloatOrInfinite(value); };
  PolynomialFit fit;
  fit.coefficients = exact.coefficients.cast<float>();
  fit.standard_deviations = exact.standard_deviations.unaryExpr(to_float);
  fit.covariance = exact.covariance.unaryExpr(to_float);
  fit.residual_standard_deviation = ToFloatOrInfinite(exact.residual_standard_deviation);
  fit.unscaled_covariance = exact.unscaled_covariance.unaryExpr(to_float);
  fit.r_squared = static_cast<float>(exact.r_squared);
  fit.points_used = exact.points_used;
  fit.degrees_of_freedom = exact.degrees_of_freedom;
  fit.center = exact.center;
  fit.half_width = exact.half_width;
  // The Chebyshev form and its factors are copied unchanged, so Value and the standard errors of
  // the float fit work from the same data as the double fit's.
  fit.chebyshev = exact.chebyshev;
  fit.chebyshev_covariance = exact.chebyshev_covariance;
  fit.chebyshev_factor = exact.chebyshev_factor;
  fit.chebyshev_fixed = exact.chebyshev_fixed;
  fit.fitted = true;
  return fit;
}

}  // namespace wls
