/*
 * Fits a polynomial robustly by iteratively reweighted least squares, as R's rlm does: a weighted
 * fit gives standardised residuals, their MAD sets a scale, the chosen loss turns each scaled
 * residual into a robust weight, and the next fit uses prior times robust weights. The loop ends
 * when the relative change of the residuals reaches kRobustTolerance, when the scale is 0, or
 * after kRobustMaxIterations refits. A refit that cannot be made, or a scale beyond a double's
 * range, refuses the whole result. Per-point work runs in chunks across threads, while the median
 * and the change sums give the same bits however the points are split. The float entry point
 * widens its inputs, runs the double fit and narrows the result.
 */
#include "wlsfit/robust_fit.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

#include "block_sums.h"
#include "sentence.h"
#include "threads.h"


namespace wls {

namespace {

// rlm's constant: the MAD of the standard normal distribution, rounded as
// rlm rounds it, so that the scales agree to the last digit rather than to
// the fourth.
constexpr double kMadOfNormal = 0.6745;

// A null weight array gives every point weight 1.
double PriorWeight(const double* weight, std::size_t i) { return weight != nullptr ? weight[i] : 1.0; }

// sqrt(w_i) (y_i - p(x_i)), the residuals of rlm's "inv.var" rows; 0 for a
// point of weight 0, whose x and y may be anything.
// Each point's on its own: the threads take chunks of them.
std::vector<double> StandardisedResiduals(const PolynomialFitDouble& fit, const double* x, const double* y,
                                          const double* weight, std::size_t n, unsigned threads) {
  // Each chunk writes only the indices it was given, so the threads fill one vector without
  // sharing an entry.
  std::vector<double> residuals(n, 0.0);
  internal::ForEachChunk(n, threads, [&](std::size_t, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) {
      const double w = PriorWeight(weight, i);
      residuals[i] = StandardisedResidual(fit, x[i], y[i], w);
    }
  });
  return residuals;
}

// median |s| over the points of positive weight / 0.6745; R's median, the
// mean of the two middle values for an even count. An order statistic: the
// same whatever order nth_element leaves the others in.
double MadScale(const std::vector<double>& residuals, const double* weight) {
  std::vector<double> sizes;
  sizes.reserve(residuals.size());
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    if (PriorWeight(weight, i) > 0) sizes.push_back(std::fabs(residuals[i]));
  }
  const std::size_t half = sizes.size() / 2;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(half), sizes.end());
  const double upper = sizes[half];
  // For an even count the lower middle is the largest value nth_element left before the upper one:
  // sizes {1, 3, 2, 4} give half 2, upper 3, lower 2, median 2.5.
  const double lower =
      sizes.size() % 2 == 0 ? *std::max_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(half))
                            : upper;
  return MadScaleOf(lower, upper, sizes.size());
}

// The whole vector as a single block through the same exact sums the chunked form merges.
double ResidualChange(const std::vector<double>& before, const std::vector<double>& after) {
  ResidualChangeSums sums = NoResidualChange();
  AddResidualChange(sums, before.data(), after.data(), before.size());
  return ResidualChangeOf(sums);
}

using internal::Sentence;

// A refusal holding only the loss and the reason; anything the loop had computed is dropped.
template <typename Scalar>
BasicRobustFit<Scalar> Refused(RobustLoss loss, std::string why) {
  BasicRobustFit<Scalar> robust;
  robust.loss = loss;
  robust.fit.error = std::move(why);
  return robust;
}

}  // namespace

// Points of weight 0 give 0 without evaluating y - p(x), so their x and y cannot reach the result.
double StandardisedResidual(const PolynomialFitDouble& fit, double x, double y, double weight) {
  return weight > 0 ? std::sqrt(weight) * (y - fit.Value(x)) : 0.0;
}

namespace {

// psi(u) / u, written as rlm's psi.huber and psi.bisquare compute their
// weights, operation for operation.
double HuberWeight(double u) { return std::min(1.0, kHuberK / std::fabs(u)); }

// a is clamped at 1, so every |u| >= kBisquareC gets weight 0; u = kBisquareC / 2 gives a = 0.5, b
// = 0.75, weight 0.5625.
double BisquareWeight(double u) {
  const double a = std::min(1.0, std::fabs(u / kBisquareC));
  const double b = 1 - a * a;
  return b * b;
}

// Precondition: loss is one of the rows of RobustLosses, since the found row is dereferenced
// directly.
const RobustLossRow& RowOf(RobustLoss loss) {
  const std::vector<RobustLossRow>& rows = RobustLosses();
  return *std::find_if(rows.begin(), rows.end(), [&](const RobustLossRow& row) { return row.loss == loss; });
}

}  // namespace

const std::vector<RobustLossRow>& RobustLosses() {
  // Built once on first use; the rows' order is the order RobustLossChoices lists the names in.
  static const std::vector<RobustLossRow> rows = {
      {RobustLoss::kHuber, "huber", kHuberK, HuberWeight},
      {RobustLoss::kBisquare, "bisquare", kBisquareC, BisquareWeight},
  };
  return rows;
}

std::optional<RobustLoss> RobustLossNamed(std::string_view name) {
  for (const RobustLossRow& row : RobustLosses()) {
    if (name == row.name) return row.loss;
  }
  return std::nullopt;
}

const char* RobustLossName(RobustLoss loss) { return RowOf(loss).name; }

std::string RobustLossChoices() {
  const std::vector<RobustLossRow>& losses = RobustLosses();
  std::string list;
  for (std::size_t i = 0; i < losses.size(); ++i) {
    // Two names give "huber or bisquare"; three would give "a, b or c".
    list += (i == 0 ? "" : i + 1 == losses.size() ? " or " : ", ") + std::string(losses[i].name);
  }
  return list;
}

