#include "wlsfit/errors_in_x.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chebyshev_basis.h"
#include "wlsfit/polynomial_fit.h"

namespace wls {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The step is small enough once it moves the fitted values at the points by
// no more than this share of the root of S in the metric of the reduced
// problem: a few units in the last place of the sums it is made of.
const double kSettled = std::ldexp(1.0, -44);
// 64 units of the rounding of t times the slope, in the metric of the steps.
const double kFloor = 64 * std::ldexp(1.0, -52);
// A step below the rounding of the fitted values themselves.
const double kRounding = std::ldexp(1.0, -50);
// Each correction's own Newton steps stop at a move within the rounding of
// x + d, or after this many.
constexpr int kMostCorrectionRounds = 30;
const double kCorrectionSettled = std::ldexp(1.0, -52);
// A rise of S within its own rounding is no rise.
const double kRise = std::ldexp(1.0, -40);
// How many times a step that raises S is halved before the iteration gives
// up on lowering it.
constexpr int kMostHalvings = 40;

struct ValueSlope {
  double value = 0;
  double slope = 0;
  double curvature = 0;
};

ValueSlope AtPoint(const PolynomialFitDouble& fit, double x) {
  ValueSlope at;
  internal::ChebyshevBasis::EvaluateWithDerivatives(fit.chebyshev.data(),
                                                    static_cast<std::size_t>(fit.chebyshev.size()),
                                                    (x - fit.center) / fit.half_width, at.value, at.slope,
                                                    at.curvature);
  at.slope /= fit.half_width;
  at.curvature /= fit.half_width * fit.half_width;
  return at;
}

double YWeight(const double* y_weight, std::size_t i) { return y_weight ? y_weight[i] : 1.0; }

// The points' data and the iteration's working columns: t = x + d, the
// step's targets and weights, d and the step in d.
struct Working {
  const double* x;
  const double* y;
  const double* x_weight;
  const double* y_weight;
  std::size_t n;
  std::vector<double> t, target, weight, correction, change, slope, value, trial;
};

// S at the fit's polynomial with the corrections given.
double SumOfSquares(const Working& w, const PolynomialFitDouble& fit, const std::vector<double>& correction) {
  double sum = 0;
  for (std::size_t i = 0; i < w.n; ++i) {
    const double wy = YWeight(w.y_weight, i);
    if (!(wy > 0)) continue;
    const double d = correction[i];
    const double r = w.y[i] - fit.Value(w.x[i] + d);
    sum += wy * r * r;
    if (!std::isinf(w.x_weight[i])) sum += w.x_weight[i] * d * d;
  }
  return sum;
}

// For the fit's polynomial, each point's best correction, found from its
// Gauss-Newton prediction by Newton's steps on its own term of S (with the
// Gauss-Newton curvature where the full one is not positive): the
// corrections then always belong to the coefficients, so that S is a
// function of b alone and a step that raises it is seen as such. Into
// w.trial.
void ProjectCorrections(Working& w, const PolynomialFitDouble& fit, double alpha) {
  for (std::size_t i = 0; i < w.n; ++i) {
    const double wy = YWeight(w.y_weight, i);
    if (!(wy > 0) || std::isinf(w.x_weight[i])) {
      w.trial[i] = 0;
      continue;
    }
    const double wx = w.x_weight[i];
    double d = w.correction[i] + alpha * w.change[i];
    for (int round = 0; round < kMostCorrectionRounds; ++round) {
      const ValueSlope at = AtPoint(fit, w.x[i] + d);
      const double r = w.y[i] - at.value;
      const double gauss_newton = wy * at.slope * at.slope + wx;
      const double full = gauss_newton - wy * r * at.curvature;
      const double move = (wy * at.slope * r - wx * d) / (full > 0 ? full : gauss_newton);
      d += move;
      if (!(std::fabs(move) > kCorrectionSettled * (std::fabs(w.x[i]) + std::fabs(d)))) break;
    }
    w.trial[i] = d;
  }
}

// The reduced problem's weighted fit at the current corrections, each
// point's target and weight from the current polynomial, whose value and
// slope at t stay in w.value and w.slope for the step's other sums.
void MakeStep(Working& w, const PolynomialFitDouble& fit) {
  for (std::size_t i = 0; i < w.n; ++i) {
    const double wy = YWeight(w.y_weight, i);
    w.t[i] = w.x[i] + w.correction[i];
    if (!(wy > 0)) {
      w.target[i] = w.y[i];
      w.weight[i] = wy;
      w.value[i] = w.slope[i] = 0;
      continue;
    }
    const ValueSlope at = AtPoint(fit, w.t[i]);
    w.value[i] = at.value;
    w.slope[i] = at.slope;
    if (std::isinf(w.x_weight[i])) {
      w.target[i] = w.y[i];
      w.weight[i] = wy;
      continue;
    }
    const double wx = w.x_weight[i];
    w.target[i] = w.y[i] + at.slope * w.correction[i];
    // wy * (wx / D) rather than (wx * wy) / D: the product may overflow.
    w.weight[i] = wy * (wx / (wy * at.slope * at.slope + wx));
  }
}

// The size of a step in the metric of S's Gauss-Newton model: the root of
// sum wy (dp(t) + p'(t) dd)^2 + wx dd^2, dp the change of the polynomial at
// the point and dd its correction's change; the root of sum weight p(t)^2,
// the scale of the fitted values' rounding; and the root of sum (wy p'(t)^2
// + wx) t^2: t's rounding moves the step by about eps times it.
struct StepSize {
  double length = 0;
  double values = 0;
  double rounding = 0;
};

// Each correction's Gauss-Newton step (into w.change), given the step's
// fit: the block of d is diagonal, so d_i's step depends on its own point
// alone; and the size of the whole step.
StepSize CorrectionSteps(Working& w, const PolynomialFitDouble& after) {
  double moved_sum = 0, value_sum = 0, rounding_sum = 0;
  for (std::size_t i = 0; i < w.n; ++i) {
    w.change[i] = 0;
    const double wy = YWeight(w.y_weight, i);
    if (!(wy > 0)) continue;
    const double wx = w.x_weight[i];
    const double slope = w.slope[i];
    const double value = after.Value(w.t[i]);
    const double moved = value - w.value[i];
    value_sum += w.weight[i] * value * value;
    if (std::isinf(wx)) {
      rounding_sum += wy * slope * slope * w.t[i] * w.t[i];
      moved_sum += wy * moved * moved;
      continue;
    }
    const double curvature = wy * slope * slope + wx;
    w.change[i] = (wy * slope * (w.y[i] - value) - wx * w.correction[i]) / curvature;
    rounding_sum += curvature * w.t[i] * w.t[i];
    const double along = moved + slope * w.change[i];
    moved_sum += wy * along * along + wx * w.change[i] * w.change[i];
  }
  return {std::sqrt(moved_sum), std::sqrt(value_sum), std::sqrt(rounding_sum)};
}

std::string BadXWeight(const double* x_weight, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(x_weight[i] > 0)) {
      return "the x weight of point " + std::to_string(i) + " is " +
             (std::isnan(x_weight[i]) ? std::string("NaN") : std::to_string(x_weight[i])) +
             ": it must be positive (infinite for an exact x).";
    }
  }
  return "";
}

