// The weight of a point whose y has a known standard deviation sigma, and
// the refusal of a sigma that gives none: one rule, so that a sigma gives
// the same weight, to the bit, in the command, in wlsfit.fit and in
// wlsfit.dask.fit.

#ifndef WLSFIT_WEIGHTS_H_
#define WLSFIT_WEIGHTS_H_

#include <cmath>
#include <string>

namespace wls {

// 1 / sigma^2, in double whatever the precision of the fit: sigma^2 of a
// float is exact there, and a fit in float rounds this once, to float. An
// infinite sigma gives 0, which leaves its point out of the fit.
inline double WeightFromSigma(double sigma) { return 1 / (sigma * sigma); }

// Whether sigma gives a weight a fit in double (in float) can use: sigma is
// above 0 (so not NaN), and a finite sigma's weight does not overflow that
// precision. Inline, as WeightFromSigma is, for the loops over a column.
inline bool SigmaGivesWeight(double sigma) {
  return sigma > 0 && !(std::isinf(WeightFromSigma(sigma)) && std::isfinite(sigma));
}
inline bool SigmaGivesFloatWeight(double sigma) {
  return sigma > 0 && !(std::isinf(static_cast<float>(WeightFromSigma(sigma))) && std::isfinite(sigma));
}

// "" when SigmaGivesWeight (SigmaGivesFloatWeight) holds, else what is wrong
// with sigma, as the words that follow "point 12 has": "a sigma that is not
// a number", "a sigma that is not positive (-1)", or "a sigma of 1e-200,
// whose weight 1 / sigma**2 is beyond the range of float64" (float32).
std::string SigmaError(double sigma);
std::string FloatSigmaError(double sigma);

}  // namespace wls

#endif  // WLSFIT_WEIGHTS_H_
