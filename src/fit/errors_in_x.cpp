#include "wlsfit/errors_in_x.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "chebyshev_basis.h"
#include "threads.h"
#include "wlsfit/pass_driver.h"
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
// A rise of S within its own rounding is no rise.
const double kRise = std::ldexp(1.0, -40);
// How many times a step that raises S is halved before the iteration gives
// up on lowering it.
constexpr int kMostHalvings = 40;

// The per-point work goes in blocks of this many points, fixed, never read
// from the machine: each block's sums are added in block order, so the
// threads choose only where a block is computed. A block's transformed
// points (three columns) stay in the second-level cache.
constexpr std::size_t kBlock = std::size_t{1} << 13;
// A step costs some hundred operations a point, far more than a pass of
// FitPolynomial: threads pay from fewer points than its kPointsForThreads.
// Two threads gain nothing at 2^14 points (the start of threads for each of
// a step's passes costs what they save) and 8 % at 2^15
// (docs/performance.md). Only how many threads run: never the bits.
constexpr std::size_t kPointsForStepThreads = std::size_t{1} << 15;

std::size_t BlocksOf(std::size_t n) { return n == 0 ? 1 : (n + kBlock - 1) / kBlock; }

// Calls block(share, first, count) for every block of n points, on up to
// `threads` threads, share the index of the thread that runs it.
template <typename Block>
void ForEachBlock(std::size_t n, unsigned threads, const Block& block) {
  const std::size_t blocks = BlocksOf(n);
  const auto run = [&](unsigned share, std::size_t b) {
    const std::size_t first = b * kBlock;
    block(share, first, std::min(kBlock, n - first));
  };
  if (threads <= 1) {
    for (std::size_t b = 0; b < blocks; ++b) run(0, b);
    return;
  }
  std::atomic<std::size_t> next{0};
  internal::RunShares(threads, [&](unsigned share) {
    for (std::size_t b; (b = next.fetch_add(1)) < blocks;) run(share, b);
  });
}

// A fit's polynomial as the per-point loops evaluate it: the Chebyshev
// coefficients in t = (x - center) / half_width, with the reciprocal of
// half_width, a power of 2 or not, taken once here rather than divided by
// at every point (the scale differs from FitPolynomial's Value by a
// rounding at most, and is the same at every point and every run).
struct Polynomial {
  const double* c = nullptr;
  std::size_t terms = 0;
  double center = 0;
  double scale = 1;  // 1 / half_width
};

Polynomial PolynomialOf(const PolynomialFitDouble& fit) {
  return {fit.chebyshev.data(), static_cast<std::size_t>(fit.chebyshev.size()), fit.center, 1 / fit.half_width};
}

struct ValueSlope {
  double value = 0;
  double slope = 0;
};

struct ValueSlopeCurvature {
  double value = 0;
  double slope = 0;
  double curvature = 0;
};

// Clenshaw's recurrence and its first two derivatives in t, each step in
// the order of ChebyshevBasis::EvaluateWithDerivatives, the same bits; with
// Curvature false the second derivative is left out. Terms, when not 0,
// is the count of coefficients fixed when compiled, so that the loop of the
// common orders unrolls (Dispatched); 0 takes it from p.
template <std::size_t Terms, bool Curvature>
ValueSlopeCurvature Clenshaw(const Polynomial& p, double t) {
  const std::size_t terms = Terms != 0 ? Terms : p.terms;
  double next = 0, after = 0, next_slope = 0, after_slope = 0, next_curve = 0, after_curve = 0;
  for (std::size_t k = terms - 1; k >= 1; --k) {
    const double current = p.c[k] + 2 * t * next - after;
    const double current_slope = 2 * next + 2 * t * next_slope - after_slope;
    if (Curvature) {
      const double current_curve = 4 * next_slope + 2 * t * next_curve - after_curve;
      after_curve = next_curve;
      next_curve = current_curve;
    }
    after = next;
    next = current;
    after_slope = next_slope;
    next_slope = current_slope;
  }
  ValueSlopeCurvature at;
  at.value = p.c[0] + t * next - after;
  at.slope = next + t * next_slope - after_slope;
  if (Curvature) at.curvature = 2 * next_slope + t * next_curve - after_curve;
  return at;
}

