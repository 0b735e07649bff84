// From the solution in the basis to the fit's record: the powers of x and
// their covariance, rounded once, in float or double. Internal to the fit.

#ifndef FIT_FIT_RESULTS_H_
#define FIT_FIT_RESULTS_H_

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "chebyshev_basis.h"
#include "double_double.h"
#include "wlsfit/fit_result.h"

namespace wls::internal {

using Index = Eigen::Index;

template <typename Scalar>
BasicPolynomialFit<Scalar> Refusal(std::string why) {
  BasicPolynomialFit<Scalar> fit;
  fit.error = std::move(why);
  return fit;
}

// The float nearest the double-double value; infinite when there is none.
inline float NearestFloat(DoubleDouble value) {
  float nearest = static_cast<float>(value.hi);
  if (!std::isfinite(nearest)) return nearest;
  const double rest = (value.hi - nearest) + value.lo;
  const float up = std::nextafter(nearest, std::numeric_limits<float>::infinity());
  const float down = std::nextafter(nearest, -std::numeric_limits<float>::infinity());
  if (rest > 0 && rest > (double{up} - nearest) / 2) nearest = up;
  if (rest < 0 && -rest > (nearest - double{down}) / 2) nearest = down;
  return nearest;
}

inline bool FitsInFloat(double value) {
  return std::isfinite(value) && std::abs(value) <= std::numeric_limits<float>::max();
}

// The covariance of the powers of x: M G^-1 M^T, in double-double, from G^-1
// in double or double-double.
template <typename T>
std::vector<DoubleDouble> PowerCovariance(const std::vector<DoubleDouble>& conversion, const std::vector<T>& inverse,
                                          std::size_t terms) {
  std::vector<DoubleDouble> left(terms * terms);  // M G^-1
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      DoubleDouble sum;
      for (std::size_t k = i; k < terms; ++k) sum = sum + conversion[i * terms + k] * inverse[k * terms + j];
      left[i * terms + j] = sum;
    }
  }
  std::vector<DoubleDouble> covariance(terms * terms);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      DoubleDouble sum;
      for (std::size_t k = j; k < terms; ++k) sum = sum + left[i * terms + k] * conversion[j * terms + k];
      covariance[i * terms + j] = covariance[j * terms + i] = sum;
    }
  }
  return covariance;
}

// The power of two 2^e_k of each row k of the conversion to powers of x, e_k
// such that the row over 2^e_k stays below 1: the row of x^k grows as
// half^-k, and with x near 1e-200 its square alone passes a double's range
// where the covariance of the coefficients would not. Empty rows give 0.
inline std::vector<int> RowExponents(const std::vector<DoubleDouble>& conversion, std::size_t terms) {
  std::vector<int> exponents(terms, 0);
  for (std::size_t i = 0; i < terms; ++i) {
    double largest = 0;
    for (std::size_t k = 0; k < terms; ++k) largest = std::max(largest, std::abs(conversion[i * terms + k].hi));
    if (largest > 0 && std::isfinite(largest)) std::frexp(largest, &exponents[i]);
  }
  return exponents;
}

// The conversion with each row divided by its power of two, exactly.
inline std::vector<DoubleDouble> ScaledRows(std::vector<DoubleDouble> conversion, const std::vector<int>& exponents) {
  const std::size_t terms = exponents.size();
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t k = 0; k < terms; ++k) {
      DoubleDouble& entry = conversion[i * terms + k];
      entry = {std::ldexp(entry.hi, -exponents[i]), std::ldexp(entry.lo, -exponents[i])};
    }
  }
  return conversion;
}

// A variance or standard deviation below 0 by rounding is 0; NaN, that of a
// fit without a degree of freedom, stays NaN (std::max would make it 0).
inline double NotBelowZero(double value) { return value < 0 ? 0.0 : value; }

// Rounded to float, with what is beyond a float's range as an infinity of
// its sign rather than a conversion the language leaves undefined.
inline float ToFloatOrInfinite(double value) {
  if (std::abs(value) > std::numeric_limits<float>::max()) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

template <typename Scalar>
void FillChebyshevForm(const Scaling& scaling, const std::vector<double>& chebyshev,
                       const std::vector<double>& covariance, const std::vector<double>& factor,
                       BasicPolynomialFit<Scalar>& fit) {
  using RowMajor = Eigen::Matrix<double, -1, -1, Eigen::RowMajor>;
  const Index terms = static_cast<Index>(chebyshev.size());
  fit.center = scaling.center;
  fit.half_width = scaling.half;
  fit.chebyshev = Eigen::Map<const Eigen::VectorXd>(chebyshev.data(), terms);
  fit.chebyshev_covariance = Eigen::Map<const RowMajor>(covariance.data(), terms, terms);
  fit.chebyshev_factor = Eigen::Map<const RowMajor>(factor.data(), terms, terms).triangularView<Eigen::Lower>();
}

inline std::vector<double> Rounded(const std::vector<DoubleDouble>& values, int exponent = 0) {
  std::vector<double> rounded(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) rounded[i] = std::ldexp(Sum(values[i]), exponent);
  return rounded;
}

// (A^T W A)^-1 from M G^-1 M^T in rows scaled by 2^-rows[i], G that of the
// weights times 2^-w_exponent; held rows and columns 0, and what is beyond
// the fit's precision an infinity of its sign, as in the covariance.
template <typename Scalar>
void FillUnscaledCovariance(const std::vector<DoubleDouble>& power_inverse, const std::vector<int>& rows,
                            const std::vector<bool>& held, int w_exponent, BasicPolynomialFit<Scalar>& fit) {
  const std::size_t terms = rows.size();
  fit.unscaled_covariance.resize(static_cast<Index>(terms), static_cast<Index>(terms));
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      const double value =
          held[i] || held[j] ? 0.0 : std::ldexp(Sum(power_inverse[i * terms + j]), rows[i] + rows[j] - w_exponent);
      if constexpr (std::is_same<Scalar, float>::value) {
        fit.unscaled_covariance(static_cast<Index>(i), static_cast<Index>(j)) = ToFloatOrInfinite(value);
      } else {
        fit.unscaled_covariance(static_cast<Index>(i), static_cast<Index>(j)) = value;
      }
    }
  }
}

}  // namespace wls::internal

#endif  // FIT_FIT_RESULTS_H_
