#include "wlsfit/polynomial_fit.h"


// Boost's software floating point must not convert through __float128,
// which needs libquadmath on x86-64 and exists on some platforms only: its
// support is switched off after Boost's configuration detects it.
#include <boost/config.hpp>
#undef BOOST_HAS_FLOAT128
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "chebyshev_basis.h"
#include "sentence.h"

namespace wls {

using Index = Eigen::Index;
using internal::Sentence;

template <typename Scalar>
Scalar BasicPolynomialFit<Scalar>::Value(Scalar x) const {
  if (!fitted || chebyshev.size() == 0) return std::numeric_limits<Scalar>::quiet_NaN();
  const double t = (double{x} - center) / half_width;
  return static_cast<Scalar>(internal::ChebyshevBasis::Evaluate(chebyshev.data(), static_cast<std::size_t>(chebyshev.size()), t));
}

namespace {

// |u - Q Q^T u| with u = L^-1 T at the scaled t, as length * 2^exponent.
struct ScaledLength {
  double length = 0;
  int exponent = 0;
};

// Far from the data T_k(t) grows as t^k, and u's squares leave the range of
// a double long before the standard error does (the line through four
// points at x = 1e155). With rescale, every entry is multiplied by 2^-kStep
// whenever one passes 2^kStep, which is exact, so that the length comes out
// as the plain form's would in an unbounded exponent range; without it, the
// plain form, whose bits every finite result keeps. By hand, in a fixed
// order: Eigen's reductions sum in an order that depends on the width of the
// vector instructions.
ScaledLength UnitErrorLength(const Eigen::MatrixXd& factor, const Eigen::MatrixXd& fixed, double t, bool rescale) {
  constexpr int kStep = 500;
  const double limit = std::ldexp(1.0, kStep);
  const Index terms = factor.rows();
  ScaledLength result;
  Eigen::VectorXd basis(terms);
  const auto shrink_if_large = [&](Index last) {
    if (!rescale || !(std::abs(basis(last)) > limit)) return;
    for (Index k = 0; k < terms; ++k) basis(k) = std::ldexp(basis(k), -kStep);
    result.exponent += kStep;
  };
  basis.setZero();
  basis(0) = 1;
  if (terms > 1) {
    basis(1) = internal::ChebyshevBasis::First(t);
    shrink_if_large(1);
  }
  for (Index k = 2; k < terms; ++k) {
    basis(k) = internal::ChebyshevBasis::Next(t, basis(k - 1), basis(k - 2));
    shrink_if_large(k);
  }
  for (Index i = 0; i < terms; ++i) {  // u = L^-1 T
    for (Index k = 0; k < i; ++k) basis(i) -= factor(i, k) * basis(k);
    basis(i) /= factor(i, i);
    shrink_if_large(i);
  }
  for (Index j = 0; j < fixed.cols(); ++j) {  // u - Q Q^T u, a column at a time
    double along = 0;
    for (Index i = 0; i < terms; ++i) along += fixed(i, j) * basis(i);
    for (Index i = 0; i < terms; ++i) basis(i) -= fixed(i, j) * along;
  }
  double squares = 0;
  for (Index i = 0; i < terms; ++i) squares += basis(i) * basis(i);
  result.length = std::sqrt(squares);
  return result;
}

// scale times |u - Q Q^T u|: the plain form where it is finite, the rescaled
// one where its squares overflowed, so that the product is finite wherever
// it fits in a double, though the length alone may not.
double ScaledUnitError(const Eigen::MatrixXd& factor, const Eigen::MatrixXd& fixed, double t, double scale) {
  ScaledLength length = UnitErrorLength(factor, fixed, t, false);
  if (std::isinf(length.length) && std::isfinite(t)) length = UnitErrorLength(factor, fixed, t, true);
  return std::ldexp(scale * length.length, length.exponent);
}

}  // namespace

template <typename Scalar>
double BasicPolynomialFit<Scalar>::ValueStandardDeviation(double x) const {
  if (!fitted || chebyshev.size() == 0) return std::numeric_limits<double>::quiet_NaN();
  if (residual_standard_deviation == 0) return 0;
  return KnownScaleStandardError(x, double{residual_standard_deviation});
}

template <typename Scalar>
double BasicPolynomialFit<Scalar>::UnitStandardError(double x) const {
  return KnownScaleStandardError(x, 1.0);
}

template <typename Scalar>
double BasicPolynomialFit<Scalar>::KnownScaleStandardError(double x, double sigma) const {
  if (!fitted || chebyshev.size() == 0) return std::numeric_limits<double>::quiet_NaN();
  return ScaledUnitError(chebyshev_factor, chebyshev_fixed, (x - center) / half_width, sigma);
}

namespace {

// Two-sided: P(|T| <= t) = level for Student's T on the degrees of freedom.
// Boost.Math's quantile of doubles rests on the platform's libm, whose last
// bits may differ between CPUs (as hypot's do on AArch64 and x86-64); in its
// software floating point, made of integer operations alone, it is the same
// everywhere, and rounds to the nearest double. 128 bits, beyond the 113 of
// the widest long double: narrower types take Boost's paths with long double
// constants, which differ from one platform's long double to another's.
using Wide = boost::multiprecision::number<
    boost::multiprecision::cpp_bin_float<128, boost::multiprecision::digit_base_2>, boost::multiprecision::et_off>;

double StudentQuantile(std::size_t degrees_of_freedom, double level) {
  const boost::math::students_t_distribution<Wide> student{Wide(degrees_of_freedom)};
  return static_cast<double>(boost::math::quantile(boost::math::complement(student, (Wide(1) - Wide(level)) / 2)));
}

// The same for the normal distribution, the limit of infinite degrees of
// freedom, for a known sigma; in the same software floating point for the
// same reason.
double NormalQuantile(double level) {
  const boost::math::normal_distribution<Wide> normal;
  return static_cast<double>(boost::math::quantile(boost::math::complement(normal, (Wide(1) - Wide(level)) / 2)));
}

// sqrt(a^2 + b^2) without overflow, in plain IEEE operations: libm's hypot
// differs in its last bit between platforms.
double Hypotenuse(double a, double b) {
  const double larger = std::max(std::abs(a), std::abs(b));
  if (larger == 0 || !std::isfinite(larger)) return larger;
  const double u = a / larger, v = b / larger;
  return larger * std::sqrt(u * u + v * v);
}

// Why the fit has no interval of this kind at this level, or nothing.
template <typename Scalar>
std::string NoIntervalReason(const BasicPolynomialFit<Scalar>& fit, double level) {
  if (!fit.fitted) return "there is no fit to predict from.";
  if (!(level > 0 && level < 1)) return Sentence("the level of an interval must lie between 0 and 1, not ", level, ".");
  if (fit.degrees_of_freedom == 0) {
    return "no degree of freedom is left for an interval: there are as many points as coefficients.";
  }
  if (fit.residual_standard_deviation == 0) {
    return "the fit passes through every point (its residual standard deviation is 0), so it has no interval.";
  }
  return {};
}

// With a known sigma the degrees of freedom and the residuals play no part.
template <typename Scalar>
std::string NoKnownScaleIntervalReason(const BasicPolynomialFit<Scalar>& fit, double level, double scale) {
  if (!fit.fitted) return "there is no fit to predict from.";
  if (!(level > 0 && level < 1)) return Sentence("the level of an interval must lie between 0 and 1, not ", level, ".");
  if (!(scale > 0 && std::isfinite(scale))) {
    return Sentence("a known standard deviation must be positive and finite, not ", scale, ".");
  }
  return {};
}

// Both kinds of PredictEach; scale, if given, the known sigma.
template <typename Scalar>
std::vector<Prediction> PredictAt(const BasicPolynomialFit<Scalar>& fit, const double* x, std::size_t n,
                                  IntervalKind kind, double level, const double* weight, std::optional<double> scale) {
  const std::string no_interval = scale ? NoKnownScaleIntervalReason(fit, level, *scale) : NoIntervalReason(fit, level);
  const double t = !no_interval.empty() ? 0.0
                   : scale              ? NormalQuantile(level)
                                        : StudentQuantile(fit.degrees_of_freedom, level);
  const double s = scale ? *scale : double{fit.residual_standard_deviation};
  std::vector<Prediction> predictions(n);
  for (std::size_t i = 0; i < n; ++i) {
    Prediction& prediction = predictions[i];
    const double w = weight != nullptr ? weight[i] : 1.0;
    prediction.x = x[i];
    prediction.value = double{fit.Value(static_cast<Scalar>(x[i]))};
    prediction.standard_error = !scale                ? fit.ValueStandardDeviation(x[i])
                                : no_interval.empty() ? fit.KnownScaleStandardError(x[i], s)
                                                      : std::numeric_limits<double>::quiet_NaN();
    prediction.lower = prediction.upper = std::numeric_limits<double>::quiet_NaN();
    if (!no_interval.empty()) {
      prediction.error = no_interval;
    } else if (kind == IntervalKind::kPrediction && !(w > 0 && std::isfinite(w))) {
      prediction.error = Sentence("the weight of a new observation must be positive and finite, not ", w, ".");
    } else {
      const double se = prediction.standard_error;
      const double half = kind == IntervalKind::kConfidence ? t * se : t * Hypotenuse(se, s / std::sqrt(w));
      prediction.lower = prediction.value - half;
      prediction.upper = prediction.value + half;
    }
  }
  return predictions;
}

}  // namespace

template <typename Scalar>
std::vector<Prediction> PredictEach(const BasicPolynomialFit<Scalar>& fit, const double* x, std::size_t n,
                                    IntervalKind kind, double level, const double* weight) {
  return PredictAt(fit, x, n, kind, level, weight, std::nullopt);
}

template <typename Scalar>
Prediction Predict(const BasicPolynomialFit<Scalar>& fit, double x, IntervalKind kind, double level, double weight) {
  return PredictEach(fit, &x, 1, kind, level, &weight).front();
}

template <typename Scalar>
std::vector<Prediction> PredictEach(const BasicPolynomialFit<Scalar>& fit, const double* x, std::size_t n,
                                    IntervalKind kind, double level, const double* weight, double sigma) {
  return PredictAt(fit, x, n, kind, level, weight, sigma);
}

template <typename Scalar>
Prediction Predict(const BasicPolynomialFit<Scalar>& fit, double x, IntervalKind kind, double level, double weight,
                   double sigma) {
  return PredictEach(fit, &x, 1, kind, level, &weight, sigma).front();
}

template std::vector<Prediction> PredictEach(const PolynomialFit&, const double*, std::size_t, IntervalKind, double,
                                             const double*);
template std::vector<Prediction> PredictEach(const PolynomialFitDouble&, const double*, std::size_t, IntervalKind,
                                             double, const double*);
template Prediction Predict(const PolynomialFit&, double, IntervalKind, double, double);
template Prediction Predict(const PolynomialFitDouble&, double, IntervalKind, double, double);
template std::vector<Prediction> PredictEach(const PolynomialFit&, const double*, std::size_t, IntervalKind, double,
                                             const double*, double);
template std::vector<Prediction> PredictEach(const PolynomialFitDouble&, const double*, std::size_t, IntervalKind,
                                             double, const double*, double);
template Prediction Predict(const PolynomialFit&, double, IntervalKind, double, double, double);
template Prediction Predict(const PolynomialFitDouble&, double, IntervalKind, double, double, double);

template struct BasicPolynomialFit<float>;
template struct BasicPolynomialFit<double>;

}  // namespace wls
