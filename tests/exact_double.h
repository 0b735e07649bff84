// The exact least-squares solutions of double data that
// scripts/exact_fit.py --double writes (rational arithmetic): "c K BITS
// VALUE" lines with the coefficient rounded to double as hexadecimal bits and
// to 20 digits, "sd K VALUE", "residual_sd", "r_squared", "dof" and, with
// --unscaled, "unscaled I J VALUE" for each entry of (A^T W A)^-1.

#ifndef TESTS_EXACT_DOUBLE_H_
#define TESTS_EXACT_DOUBLE_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

struct ExactFit {
  std::vector<double> coefficients;  // the exact coefficients rounded to double
  std::vector<long double> precise;  // the same to 20 digits
  std::vector<double> standard_deviations;
  double residual_standard_deviation = 0, r_squared = 0;
  std::size_t degrees_of_freedom = 0;
  std::vector<std::vector<double>> unscaled_covariance;  // empty without the lines
};

inline ExactFit ReadExactFit(const std::string& path) {
  std::ifstream file(path);
  ExactFit exact;
  for (std::string kind; file >> kind;) {
    std::size_t k;
    if (kind == "c") {
      std::string bits;
      long double value;
      file >> k >> bits >> value;
      const std::uint64_t pattern = std::stoull(bits, nullptr, 16);
      double coefficient;
      std::memcpy(&coefficient, &pattern, sizeof coefficient);
      exact.coefficients.push_back(coefficient);
      exact.precise.push_back(value);
    } else if (kind == "sd") {
      double value;
      file >> k >> value;
      exact.standard_deviations.push_back(value);
    } else if (kind == "residual_sd") {
      file >> exact.residual_standard_deviation;
    } else if (kind == "r_squared") {
      file >> exact.r_squared;
    } else if (kind == "dof") {
      file >> exact.degrees_of_freedom;
    } else if (kind == "unscaled") {
      std::size_t j;
      double value;
      file >> k >> j >> value;
      if (exact.unscaled_covariance.size() <= k) exact.unscaled_covariance.resize(k + 1);
      if (exact.unscaled_covariance[k].size() <= j) exact.unscaled_covariance[k].resize(j + 1);
      exact.unscaled_covariance[k][j] = value;
    }
  }
  return exact;
}

// How many doubles lie between a and b.
inline std::int64_t UlpsApart(double a, double b) {
  std::int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  // Two's-complement order for the sign-magnitude bits.
  if (ia < 0) ia = std::numeric_limits<std::int64_t>::min() - ia;
  if (ib < 0) ib = std::numeric_limits<std::int64_t>::min() - ib;
  return ia > ib ? ia - ib : ib - ia;
}

// The largest error of a computed (A^T W A)^-1 against the exact one, each
// entry relative to sqrt(U_ii U_jj): an off-diagonal entry that cancels to
// near 0 is held to the scale of its row and column, as the correlation it
// gives is. Infinite when the sizes differ.
template <typename Matrix>
double UnscaledCovarianceError(const Matrix& actual, const std::vector<std::vector<double>>& exact) {
  const std::size_t terms = exact.size();
  if (static_cast<std::size_t>(actual.rows()) != terms || static_cast<std::size_t>(actual.cols()) != terms) {
    return std::numeric_limits<double>::infinity();
  }
  double largest = 0;
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      const double scale = std::sqrt(exact[i][i] * exact[j][j]);
      const double value = double(actual(static_cast<long>(i), static_cast<long>(j)));
      // A held term's row is 0 exactly, in both.
      largest = std::max(largest, scale == 0 ? std::abs(value) : std::abs(value - exact[i][j]) / scale);
    }
  }
  return largest;
}

#endif  // TESTS_EXACT_DOUBLE_H_
