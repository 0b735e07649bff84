// The table of fixtures/exact_zero/ (scripts/make_exact_zero_cases.py):
// fits whose exact coefficients include zeros, and the double fit's promise
// for each coefficient (polynomial_fit.h) checked against the exact one.

#ifndef TESTS_EXACT_ZERO_H_
#define TESTS_EXACT_ZERO_H_

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exact_double.h"
#include "wlsfit/polynomial_fit.h"

struct ExactZeroCase {
  std::string name;   // the data's, the order and the held powers
  std::string data;   // under fixtures/
  std::string exact;  // under fixtures/, without ".exact" or ".float.exact"
  unsigned char order = 0;
  std::vector<wls::FixedTerm> fixed;
};

inline void PrintTo(const ExactZeroCase& c, std::ostream* out) { *out << c.name; }

inline std::vector<ExactZeroCase> ReadExactZeroCases(const std::string& fixtures) {
  std::vector<ExactZeroCase> cases;
  std::ifstream file(fixtures + "exact_zero/cases.txt");
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ExactZeroCase c;
    int order = 0;
    std::string data;
    fields >> data >> order;
    c.order = static_cast<unsigned char>(order);
    c.data = "exact_zero/" + data + ".txt";
    c.exact = "exact_zero/" + data + ".o" + std::to_string(order);
    c.name = data + "_order" + std::to_string(order);
    for (std::string held; fields >> held;) {
      const std::size_t equals = held.find('=');
      c.fixed.push_back({static_cast<unsigned char>(std::stoi(held.substr(0, equals))), std::stod(held.substr(equals + 1))});
      c.exact += ".fix" + held.substr(0, equals);
      c.name += "_held" + held.substr(0, equals);
    }
    cases.push_back(c);
  }
  return cases;
}

// What double-double's rounding can reach in each power's coefficient, as
// the header defines it: sum_j |M_kj| (sum_i |a_i| + max |y|), M_kj the
// coefficient of x^k in T_j((x - center) / half_width), from the fit's own
// scaled form.
inline std::vector<long double> PowerReach(const wls::PolynomialFitDouble& fit, const std::vector<double>& y) {
  const std::size_t terms = static_cast<std::size_t>(fit.chebyshev.size());
  const long double slope = 1.0L / fit.half_width, offset = -fit.center / static_cast<long double>(fit.half_width);
  // t[j][k]: the coefficient of x^k in T_j(slope x + offset).
  std::vector<std::vector<long double>> t(terms, std::vector<long double>(terms, 0));
  t[0][0] = 1;
  if (terms > 1) {
    t[1][0] = offset;
    t[1][1] = slope;
  }
  for (std::size_t j = 2; j < terms; ++j) {
    for (std::size_t k = 0; k <= j; ++k) {
      long double value = 2 * offset * t[j - 1][k] - t[j - 2][k];
      if (k > 0) value += 2 * slope * t[j - 1][k - 1];
      t[j][k] = value;
    }
  }
  long double size = 0;
  for (double value : y) size = std::max(size, std::abs(static_cast<long double>(value)));
  for (Eigen::Index j = 0; j < fit.chebyshev.size(); ++j) size += std::abs(fit.chebyshev(j));
  std::vector<long double> reach(terms, 0);
  for (std::size_t k = 0; k < terms; ++k) {
    for (std::size_t j = k; j < terms; ++j) reach[k] += std::abs(t[j][k]) * size;
  }
  return reach;
}

// Why coefficient k breaks the promise, or empty: within a unit in the last
// place of the exact one; or, for an exact term below 2^-53 of the curve's
// size, within 2^-53 of that size; or within 2^-100 of the power's reach.
inline std::string BrokenPromise(const wls::PolynomialFitDouble& fit, const ExactFit& exact, const std::vector<double>& x,
                                 const std::vector<double>& y, std::size_t k) {
  long double curve = 0, reach_of_x = 0;
  for (double v : x) {
    long double value = 0;
    for (std::size_t j = exact.precise.size(); j-- > 0;) value = value * v + exact.precise[j];
    curve = std::max(curve, std::abs(value));
    reach_of_x = std::max(reach_of_x, std::abs(static_cast<long double>(v)));
  }
  const double actual = fit.coefficients(static_cast<Eigen::Index>(k));
  const long double error = std::abs(actual - exact.precise[k]);
  const long double negligible = std::ldexp(curve, -53) / std::pow(reach_of_x, static_cast<long double>(k));
  if (UlpsApart(actual, exact.coefficients[k]) <= 1) return {};
  if (std::abs(exact.precise[k]) < negligible && error <= negligible) return {};
  if (error <= std::ldexp(PowerReach(fit, y)[k], -100)) return {};
  std::ostringstream why;
  why.precision(17);
  why << "x^" << k << ": " << actual << " against " << static_cast<double>(exact.precise[k]) << ", "
      << UlpsApart(actual, exact.coefficients[k]) << " units apart";
  return why.str();
}

#endif  // TESTS_EXACT_ZERO_H_
