/*
 * Fits a straight line to points whose x and y both carry weights, with an optional correlation
 * for each point, by York's iteration. The points are checked first. The slope then starts from
 * the ordinary weighted fit that takes x as exact. Each round of SumsAt recomputes every W_i and
 * beta_i at the current slope, and the next slope is the ratio of two sums. Once the slope
 * settles, one more round at the final slope gives the intercept, the standard errors and the
 * covariance.
 */
#include <cmath>
#include <string>

#include "wlsfit/errors_in_x.h"
#include "wlsfit/polynomial_fit.h"

namespace wls {

namespace {

// The slope is settled once an iteration moves it by no more than this
// share of itself.
const double kSlopeSettled = std::ldexp(1.0, -50);

// One round at a fixed slope: the W-weighted means of x and y, and the two sums whose ratio is the
// next slope.
struct YorkSums {
  double x_mean = 0, y_mean = 0;
  double numerator = 0, denominator = 0;  // sum W beta V, sum W beta U
};

// York's W_i for slope b. The denominator is at least (sqrt(wx) - |b| sqrt(wy))^2 and stays above
// 0 for positive weights and |r| < 1, which BadYorkPoint demands. At b = 0 it reduces to wy, the
// weight of the start fit; for wx = wy = 1, r = 0, b = 1 it is 0.5.
double Weight(const double* x_weight, const double* y_weight, const double* correlation, std::size_t i, double b) {
  const double wx = x_weight[i], wy = y_weight[i];
  const double r = correlation ? correlation[i] : 0.0;
  const double alpha = std::sqrt(wx * wy);
  return wx * wy / (wx + b * b * wy - 2 * b * r * alpha);
}

struct YorkPoints {
  const double *x, *y, *x_weight, *y_weight, *correlation;
  std::size_t n;
};

double Weight(const YorkPoints& p, std::size_t i, double b) { return Weight(p.x_weight, p.y_weight, p.correlation, i, b); }

// York's beta_i: how far point i's adjusted x lies from the weighted mean
// of x, for the slope b.
double Adjustment(const YorkPoints& p, std::size_t i, double b, double x_mean, double y_mean) {
  const double r = p.correlation ? p.correlation[i] : 0.0;
  const double alpha = std::sqrt(p.x_weight[i] * p.y_weight[i]);
  const double u = p.x[i] - x_mean, v = p.y[i] - y_mean;
  return Weight(p, i, b) * (u / p.y_weight[i] + b * v / p.x_weight[i] - (b * u + v) * r / alpha);
}

// York's sums for the slope b, in the order of the points.
YorkSums SumsAt(const YorkPoints& p, double b) {
  YorkSums s;
  double total = 0, wx_sum = 0, wy_sum = 0;
  for (std::size_t i = 0; i < p.n; ++i) {
    const double w = Weight(p, i, b);
    total += w;
    wx_sum += w * p.x[i];
    wy_sum += w * p.y[i];
  }
  // total is above 0, since every W is positive and n is at least 3 by the time this runs.
  s.x_mean = wx_sum / total;
  s.y_mean = wy_sum / total;
  for (std::size_t i = 0; i < p.n; ++i) {
    const double w = Weight(p, i, b);
    const double beta = Adjustment(p, i, b, s.x_mean, s.y_mean);
    s.numerator += w * beta * (p.y[i] - s.y_mean);
    s.denominator += w * beta * (p.x[i] - s.x_mean);
  }
  return s;
}

// The sentence for the first point that breaks a rule, or "" when none does. The negated tests
// also refuse NaN weights and correlations, because every comparison with NaN is false.
std::string BadYorkPoint(const double* x, const double* y, const double* x_weight, const double* y_weight,
                         const double* correlation, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::string point = "point " + std::to_string(i);
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return "the x or y of " + point + " is not finite.";
    if (!(x_weight[i] > 0) || !std::isfinite(x_weight[i]) || !(y_weight[i] > 0) || !std::isfinite(y_weight[i])) {
      return "the weights of " + point + " must be positive and finite for York's line.";
    }
    if (correlation && !(std::fabs(correlation[i]) < 1)) {
      return "the correlation of " + point + " must lie strictly between -1 and 1.";
    }
  }
  return "";
}

}  // namespace

YorkLine FitYorkLine(const double* x, const double* y, const double* x_weight, const double* y_weight,
                     const double* correlation, std::size_t n, unsigned max_iterations) {
  YorkLine line;
  // The goodness of fit divides by n - 2, so fewer than 3 points are refused before any work.
  if (n < 3) {
    line.error = "York's line needs at least 3 points, for its goodness of fit; " + std::to_string(n) + " given.";
    return line;
  }
  if (std::string why = BadYorkPoint(x, y, x_weight, y_weight, correlation, n); !why.empty()) {
    line.error = std::move(why);
    return line;
  }
  // The start: the fit that takes x as exact.
  const PolynomialFitDouble start = FitPolynomial(x, y, y_weight, n, 1);
  if (!start.fitted) {
    line.error = start.error;
    return line;
  }
  const YorkPoints p{x, y, x_weight, y_weight, correlation, n};
  double b = start.coefficients(1);
  bool settled = false;
  for (unsigned step = 1; step <= max_iterations && !settled; ++step) {
    const YorkSums s = SumsAt(p, b);
    const double next = s.numerator / s.denominator;
    if (!std::isfinite(next)) {
      line.error = "York's iteration left the range of a double at step " + std::to_string(step) + ".";
      return line;
    }
    // Settled when the move is within 2^-50 of the new slope's size: for next = 2, a move of up to
    // about 1.8e-15. At next = 0, only an exact repeat settles.
    settled = std::fabs(next - b) <= kSlopeSettled * std::fabs(next);
    b = next;
    line.iterations = step;
  }
  // Also reached when max_iterations is 0, since the loop then never runs.
  if (!settled) {
    line.error = "York's iteration did not settle in " + std::to_string(max_iterations) + " steps.";
    return line;
  }
  // The loop's last sums were taken at the slope before b. They are taken again here so that the
  // means, and so the intercept, match the b reported.
  const YorkSums s = SumsAt(p, b);
  const double a = s.y_mean - b * s.x_mean;
  // The adjusted x (x_mean + beta) and their weighted mean give the
  // standard errors.
  double total = 0, adjusted_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = Weight(p, i, b);
    total += w;
    adjusted_sum += w * (s.x_mean + Adjustment(p, i, b, s.x_mean, s.y_mean));
  }
  const double adjusted_mean = adjusted_sum / total;
  double spread = 0, sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = Weight(p, i, b);
    const double centred = s.x_mean + Adjustment(p, i, b, s.x_mean, s.y_mean) - adjusted_mean;
    spread += w * centred * centred;
    const double residual = y[i] - b * x[i] - a;
    sum += w * residual * residual;
  }
  const double slope_variance = 1 / spread;
  line.fitted = true;
  line.intercept = a;
  line.slope = b;
  line.slope_standard_error = std::sqrt(slope_variance);
  line.intercept_standard_error = std::sqrt(1 / total + adjusted_mean * adjusted_mean * slope_variance);
  line.covariance = -adjusted_mean * slope_variance;
  line.sum_of_squares = sum;
  // Two parameters are fitted, leaving n - 2 degrees of freedom; n >= 3 keeps the divisor at least
  // 1.
  line.goodness_of_fit = sum / static_cast<double>(n - 2);
  return line;
}

}  // namespace wls