template <bool Curvature>
ValueSlopeCurvature Dispatched(const Polynomial& p, double t) {
  switch (p.terms) {
    case 1: return Clenshaw<1, Curvature>(p, t);
    case 2: return Clenshaw<2, Curvature>(p, t);
    case 3: return Clenshaw<3, Curvature>(p, t);
    case 4: return Clenshaw<4, Curvature>(p, t);
    default: return Clenshaw<0, Curvature>(p, t);
  }
}

ValueSlope WithSlope(const Polynomial& p, double x) {
  const ValueSlopeCurvature at = Dispatched<false>(p, (x - p.center) * p.scale);
  return {at.value, at.slope * p.scale};
}

double ValueAt(const Polynomial& p, double x) {
  return internal::ChebyshevBasis::Evaluate(p.c, p.terms, (x - p.center) * p.scale);
}

ValueSlopeCurvature WithCurvature(const Polynomial& p, double x) {
  ValueSlopeCurvature at = Dispatched<true>(p, (x - p.center) * p.scale);
  at.slope *= p.scale;
  at.curvature *= p.scale * p.scale;
  return at;
}

double YWeight(const double* y_weight, std::size_t i) { return y_weight ? y_weight[i] : 1.0; }

// The points and the two columns the iteration keeps: the corrections that
// belong to the current coefficients, and those of the step being tried.
// Everything else a step needs is made block by block from them.
struct Working {
  const double* x;
  const double* y;
  const double* x_weight;
  const double* y_weight;
  std::size_t n;
  unsigned threads;
  std::vector<double> correction, trial;
  // Each thread's columns for a block of reduced points, made once a fit.
  std::vector<std::vector<double>> columns;
};

// One point of the reduced problem's weighted fit at the current
// corrections, from the current polynomial p: t = x + d, the target
// y + p'(t) d (moved to share `alpha` of the way from p(t), for a shortened
// step) and the weight wx wy / (wx + wy p'(t)^2).
struct ReducedPoint {
  double t, target, weight;
};

ReducedPoint Reduced(const Working& w, const Polynomial& p, double alpha, std::size_t i) {
  const double wy = YWeight(w.y_weight, i);
  const double d = w.correction[i];
  const double t = w.x[i] + d;
  if (!(wy > 0)) return {t, w.y[i], wy};
  if (std::isinf(w.x_weight[i])) {
    if (alpha == 1) return {t, w.y[i], wy};
    const double value = ValueAt(p, t);
    return {t, value + alpha * (w.y[i] - value), wy};
  }
  const ValueSlope at = WithSlope(p, t);
  const double wx = w.x_weight[i];
  const double target = w.y[i] + at.slope * d;
  // wy * (wx / D) rather than (wx * wy) / D: the product may overflow.
  const double weight = wy * (wx / (wy * at.slope * at.slope + wx));
  // Only the full step is the reduced problem's own fit: its target is
  // taken as it is, not as p(t) plus its distance from p(t).
  return {t, alpha == 1 ? target : at.value + alpha * (target - at.value), weight};
}

// The passes of the step's weighted fit (pass_driver.h's RunPasses) over
// the reduced points, made a block at a time into each thread's own
// columns; the passes' states merge exactly, so the bits are FitPolynomial's
// on the same points in columns.
struct ReducedPasses {
  Working& w;
  const Polynomial& p;
  double alpha;

