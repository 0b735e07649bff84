// Prints one line per case of the fixed table (fit_cases.h): its name, order,
// size and the fitted coefficients' bits. scripts/test-platforms compares
// this output across builds.

#include <iostream>

#include "fit_cases.h"

int main() {
  for (const FitCase& fit : FixedFitCases()) {
    const auto [fitted, coefficients] = WeightedLeastSquare(fit.points, fit.order);
    std::cout << FitBitsLine(fit, fitted, coefficients) << "\n";
  }
  return std::cout.flush() ? 0 : 1;
}
