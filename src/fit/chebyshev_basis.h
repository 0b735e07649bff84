// The basis the fits run in, the Chebyshev polynomials T_k of
// t = (x - center) / half: the scaled variable t, the basis' values at t,
// its Gram matrix from moments, the conversion of a combination of it to
// powers of x, and its evaluation. Another basis would be another struct
// with ChebyshevBasis's functions. Internal to the fit.

#ifndef FIT_CHEBYSHEV_BASIS_H_
#define FIT_CHEBYSHEV_BASIS_H_

#include <cmath>
#include <cstddef>
#include <vector>

#include "double_double.h"

namespace wls::internal {

struct Scaling {
  double center;
  double half;
  double inverse_half;          // for the double pass
  DoubleDouble inverse_half_dd;  // for the refinement passes
  // t = ((x - center) difference_scale) inverse_half_scaled, a power of two
  // moved from one factor to the other so that neither's Dekker split can
  // overflow, however narrow the span of x.
  double difference_scale;
  DoubleDouble inverse_half_scaled;
};

// From the range of x of a survey or a plan.
template <typename Range>
Scaling ScalingOf(const Range& survey) {
  const double low = survey.min_x, high = survey.max_x;
  Scaling scaling;
  scaling.center = low + (high - low) / 2;
  scaling.half = high > low ? (high - low) / 2 : 1;
  scaling.inverse_half = 1 / scaling.half;
  int exponent = 0;
  const double mantissa = std::frexp(scaling.half, &exponent);
  scaling.difference_scale = std::ldexp(1.0, -exponent);
  scaling.inverse_half_scaled = Divide(Exact(1), Exact(mantissa));
  // The same quotient moved by the power of two; infinite where 1 / half is.
  scaling.inverse_half_dd = {std::ldexp(scaling.inverse_half_scaled.hi, -exponent),
                             std::ldexp(scaling.inverse_half_scaled.lo, -exponent)};
  return scaling;
}

// A combination of the basis in powers of x: conversion[i * terms + k] is
// the coefficient of x^i in basis function k, which has degree k.
inline std::vector<DoubleDouble> ToPowers(const std::vector<DoubleDouble>& conversion, const std::vector<DoubleDouble>& a) {
  const std::size_t terms = a.size();
  std::vector<DoubleDouble> powers(terms);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t k = i; k < terms; ++k) powers[i] = powers[i] + conversion[i * terms + k] * a[k];
  }
  return powers;
}

// The Chebyshev polynomials, T_0 = 1, T_1 = t, T_k = 2 t T_(k-1) - T_(k-2).
// The fitters take the basis as a parameter; each function here is one
// fixed sequence of operations, part of the results' bits. The moment pass
// of the double fit (moment_kernel.h) sums the same recurrence in exact
// lanes of its own.
struct ChebyshevBasis {
  // The moments m_k = sum w T_k the Gram matrix of `terms` functions is
  // made from: T_i T_j = (T_(i+j) + T_|i-j|) / 2, so k <= 2 order.
  static constexpr std::size_t Moments(std::size_t terms) { return 2 * terms - 1; }

  // T_0 ... T_(n-1) at t, n = value.size() >= 1, in double-double.
  static void ValuesAt(DoubleDouble t, std::vector<DoubleDouble>& value) {
    value[0] = Exact(1);
    if (value.size() > 1) value[1] = t;
    for (std::size_t k = 2; k < value.size(); ++k) value[k] = (t * value[k - 1]) * 2.0 - value[k - 2];
  }

  // T_0 ... T_(count-1) at t in lanes V (a double or a pair of them), one
  // the lanes' 1.
  template <typename V>
  static void LaneValuesAt(V t, V one, V* value, std::size_t count) {
    const V twice = t + t;
    value[0] = one;
    if (count > 1) value[1] = t;
    for (std::size_t k = 2; k < count; ++k) value[k] = twice * value[k - 1] - value[k - 2];
  }