  template <typename Pass, typename State>
  bool operator()(const Pass& pass, State& merged) const {
    internal::ShareStates<State> shares(static_cast<unsigned>(w.columns.size()));
    ForEachBlock(w.n, w.threads, [&](unsigned share, std::size_t first, std::size_t count) {
      double* t = w.columns[share].data();
      double* target = t + kBlock;
      double* weight = target + kBlock;
      for (std::size_t k = 0; k < count; ++k) {
        const ReducedPoint point = Reduced(w, p, alpha, first + k);
        t[k] = point.t;
        target[k] = point.target;
        weight[k] = point.weight;
      }
      internal::MergeInto(shares, share, pass(t, target, weight, count, first));
    });
    merged = *internal::MergedShares(shares);
    return true;
  }
};

PolynomialFitDouble ReducedFit(Working& w, const PolynomialFitDouble& current, double alpha,
                               unsigned char order, const std::vector<FixedTerm>& fixed) {
  const Polynomial p = PolynomialOf(current);
  FitProgress progress = StartFit(order, fixed);
  RunPasses(progress, ReducedPasses{w, p, alpha});
  return FinishedFit(progress);
}

// A correction's own Newton steps on its term of S stop once a move is
// this share of the polynomial's half width, its scale of length: what is
// left is of the order of the move's square over that scale, 2^-36 of it,
// and since the term is stationary in d it changes S by the square of that,
// far below the rounding the comparisons of S allow. Near the answer the
// Gauss-Newton start is right to the square of the step, so the first
// move is already below the rounding of x + d and the corrections reached
// are the exact ones' rounding whatever this share (the fixture's cases
// give the same figures down to 2^-12). Or after this many.
const double kCorrectionSettled = std::ldexp(1.0, -18);
constexpr int kMostCorrectionRounds = 30;

// For the polynomial p, the point's best correction, found from `start` by
// Newton's steps on its own term of S (with the Gauss-Newton curvature
// where the full one is not positive): the corrections then always belong
// to the coefficients, so that S is a function of b alone and a step that
// raises it is seen as such. With the point's term of S there.
struct Projected {
  double correction = 0;
  double sum = 0;
};

Projected Project(const Polynomial& p, double x, double y, double wx, double wy, double start) {
  double d = start;
  const double settled = kCorrectionSettled / p.scale;
  for (int round = 0;; ++round) {
    const ValueSlopeCurvature at = WithCurvature(p, x + d);
    const double r = y - at.value;
    const double gauss_newton = wy * at.slope * at.slope + wx;
    const double full = gauss_newton - wy * r * at.curvature;
    const double move = (wy * at.slope * r - wx * d) / (full > 0 ? full : gauss_newton);
    d += move;
    if (!(std::fabs(move) > settled) ||
        round + 1 == kMostCorrectionRounds) {
      // The residual at the last d from the slope at the one before: the
      // move is so small that the rest is below the rounding of r.
      const double last = r - at.slope * move;
      return {d, wy * last * last + wx * d * d};
    }
  }
}

// The size of a step in the metric of S's Gauss-Newton model: the root of
// sum wy (dp(t) + p'(t) dd)^2 + wx dd^2, dp the change of the polynomial at
// the point and dd its correction's change; the root of sum weight p(t)^2,
// the scale of the fitted values' rounding; and the root of sum (wy p'(t)^2
// + wx) t^2: t's rounding moves the step by about eps times it. S is at the
// corrections projected onto the step's polynomial.
struct StepSums {
  double moved = 0, values = 0, rounding = 0, sum = 0;
};

StepSums Add(const StepSums& a, const StepSums& b) {
  return {a.moved + b.moved, a.values + b.values, a.rounding + b.rounding, a.sum + b.sum};
}

struct StepSize {
  double length = 0;
  double values = 0;
  double rounding = 0;
};