ErrorsInXFit Refused(std::string why, unsigned iterations) {
  ErrorsInXFit refused;
  refused.fit.error = std::move(why);
  refused.iterations = iterations;
  return refused;
}

double ResidualVariance(double sum, const PolynomialFitDouble& fit) {
  return fit.degrees_of_freedom > 0 ? sum / static_cast<double>(fit.degrees_of_freedom) : kNaN;
}

}  // namespace

ErrorsInXFit FitErrorsInX(const double* x, const double* y, const double* x_weight, const double* y_weight,
                          std::size_t n, unsigned char order, const ErrorsInXOptions& options) {
  PolynomialFitDouble fit = FitPolynomial(x, y, y_weight, n, order, {}, options.fit);
  if (!fit.fitted) return Refused(fit.error, 0);
  ErrorsInXFit result;
  if (x_weight == nullptr) {
    result.fit = fit;
    result.converged = true;
    result.residual_variance = fit.residual_standard_deviation * fit.residual_standard_deviation;
    result.sum_of_squares = result.residual_variance * static_cast<double>(fit.degrees_of_freedom);
    if (options.keep_corrections) result.corrections.assign(n, 0.0);
    return result;
  }
  if (std::string why = BadXWeight(x_weight, n); !why.empty()) return Refused(std::move(why), 0);

  Working w{x, y, x_weight, y_weight, n, std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
            std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0),
            std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  ProjectCorrections(w, fit, 0);
  w.correction.swap(w.trial);
  double sum = SumOfSquares(w, fit, w.correction);
  double previous_length = std::numeric_limits<double>::infinity();
  for (unsigned step = 1; step <= options.max_iterations; ++step) {
    MakeStep(w, fit);
    PolynomialFitDouble next = FitPolynomial(w.t.data(), w.target.data(), w.weight.data(), n, order, {}, options.fit);
    if (!next.fitted) return Refused("at step " + std::to_string(step) + ": " + next.error, step);
    // Only the full step's fit is the reduced problem's fit at the point it
    // reaches, with its uncertainties: the answer is a full step that
    // settles.
    const StepSize size = CorrectionSteps(w, next);
    double alpha = 1;
    ProjectCorrections(w, next, alpha);
    double next_sum = SumOfSquares(w, next, w.trial);
    // A step that raises S beyond its rounding is halved: the same weighted
    // fit of targets moved halfway from the current polynomial's values is
    // the half step in b.
    for (int halving = 0; next_sum > sum * (1 + kRise) && halving < kMostHalvings; ++halving) {
      alpha /= 2;
      for (std::size_t i = 0; i < n; ++i) {
        if (w.weight[i] > 0) w.target[i] = w.value[i] + 0.5 * (w.target[i] - w.value[i]);
      }
      next = FitPolynomial(w.t.data(), w.target.data(), w.weight.data(), n, order, {}, options.fit);
      if (!next.fitted) return Refused("at step " + std::to_string(step) + ": " + next.error, step);
      ProjectCorrections(w, next, alpha);
      next_sum = SumOfSquares(w, next, w.trial);
    }
    w.correction.swap(w.trial);
    fit = std::move(next);
    sum = next_sum;
    result.iterations = step;
    const bool settled = size.length <= kSettled * std::sqrt(sum) || size.length <= kRounding * size.values;
    // Steps that stop shrinking near the rounding of t = x + d (x far from
    // 0) have reached what the data's precision allows.
    const bool at_floor = size.length <= kFloor * size.rounding && size.length >= 0.9 * previous_length;
    previous_length = size.length;
    if (alpha == 1 && (settled || at_floor)) {
      result.converged = true;
      break;
    }
  }
  if (!result.converged) {
    return Refused("the fit with errors in x did not settle in " + std::to_string(options.max_iterations) +
                       " steps (the last still moved the fitted values).",
                   result.iterations);
  }
  result.sum_of_squares = sum;
  result.residual_variance = ResidualVariance(sum, fit);
  if (options.keep_corrections) result.corrections = std::move(w.correction);
  result.fit = std::move(fit);
  return result;
}

}  // namespace wls