  // T_1 at t, and T_k from T_(k-1) and T_(k-2), in double: for callers that
  // act between the steps.
  static double First(double t) { return t; }
  static double Next(double t, double previous, double before) { return 2 * t * previous - before; }

  // sum_k c_k T_k(t) by Clenshaw's recurrence; n >= 1.
  static double Evaluate(const double* c, std::size_t n, double t) {
    double next = 0, after = 0;
    for (std::size_t k = n - 1; k >= 1; --k) {
      const double current = c[k] + 2 * t * next - after;
      after = next;
      next = current;
    }
    return c[0] + t * next - after;
  }

  // The same sum and its first two derivatives in t, by Clenshaw's
  // recurrence and its derivatives, each step in a fixed order; n >= 1.
  static void EvaluateWithDerivatives(const double* c, std::size_t n, double t, double& value, double& slope,
                                      double& curvature) {
    double next = 0, after = 0, next_slope = 0, after_slope = 0, next_curve = 0, after_curve = 0;
    for (std::size_t k = n - 1; k >= 1; --k) {
      const double current = c[k] + 2 * t * next - after;
      const double current_slope = 2 * next + 2 * t * next_slope - after_slope;
      const double current_curve = 4 * next_slope + 2 * t * next_curve - after_curve;
      after = next;
      next = current;
      after_slope = next_slope;
      next_slope = current_slope;
      after_curve = next_curve;
      next_curve = current_curve;
    }
    value = c[0] + t * next - after;
    slope = next + t * next_slope - after_slope;
    curvature = 2 * next_slope + t * next_curve - after_curve;
  }

  // G_ij = sum w T_i T_j = (m_(i+j) + m_|i-j|) / 2, row-major, from the
  // Moments(terms) moments m, in double.
  static void Gram(const std::vector<double>& m, std::size_t terms, std::vector<double>& gram) {
    for (std::size_t i = 0; i < terms; ++i) {
      for (std::size_t j = 0; j < terms; ++j) gram[i * terms + j] = (m[i + j] + m[i > j ? i - j : j - i]) / 2;
    }
  }

  // The same in double-double.
  static std::vector<DoubleDouble> Gram(const std::vector<DoubleDouble>& m, std::size_t terms) {
    std::vector<DoubleDouble> gram(terms * terms);
    for (std::size_t i = 0; i < terms; ++i) {
      for (std::size_t j = 0; j < terms; ++j) {
        const DoubleDouble sum = m[i + j] + m[i > j ? i - j : j - i];
        gram[i * terms + j] = {sum.hi / 2, sum.lo / 2};
      }
    }
    return gram;
  }

  // conversion[i * terms + k]: the coefficient of x^i in T_k((x - center) / half).
  static std::vector<DoubleDouble> PowerConversion(const Scaling& scaling, std::size_t terms) {
    const DoubleDouble slope = scaling.inverse_half_dd;
    const DoubleDouble offset = -(scaling.inverse_half_dd * scaling.center);
    std::vector<DoubleDouble> conversion(terms * terms);
    const auto at = [&](std::size_t power, std::size_t k) -> DoubleDouble& { return conversion[power * terms + k]; };
    at(0, 0) = Exact(1);
    if (terms > 1) {
      at(0, 1) = offset;
      at(1, 1) = slope;
    }
    for (std::size_t k = 2; k < terms; ++k) {
      // T_k = 2 (slope x + offset) T_(k-1) - T_(k-2)
      for (std::size_t power = 0; power <= k; ++power) {
        DoubleDouble value = power < k ? at(power, k - 1) * offset : DoubleDouble{};
        if (power > 0) value = value + at(power - 1, k - 1) * slope;
        at(power, k) = value * 2.0 - at(power, k - 2);
      }
    }
    return conversion;
  }
};

}  // namespace wls::internal

#endif  // FIT_CHEBYSHEV_BASIS_H_