double RobustWeight(RobustLoss loss, double u) { return RowOf(loss).weight(u); }

// Middles 2 and 3 of an even count give median 2.5 and scale 2.5 / 0.6745, about 3.706.
double MadScaleOf(double lower_middle, double upper_middle, std::size_t count) {
  // Halves first: the correctly rounded mean, without overflow.
  const double median = count % 2 == 0 ? 0.5 * lower_middle + 0.5 * upper_middle : upper_middle;
  return median / kMadOfNormal;
}

ResidualChangeSums NoResidualChange() { return {internal::NoExactSum(), internal::NoExactSum()}; }

// Exact sums where rlm sums in input order: the same bits for the points
// split in any way, and the test of convergence the same with them.
void AddResidualChange(ResidualChangeSums& sums, const double* before, const double* after, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double d = before[i] - after[i];
    internal::AddExact(sums.change, d * d);
    internal::AddExact(sums.size, before[i] * before[i]);
  }
}

ResidualChangeSums Merge(const ResidualChangeSums& a, const ResidualChangeSums& b) {
  ResidualChangeSums merged = a;
  internal::AddExact(merged.change, b.change);
  internal::AddExact(merged.size, b.size);
  return merged;
}

// sqrt(sum (before - after)^2 / sum before^2), the floor 1e-20 keeping a zero denominator out;
// before {3, 4}, after {3, 4.5} give sqrt(0.25 / 25) = 0.1.
double ResidualChangeOf(const ResidualChangeSums& sums) {
  return std::sqrt(internal::RoundExact(sums.change).hi / std::max(1e-20, internal::RoundExact(sums.size).hi));
}

RobustFitDouble FitRobust(const double* x, const double* y, const double* weight, std::size_t n, unsigned char order,
                          RobustLoss loss, const std::vector<FixedTerm>& fixed, const FitOptions& options) {
  RobustFitDouble robust;
  robust.loss = loss;
  robust.fit = FitPolynomial(x, y, weight, n, order, fixed, options);
  // A plain fit that cannot be made returns at once with its own error and no iterations.
  if (!robust.fit.fitted) return robust;
  const unsigned threads = internal::ChunkThreads(options, n);
  std::vector<double> residuals = StandardisedResiduals(robust.fit, x, y, weight, n, threads);
  // Weights start at 1 so that a zero scale on the first pass reports the plain fit with unit
  // robust weights.
  robust.robust_weights.assign(n, 1.0);
  std::vector<double> weights(n);
  double (*const robust_weight)(double u) = RowOf(loss).weight;
  while (robust.iterations < kRobustMaxIterations) {
    robust.scale = MadScale(residuals, weight);
    // A zero scale means at least half the positive-weight residuals are 0; the current fit stands
    // and counts as converged rather than dividing by it.
    if (robust.scale == 0) {
      robust.zero_scale = true;
      robust.converged = true;
      break;
    }
    if (!std::isfinite(robust.scale)) {
      return Refused<double>(loss, "the residuals of the fit are beyond a double's range.");
    }
    internal::ForEachChunk(n, threads, [&](std::size_t, std::size_t first, std::size_t count) {
      for (std::size_t i = first; i < first + count; ++i) {
        const double w = PriorWeight(weight, i);
        // Points of weight 0 keep robust weight 1, and their combined weight w times 1 stays 0.
        robust.robust_weights[i] = w > 0 ? robust_weight(residuals[i] / robust.scale) : 1.0;
        weights[i] = w * robust.robust_weights[i];
      }
    });
    PolynomialFitDouble next = FitPolynomial(x, y, weights.data(), n, order, fixed, options);
    // Counts refits only, so a zero scale on the first pass leaves it at 0.
    ++robust.iterations;
    if (!next.fitted) {
      return Refused<double>(loss, Sentence("the ", RobustLossName(loss), " weights of iteration ", robust.iterations,
                                            " leave a fit that cannot be made: ", next.error));
    }
    // Residuals are standardised by the prior weights alone, not the robust ones, so successive
    // passes are compared on the same footing.
    std::vector<double> after = StandardisedResiduals(next, x, y, weight, n, threads);
    const double change = ResidualChange(residuals, after);
    robust.fit = std::move(next);
    residuals = std::move(after);
    if (change <= kRobustTolerance) {
      robust.converged = true;
      break;
    }
  }
  return robust;
}

RobustFit FitRobust(const float* x, const float* y, const float* weight, std::size_t n, unsigned char order,
                    RobustLoss loss, const std::vector<FixedTerm>& fixed, const FitOptions& options) {
  // Widened copies; a null weight stays null so every point keeps weight 1.
  const std::vector<double> xs(x, x + n), ys(y, y + n);
  const std::vector<double> ws = weight != nullptr ? std::vector<double>(weight, weight + n) : std::vector<double>{};
  RobustFitDouble exact =
      FitRobust(xs.data(), ys.data(), weight != nullptr ? ws.data() : nullptr, n, order, loss, fixed, options);
  RobustFit robust;
  robust.fit = RoundedToFloat(exact.fit);
  robust.loss = loss;
  // When narrowing refuses, only the loss and the reason are kept.
  if (!robust.fit.fitted) return robust;
  robust.scale = exact.scale;
  robust.iterations = exact.iterations;
  robust.converged = exact.converged;
  robust.zero_scale = exact.zero_scale;
  robust.robust_weights = std::move(exact.robust_weights);
  return robust;
}

}  // namespace wls