// Each correction's Gauss-Newton step for the step's fit `after` from the
// current polynomial p (the block of d is diagonal, so d_i's step depends
// on its own point alone), its share `alpha` projected onto `onto` (the
// fit of the step so shortened) into w.trial, and the sums of the step:
// one pass, per block, the blocks' sums added in block order.
StepSums TryStep(Working& w, const PolynomialFitDouble& current, const PolynomialFitDouble& after, double alpha,
                 const PolynomialFitDouble& onto) {
  const Polynomial p = PolynomialOf(current), q = PolynomialOf(after), o = PolynomialOf(onto);
  std::vector<StepSums> blocks(BlocksOf(w.n));
  ForEachBlock(w.n, w.threads, [&](unsigned, std::size_t first, std::size_t count) {
    StepSums s;
    for (std::size_t i = first; i < first + count; ++i) {
      const double wy = YWeight(w.y_weight, i);
      w.trial[i] = 0;
      if (!(wy > 0)) continue;
      const double wx = w.x_weight[i];
      const double d = w.correction[i];
      const double t = w.x[i] + d;
      const ValueSlope at = WithSlope(p, t);
      const double value = ValueAt(q, t);
      const double moved = value - at.value;
      const double weight = std::isinf(wx) ? wy : wy * (wx / (wy * at.slope * at.slope + wx));
      s.values += weight * value * value;
      if (std::isinf(wx)) {
        s.rounding += wy * at.slope * at.slope * t * t;
        s.moved += wy * moved * moved;
        const double r = w.y[i] - ValueAt(o, w.x[i]);
        s.sum += wy * r * r;
        continue;
      }
      const double curvature = wy * at.slope * at.slope + wx;
      const double change = (wy * at.slope * (w.y[i] - value) - wx * d) / curvature;
      s.rounding += curvature * t * t;
      const double along = moved + at.slope * change;
      s.moved += wy * along * along + wx * change * change;
      const Projected projected = Project(o, w.x[i], w.y[i], wx, wy, d + alpha * change);
      w.trial[i] = projected.correction;
      s.sum += projected.sum;
    }
    blocks[first / kBlock] = s;
  });
  StepSums total;
  for (const StepSums& s : blocks) total = Add(total, s);
  return total;
}

// The first corrections, each projected from 0 onto the first polynomial,
// into w.correction; S there.
double FirstCorrections(Working& w, const PolynomialFitDouble& fit) {
  const Polynomial p = PolynomialOf(fit);
  std::vector<double> blocks(BlocksOf(w.n), 0.0);
  ForEachBlock(w.n, w.threads, [&](unsigned, std::size_t first, std::size_t count) {
    double sum = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      const double wy = YWeight(w.y_weight, i);
      w.correction[i] = 0;
      if (!(wy > 0)) continue;
      if (std::isinf(w.x_weight[i])) {
        const double r = w.y[i] - ValueAt(p, w.x[i]);
        sum += wy * r * r;
        continue;
      }
      const Projected projected = Project(p, w.x[i], w.y[i], w.x_weight[i], wy, 0);
      w.correction[i] = projected.correction;
      sum += projected.sum;
    }
    blocks[first / kBlock] = sum;
  });
  double total = 0;
  for (double sum : blocks) total += sum;
  return total;
}

