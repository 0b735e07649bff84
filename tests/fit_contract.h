// The contracts of the two fitting routines on any input, checked by the
// fuzzer and by a randomised test.
//
// WeightedLeastSquare: it returns; on success exactly order + 1 finite
// coefficients and nothing on standard output; on refusal an empty vector and
// exactly one of its lines; the points unchanged.
//
// FitPolynomial: it returns and prints nothing; on success every vector of
// its size, the coefficients and the scaled form finite, the uncertainties
// all NaN when no degree of freedom is left and otherwise none NaN (an
// infinity only where beyond a float's range), standard deviations not
// negative, the counts consistent; on refusal a sentence and empty vectors;
// the points unchanged.

#ifndef TESTS_FIT_CONTRACT_H_
#define TESTS_FIT_CONTRACT_H_

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "wlsfit/polynomial_fit.h"
#include "weighted_least_square.h"

// Returns what the call broke, or an empty string when it kept the contract.
inline std::string FitContractBreach(const std::vector<Point2D>& points, unsigned char order) {
  const std::vector<Point2D> before = points;
  std::ostringstream output;
  std::streambuf* const standard_output = std::cout.rdbuf(output.rdbuf());
  const auto [fitted, coefficients] = WeightedLeastSquare(points, order);
  std::cout.rdbuf(standard_output);
  const std::string printed = output.str();

  if (points.size() != before.size() ||
      (!points.empty() && std::memcmp(points.data(), before.data(), sizeof(Point2D) * points.size()) != 0)) {
    return "the points changed";
  }
  if (fitted) {
    if (coefficients.size() != order + 1) return "accepted with " + std::to_string(coefficients.size()) + " coefficients";
    if (!coefficients.allFinite()) return "accepted with a coefficient that is not finite";
    if (!printed.empty()) return "accepted and printed \"" + printed + "\"";
    return "";
  }
  if (coefficients.size() != 0) return "refused with a non-empty vector";
  static const char* const kLines[] = {"Insufficient sampling points to fit a ", "Invalid weight ",
                                       "The total weight ", "The fitted coefficients are not finite"};
  const std::string ending = "please check it!\n";
  const bool one_line = !printed.empty() && printed.find('\n') == printed.size() - 1;
  const bool known = [&] {
    for (const char* start : kLines) {
      if (printed.rfind(start, 0) == 0) return true;
    }
    return false;
  }();
  if (!one_line || !known || printed.size() < ending.size() ||
      printed.compare(printed.size() - ending.size(), ending.size(), ending) != 0) {
    return "refused and printed \"" + printed + "\"";
  }
  return "";
}

// Returns what FitPolynomial broke, or an empty string.
inline std::string PolynomialFitContractBreach(const std::vector<Point2D>& points, unsigned char order) {
  const std::vector<Point2D> before = points;
  std::ostringstream output;
  std::streambuf* const standard_output = std::cout.rdbuf(output.rdbuf());
  std::streambuf* const standard_error = std::cerr.rdbuf(output.rdbuf());
  const wls::PolynomialFit fit = wls::FitPolynomial(points, order);
  std::cout.rdbuf(standard_output);
  std::cerr.rdbuf(standard_error);

  if (points.size() != before.size() ||
      (!points.empty() && std::memcmp(points.data(), before.data(), sizeof(Point2D) * points.size()) != 0)) {
    return "the points changed";
  }
  if (!output.str().empty()) return "printed \"" + output.str() + "\"";
  const Eigen::Index terms = Eigen::Index{order} + 1;
  if (!fit.fitted) {
    if (fit.error.empty() || fit.error.back() != '.') return "refused with \"" + fit.error + "\"";
    if (fit.coefficients.size() != 0 || fit.standard_deviations.size() != 0 || fit.covariance.size() != 0 ||
        fit.chebyshev.size() != 0) {
      return "refused with a non-empty vector";
    }
    if (fit.unscaled_covariance.size() != 0) return "refused with a non-empty unscaled covariance";
    return "";
  }
  if (!fit.error.empty()) return "accepted with the error \"" + fit.error + "\"";
  if (fit.coefficients.size() != terms || fit.standard_deviations.size() != terms ||
      fit.covariance.rows() != terms || fit.covariance.cols() != terms || fit.chebyshev.size() != terms) {
    return "accepted with vectors of the wrong size";
  }
  if (!fit.coefficients.allFinite() || !fit.chebyshev.allFinite() || !std::isfinite(fit.r_squared) ||
      !std::isfinite(fit.center) || !std::isfinite(fit.half_width)) {
    return "accepted with a number that is not finite";
  }
  const bool unknown = fit.degrees_of_freedom == 0;
  const auto all_nan = [](const auto& values) { return values.array().isNaN().all(); };
  const auto none_nan = [](const auto& values) { return !values.array().isNaN().any(); };
  if (unknown ? !(all_nan(fit.standard_deviations) && all_nan(fit.covariance) &&
                  std::isnan(fit.residual_standard_deviation))
              : !(none_nan(fit.standard_deviations) && none_nan(fit.covariance) &&
                  !std::isnan(fit.residual_standard_deviation))) {
    return unknown ? "accepted without a degree of freedom and an uncertainty that is not NaN"
                   : "accepted with a degree of freedom and an uncertainty that is NaN";
  }
  if ((fit.standard_deviations.array() < 0).any() || fit.residual_standard_deviation < 0) {
    return "accepted with a negative standard deviation";
  }
  // (A^T W A)^-1 is there whatever the residuals: with no degree of freedom too.
  if (fit.unscaled_covariance.rows() != terms || fit.unscaled_covariance.cols() != terms ||
      fit.unscaled_covariance.array().isNaN().any()) {
    return "accepted with an unscaled covariance of the wrong size or with a NaN";
  }
  if (fit.degrees_of_freedom + static_cast<std::size_t>(terms) != fit.points_used) {
    return "accepted with inconsistent counts";
  }
  return "";
}

#endif  // TESTS_FIT_CONTRACT_H_
