// The exact least-squares solutions of double data that
// scripts/exact_fit.py --double writes (rational arithmetic): "c K BITS
// VALUE" lines with the coefficient rounded to double as hexadecimal bits and
// to 20 digits, "sd K VALUE", "residual_sd", "r_squared" and "dof".

#ifndef TESTS_EXACT_DOUBLE_H_
#define TESTS_EXACT_DOUBLE_H_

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

#endif  // TESTS_EXACT_DOUBLE_H_