// Gauss-Newton converges linearly here, by a rate rho a step (about 0.056 for
// the cubic of docs/performance.md's benchmark, 0.53 where x's errors are 100
// times y's) that stays the same to many digits from the third or fourth
// step on: what is left of the error lies along one direction that each step
// shrinks by rho. A step lengthened by 1 / (1 - rho) takes that direction all
// the way; a direction that a step shrinks at a rate lambda in [0, rho] is
// left (lambda - rho) / (1 - rho) of itself. Lengthened steps alternate with
// full ones, which alone may end the iteration, all by the rate first
// trusted (the steps after a lengthened one are too near the rounding to
// measure it again within a few steps): over the pair a direction shrinks by lambda (rho - lambda) / (1 - rho), at
// most rho^2 / (4 (1 - rho)), less than the rho^2 of two full steps while rho
// is below 3/4. 12 steps become 8 in the benchmark, 46 become 32 where x's
// errors are 100 times y's (docs/accuracy.md). The rate is trusted only once
// two full steps in a row shrank by the same share within kSteadyRate and
// moved the coefficients the same way (the cosine of their changes in the
// powers of x at least kParallel: a rate from steps that turn is not one
// direction's); a step that had to be halved ends the lengthening, and since
// S is a function of the coefficients a lengthened step that overshoots is
// seen as the rise of S that halving answers. Where the error alternates in
// sign (Pearson's data, the quadratic of docs/accuracy.md) the steps turn
// back each time, the cosine near -1: the rate is then negative and the step
// that takes the direction all the way is shortened by 1 / (1 + |rho|); it
// leaves a direction of the other sign up to 2 |rho| / (1 + |rho|) of
// itself, still a contraction below kMostLengthenedRate, and 11 steps
// become 8 in the quadratic, 9 become 8 in Pearson's.
constexpr double kSteadyRate = 0.05;
constexpr double kParallel = 0.99;
constexpr double kMostLengthenedRate = 0.75;
// Below this share of the root of S a step is too near the rounding for its
// rate to say where the next goes.
const double kSmallestLengthened = std::ldexp(1.0, -40);

// What the lengthening knows of the full steps before: the last one's length
// and change of the coefficients, and the rate between the last two.
struct Lengthening {
  bool allowed = true;
  double length = 0;  // of the last step, if it was full
  PolynomialFitDouble::Vector change;
  double rate = 0;  // between the last two full steps, negative where they turn back; 0 unknown
  bool steady = false;
  bool stretched = false;  // the last step was lengthened
};

// The share of the next full step to take: 1 or 1 / (1 - rate), below 1
// for a negative rate.
double NextStretch(const Lengthening& l, double sum) {
  if (!l.allowed || l.stretched || !l.steady || !(l.rate < kMostLengthenedRate)) return 1;
  if (!(l.length > kSmallestLengthened * std::sqrt(sum))) return 1;
  return 1 / (1 - l.rate);
}

// The cosine of the angle between two changes of the coefficients, summed in
// index order here rather than by Eigen's dot, whose order follows the
// instruction set.
double CosineOf(const PolynomialFitDouble::Vector& a, const PolynomialFitDouble::Vector& b) {
  double ab = 0, aa = 0, bb = 0;
  for (Eigen::Index k = 0; k < a.size() && k < b.size(); ++k) {
    ab += a(k) * b(k);
    aa += a(k) * a(k);
    bb += b(k) * b(k);
  }
  return aa > 0 && bb > 0 ? ab / (std::sqrt(aa) * std::sqrt(bb)) : 0;
}

// After a step of `stretch` from `before` to `after` of length `length`.
void Record(Lengthening& l, double stretch, double length, const PolynomialFitDouble& before,
            const PolynomialFitDouble& after) {
  l.stretched = stretch != 1;
  if (l.stretched) {
    l.length = 0;
    return;
  }
  PolynomialFitDouble::Vector change = after.coefficients - before.coefficients;
  if (l.length > 0) {
    // Steps that turn back each time shrink a direction whose rate is
    // negative: its error alternates in sign, and the step that takes it
    // all the way is shortened by 1 / (1 + |rate|).
    const double cosine = CosineOf(change, l.change);
    const double rate = cosine <= -kParallel ? -length / l.length : length / l.length;
    l.steady = std::fabs(cosine) >= kParallel && l.rate != 0 && std::fabs(rate - l.rate) <= kSteadyRate * std::fabs(rate);
    l.rate = rate;
  }
  l.length = length;
  l.change = std::move(change);
}

std::string BadXWeight(const double* x_weight, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(x_weight[i] > 0)) {
      char weight[32];
      std::snprintf(weight, sizeof weight, "%g", x_weight[i]);
      return "the x weight of point " + std::to_string(i) + " is " + (std::isnan(x_weight[i]) ? "NaN" : weight) +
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

// A share as the refusal gives it: "2.5e-09".
std::string Share(double length, double sum) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g", sum > 0 ? length / std::sqrt(sum) : length);
  return text;
}

