// Prints one line per case of the fixed table (fit_cases.h) and routine: its
// name, order, size and the bits of what the routine returned (for
// FitPolynomial the coefficients, then the standard deviations and the
// residual standard deviation). scripts/test-platforms compares this output
// across builds.

#include <iostream>

#include "fit_cases.h"
#include "polynomial_fit.h"

int main() {
  for (const FitCase& fit : FixedFitCases()) {
    const auto [fitted, coefficients] = WeightedLeastSquare(fit.points, fit.order);
    std::cout << FitBitsLine(fit, fitted, coefficients) << "\n";
  }
  for (const FitCase& fit : FixedFitCases()) {
    const PolynomialFit accurate = FitPolynomial(fit.points, fit.order);
    Eigen::VectorXf everything(accurate.coefficients.size() * 2 + 1);
    everything << accurate.coefficients, accurate.standard_deviations, accurate.residual_standard_deviation;
    std::cout << "accurate_" << FitBitsLine(fit, accurate.fitted, everything) << "\n";
  }
  return std::cout.flush() ? 0 : 1;
}
