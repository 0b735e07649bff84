#include "wlsfit/fit_summary.h"

// As in prediction.cpp: Boost's software floating point must not
// convert through __float128, which needs libquadmath.
#include <boost/config.hpp>
#undef BOOST_HAS_FLOAT128
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "wlsfit/fit_passes.h"
#include "wlsfit/log_weights.h"
#include "threads.h"


namespace wls {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// 128 bits of software floating point, as Predict's Student quantile: the
// platform's libm and long double take no part, so the tails are the same
// bits everywhere.
using Wide = boost::multiprecision::number<
    boost::multiprecision::cpp_bin_float<128, boost::multiprecision::digit_base_2>, boost::multiprecision::et_off>;

// P(|T| > |t|) for Student's T on dof degrees of freedom.
double TwoSidedStudentTail(double t, std::size_t dof) {
  if (std::isnan(t) || dof == 0) return kNaN;
  if (std::isinf(t)) return 0;
  const boost::math::students_t_distribution<Wide> student{Wide(dof)};
  return static_cast<double>(2 * boost::math::cdf(boost::math::complement(student, Wide(std::abs(t)))));
}

// P(F > f) for Fisher's F on (numerator, denominator) degrees of freedom.
double FisherUpperTail(double f, std::size_t numerator, std::size_t denominator) {
  if (std::isnan(f) || numerator == 0 || denominator == 0) return kNaN;
  if (std::isinf(f)) return 0;
  const boost::math::fisher_f_distribution<Wide> fisher{Wide(numerator), Wide(denominator)};
  return static_cast<double>(boost::math::cdf(boost::math::complement(fisher, Wide(f))));
}

// Neumaier's compensated sum, in the order the terms come.
struct CompensatedSum {
  double sum = 0, compensation = 0;
  void Add(double term) {
    const double next = sum + term;
    compensation += std::abs(sum) >= std::abs(term) ? (sum - next) + term : (term - next) + sum;
    sum = next;
  }
  double Total() const { return sum + compensation; }
};

double WeightOf(const double* weight, std::size_t i) { return weight != nullptr ? weight[i] : 1.0; }

std::vector<bool> HeldPowers(const std::vector<FixedTerm>& fixed, std::size_t terms) {
  std::vector<bool> held(terms, false);
  for (const FixedTerm& term : fixed) {
    if (term.power < terms) held[term.power] = true;
  }
  return held;
}

// |u - Q Q^T u|^2 with u = L^-1 T(t) at x: the fitted value's variance over
// the residual variance, without that variance, so that it stays defined
// where the variance is not (no degree of freedom left). The sums in the
// fixed order of ValueStandardDeviation's.
double UnscaledValueVariance(const PolynomialFitDouble& fit, double x) {
  const Eigen::Index terms = fit.chebyshev.size();
  const double t = (x - fit.center) / fit.half_width;
  std::vector<double> u(static_cast<std::size_t>(terms));
  u[0] = 1;
  if (terms > 1) u[1] = t;
  for (Eigen::Index k = 2; k < terms; ++k) u[k] = 2 * t * u[k - 1] - u[k - 2];
  for (Eigen::Index i = 0; i < terms; ++i) {
    for (Eigen::Index k = 0; k < i; ++k) u[i] -= fit.chebyshev_factor(i, k) * u[k];
    u[i] /= fit.chebyshev_factor(i, i);
  }
  for (Eigen::Index j = 0; j < fit.chebyshev_fixed.cols(); ++j) {
    double along = 0;
    for (Eigen::Index i = 0; i < terms; ++i) along += fit.chebyshev_fixed(i, j) * u[i];
    for (Eigen::Index i = 0; i < terms; ++i) u[i] -= fit.chebyshev_fixed(i, j) * along;
  }
  double squares = 0;
  for (Eigen::Index i = 0; i < terms; ++i) squares += u[i] * u[i];
  return squares;
}

// w |u - Q Q^T u|^2, at most 1. With weights so small that L is near 1e-155
// (subnormal weights), |u|^2 overflows though w |u|^2 does not: there
// sqrt(w) |u|, which KnownScaleStandardError keeps in range, is squared
// instead; elsewhere the plain form's bits.
double Leverage(const PolynomialFitDouble& fit, double x, double w) {
  const double variance = UnscaledValueVariance(fit, x);
  if (!std::isinf(variance)) return w * variance;
  const double root = fit.KnownScaleStandardError(x, std::sqrt(w));
  return root * root;
}

}  // namespace

double SumOfLogWeights(const double* weight, std::size_t n, unsigned threads) {
  if (weight == nullptr) return 0;
  return Total(internal::PassOverChunks<LogWeightSum>(n, internal::ChunkThreads(FitOptions{threads}, n),
                                                 [&](std::size_t first, std::size_t count) {
                                                   return LogWeightChunk(weight + first, count);
                                                 }));
}

Likelihood LikelihoodOf(const PolynomialFitDouble& fit, std::size_t free_terms, double sum_of_log_weights) {
  Likelihood likelihood;
  likelihood.parameters = free_terms + 1;
  const double points = static_cast<double>(fit.points_used);
  const double log_squares =
      fit.degrees_of_freedom == 0
          ? -kInfinity
          : 2 * std::log(fit.residual_standard_deviation) + std::log(static_cast<double>(fit.degrees_of_freedom));
  const double kLogTwoPi = 1.8378770664093454836;
  likelihood.log_likelihood = 0.5 * (sum_of_log_weights - points * (kLogTwoPi + 1 - std::log(points) + log_squares));
  const double parameters = static_cast<double>(likelihood.parameters);
  likelihood.aic = 2 * parameters - 2 * likelihood.log_likelihood;
  likelihood.bic = std::log(points) * parameters - 2 * likelihood.log_likelihood;
  return likelihood;
}