double ResidualVariance(double sum, const PolynomialFitDouble& fit) {
  return fit.degrees_of_freedom > 0 ? sum / static_cast<double>(fit.degrees_of_freedom) : kNaN;
}

}  // namespace

ErrorsInXFit FitErrorsInX(const double* x, const double* y, const double* x_weight, const double* y_weight,
                          std::size_t n, unsigned char order, const ErrorsInXOptions& options) {
  PolynomialFitDouble fit = FitPolynomial(x, y, y_weight, n, order, options.fixed, options.fit);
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

  Working w{x, y, x_weight, y_weight, n, internal::ThreadsFor(options.fit, n, kPointsForStepThreads),
            std::vector<double>(n), std::vector<double>(n), {}};
  w.columns.assign(std::max(1u, w.threads), std::vector<double>(3 * kBlock));
  double sum = FirstCorrections(w, fit);
  double previous_length = std::numeric_limits<double>::infinity();
  double last_length = 0;
  Lengthening lengthening;
  for (unsigned step = 1; step <= options.max_iterations; ++step) {
    // A lengthened step is the same weighted fit of targets moved past the
    // full step's by `stretch`, the corrections projected onto it from their
    // own Gauss-Newton steps towards it.
    const double stretch = NextStretch(lengthening, sum);
    PolynomialFitDouble next = ReducedFit(w, fit, stretch, order, options.fixed);
    if (!next.fitted) return Refused("at step " + std::to_string(step) + ": " + next.error, step);
    // Only the full step's fit is the reduced problem's fit at the point it
    // reaches, with its uncertainties: the answer is a full step that
    // settles.
    double alpha = 1;
    PolynomialFitDouble reached;
    StepSums sums = TryStep(w, fit, next, alpha, next);
    const StepSize size{std::sqrt(sums.moved), std::sqrt(sums.values), std::sqrt(sums.rounding)};
    // A step that raises S beyond its rounding is halved: the same weighted
    // fit of targets moved halfway from the current polynomial's values is
    // the half step in b.
    for (int halving = 0; sums.sum > sum * (1 + kRise) && halving < kMostHalvings; ++halving) {
      alpha /= 2;
      PolynomialFitDouble shorter = ReducedFit(w, fit, alpha, order, options.fixed);
      if (!shorter.fitted) return Refused("at step " + std::to_string(step) + ": " + shorter.error, step);
      // The corrections' steps are those of the full step, shortened alike.
      sums.sum = TryStep(w, fit, next, alpha, shorter).sum;
      reached = std::move(shorter);
    }
    if (alpha != 1) lengthening.allowed = false;
    w.correction.swap(w.trial);
    Record(lengthening, alpha == 1 ? stretch : 0, size.length, fit, alpha == 1 ? next : reached);
    fit = alpha == 1 ? std::move(next) : std::move(reached);
    sum = sums.sum;
    result.iterations = step;
    last_length = size.length;
    const bool settled = size.length <= kSettled * std::sqrt(sum) || size.length <= kRounding * size.values;
    // Steps that stop shrinking near the rounding of t = x + d (x far from
    // 0) have reached what the data's precision allows.
    const bool at_floor = size.length <= kFloor * size.rounding && size.length >= 0.9 * previous_length;
    previous_length = size.length;
    if (alpha == 1 && stretch == 1 && (settled || at_floor)) {
      result.converged = true;
      break;
    }
  }
  if (!result.converged) {
    return Refused("the fit with errors in x did not settle in " + std::to_string(options.max_iterations) +
                       " steps: the last still moved the fitted values by " + Share(last_length, sum) +
                       " of the root of the sum of squares.",
                   result.iterations);
  }
  result.sum_of_squares = sum;
  result.residual_variance = ResidualVariance(sum, fit);
  if (options.keep_corrections) result.corrections = std::move(w.correction);
  result.fit = std::move(fit);
  return result;
}

}  // namespace wls
