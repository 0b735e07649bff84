#include "wlsfit/weights.h"

#include <cmath>

#include "sentence.h"

namespace wls {

namespace {

// The words for a sigma that is refused, or "": precision is the name the
// Python package gives the fit's dtype, where these words are read.
std::string SigmaErrorIn(double sigma, bool usable, const char* precision) {
  if (usable) return "";
  if (std::isnan(sigma)) return "a sigma that is not a number";
  if (!(sigma > 0)) return internal::Sentence("a sigma that is not positive (", sigma, ")");
  return internal::Sentence("a sigma of ", sigma, ", whose weight 1 / sigma**2 is beyond the range of ", precision);
}

}  // namespace

std::string SigmaError(double sigma) { return SigmaErrorIn(sigma, SigmaGivesWeight(sigma), "float64"); }

std::string FloatSigmaError(double sigma) {
  return SigmaErrorIn(sigma, SigmaGivesFloatWeight(sigma), "float32");
}

}  // namespace wls