FitStatistics SummarizeFit(const PolynomialFitDouble& fit, double sum_of_log_weights,
                           const std::vector<FixedTerm>& fixed) {
  FitStatistics statistics;
  if (!fit.fitted) {
    statistics.error = fit.error.empty() ? "there is no fit to summarise." : fit.error;
    return statistics;
  }
  const std::size_t terms = static_cast<std::size_t>(fit.coefficients.size());
  const std::vector<bool> held = HeldPowers(fixed, terms);
  const std::size_t free_terms = terms - static_cast<std::size_t>(std::count(held.begin(), held.end(), true));
  const std::size_t dof = fit.degrees_of_freedom;
  statistics.t_values.resize(fit.coefficients.size());
  statistics.p_values.resize(fit.coefficients.size());
  for (std::size_t k = 0; k < terms; ++k) {
    const auto i = static_cast<Eigen::Index>(k);
    const double t = held[k] || dof == 0 ? kNaN : fit.coefficients(i) / fit.standard_deviations(i);
    statistics.t_values(i) = t;
    statistics.p_values(i) = TwoSidedStudentTail(t, dof);
  }
  const bool constant = !held[0];
  const double intercept_terms = constant ? 1 : 0;
  const double points = static_cast<double>(fit.points_used);
  statistics.adjusted_r_squared =
      dof == 0 ? kNaN : 1 - (1 - fit.r_squared) * ((points - intercept_terms) / static_cast<double>(dof));
  statistics.f_denominator_df = dof;
  statistics.f_numerator_df = free_terms - (constant ? 1 : 0);
  if (statistics.f_numerator_df == 0 || dof == 0) {
    statistics.f_statistic = kNaN;
    statistics.f_p_value = kNaN;
  } else {
    // MSS / (MSS + RSS) is R^2 in R's summary.lm as in the fit, both with
    // the held terms in the fitted values, so MSS / RSS = R^2 / (1 - R^2),
    // R^2 and 1 - R^2 from the fit's double-double sums.
    const double r = fit.r_squared;
    statistics.f_statistic = r / (1 - r) * (static_cast<double>(dof) / static_cast<double>(statistics.f_numerator_df));
    statistics.f_p_value = FisherUpperTail(statistics.f_statistic, statistics.f_numerator_df, dof);
  }
  statistics.likelihood = LikelihoodOf(fit, free_terms, sum_of_log_weights);
  return statistics;
}

FitDiagnostics DiagnoseFit(const PolynomialFitDouble& fit, const double* x, const double* y, const double* weight,
                           std::size_t n) {
  FitDiagnostics diagnostics;
  if (!fit.fitted) return diagnostics;
  diagnostics.fitted_values.resize(n);
  diagnostics.residuals.resize(n);
  diagnostics.leverage.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = WeightOf(weight, i);
    diagnostics.fitted_values[i] = fit.Value(x[i]);
    diagnostics.residuals[i] = y[i] - diagnostics.fitted_values[i];
    diagnostics.leverage[i] = w > 0 ? Leverage(fit, x[i], w) : 0.0;
  }
  return diagnostics;
}

namespace {

// psi'(u) of rlm's psi.huber and psi.bisquare (deriv = 1).
double PsiDerivative(RobustLoss loss, double u) {
  if (loss == RobustLoss::kHuber) return std::abs(u) <= kHuberK ? 1.0 : 0.0;
  const double t = (u / kBisquareC) * (u / kBisquareC);
  return t < 1 ? (1 - t) * (1 - 5 * t) : 0.0;
}

}  // namespace

Eigen::VectorXd RobustStandardDeviations(const RobustFitDouble& robust, const double* x, const double* y,
                                         const double* weight, std::size_t n, const std::vector<FixedTerm>& fixed) {
  if (!robust.fit.fitted) return {};
  const PolynomialFitDouble& fit = robust.fit;
  const Eigen::Index terms = fit.coefficients.size();
  const std::vector<bool> held = HeldPowers(fixed, static_cast<std::size_t>(terms));
  const double free_terms = static_cast<double>(terms - std::count(held.begin(), held.end(), true));
  // (X^T W X)^-1 of the prior weights: the least-squares fit's covariance
  // over its residual variance.
  const PolynomialFitDouble prior =
      FitPolynomial(x, y, weight, n, static_cast<unsigned char>(terms - 1), fixed);
  if (!prior.fitted) return Eigen::VectorXd::Constant(terms, kNaN);
  const double s = robust.scale;
  CompensatedSum squares, derivatives;
  std::vector<double> slopes;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = WeightOf(weight, i);
    if (!(w > 0)) continue;
    const double r = std::sqrt(w) * (y[i] - fit.Value(x[i]));
    const double u = r / s;
    const double psi = r * RobustWeight(robust.loss, u);
    squares.Add(psi * psi);
    slopes.push_back(PsiDerivative(robust.loss, u));
    derivatives.Add(slopes.back());
  }
  const double points = static_cast<double>(slopes.size());
  const double mean = derivatives.Total() / points;
  CompensatedSum spread;
  for (double slope : slopes) spread.Add((slope - mean) * (slope - mean));
  const double variance = spread.Total() / (points - 1);
  const double kappa = 1 + free_terms * variance / (points * mean * mean);
  const double rdf = points - free_terms;
  const double stddev = rdf > 0 ? std::sqrt(squares.Total() / rdf) * (kappa / mean) : kNaN;
  Eigen::VectorXd deviations(terms);
  for (Eigen::Index k = 0; k < terms; ++k) {
    deviations(k) = held[static_cast<std::size_t>(k)]
                        ? 0.0
                        : prior.standard_deviations(k) / prior.residual_standard_deviation * stddev;
  }
  return deviations;
}

}  // namespace wls
