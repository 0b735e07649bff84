#include "wlsfit/fit_passes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "block_sums.h"
#include "chebyshev_basis.h"
#include "dense_algebra.h"
#include "fit_results.h"
#include "moment_layout.h"
#include "moment_scaling.h"
#include "moment_sums.h"
#include "refinement.h"
#include "sentence.h"
#include "survey.h"
#include "double_double.h"

// The accurate fit of double data as passes (see fit_passes.h): the survey,
// the moments in double-double, the solution with its error bounds, and
// the residual passes that refine it, each pass's sums exact across chunks.

namespace wls {

namespace {

using namespace internal;

// The basis the passes run in.
using Basis = ChebyshevBasis;

// A FitStep with its values as the double-doubles the passes compute with.
struct Step {
  std::string error;
  int passes = 0;
  bool refine = false, resum = false;
  double last_change = 0;
  std::vector<DoubleDouble> chebyshev, factor, inverse, held_directions, held_factor, held_basis;
  DoubleDouble mean, residual_squares, total_squares;
};

// The members of a step, named once for both directions: convert turns each
// value of one form into the other.
template <typename To, typename From, typename Convert>
To CopiedStep(const From& from, const Convert& convert) {
  To to;
  to.error = from.error;
  to.passes = from.passes;
  to.refine = from.refine;
  to.resum = from.resum;
  to.last_change = from.last_change;
  to.chebyshev = convert(from.chebyshev);
  to.factor = convert(from.factor);
  to.inverse = convert(from.inverse);
  to.held_directions = convert(from.held_directions);
  to.held_factor = convert(from.held_factor);
  to.held_basis = convert(from.held_basis);
  to.mean = convert(from.mean);
  to.residual_squares = convert(from.residual_squares);
  to.total_squares = convert(from.total_squares);
  return to;
}

Step Opened(const FitStep& state) {
  return CopiedStep<Step>(state, [](const auto& words) { return FromWords(words); });
}

FitStep Closed(const Step& step) {
  return CopiedStep<FitStep>(step, [](const auto& values) { return Words(values); });
}

constexpr double kNegligibleDoubleTerm = 0x1p-53;
// The double fit: refuses when G^-1, so the uncertainties, may be wrong by
// more than kDoubleInverseTolerance; refines when the bound on the
// coefficients' error passes kDoubleRefineAbove, until a correction moves
// them by less than kDoubleConverged; sums the residuals again when the
// residual or total sum of squares may be wrong by more than
// kDoubleSquaresTolerance.
constexpr double kDoubleInverseTolerance = 0x1p-44;
constexpr double kDoubleRefineAbove = 0x1p-56;
constexpr double kDoubleConverged = 0x1p-60;
// Below kDoubleFloor of a power's reach (see PowerReach) a correction is the
// rounding of double-double arithmetic itself, which no further pass removes:
// refinement stops there as it does below kDoubleConverged of the
// coefficient. When the corrections stop shrinking (each more than
// kDoubleStalled of the one before) short of both, the coefficients are kept
// if the last correction moved none by more than kDoubleAttained of its size
// (a quarter of a unit in its last place) or kDoubleReach of its reach, which
// with the final rounding keeps the promise of the header; else the fit is
// refused.
constexpr double kDoubleFloor = 0x1p-104;
constexpr double kDoubleStalled = 0.5;
constexpr double kDoubleAttained = 0x1p-55;
constexpr double kDoubleReach = 0x1p-102;
constexpr double kDoubleSquaresTolerance = 0x1p-46;

// ---- double data: the fit as passes

// A power of two 2^-e, e even when `even`, that brings `largest` to at most 1.
// Below 2^-1022 (subnormal weights or y) it stops at 2^1022, the largest
// even power a double holds: 2^1030 would be inf and every sum NaN, and
// 2^1022 brings the values to at least 2^-52, far from underflow.
double ScaleBelowOne(double largest, bool even, int& exponent) {
  exponent = 0;
  if (largest > 0) std::frexp(largest, &exponent);
  if (even && exponent % 2 != 0) ++exponent;
  exponent = std::max(exponent, -1022);
  return std::ldexp(1.0, -exponent);
}

// Weights scaled to at most 1 by an even power of two (so that the scale of
// the standard deviations is a power of two too) and y to below 1: every
// product of the passes stays far from overflow, and the result's bits are
// those of the unscaled sums.
struct DoubleScales {
  double y_scale, w_scale;
  int y_exponent, w_exponent;
};

DoubleScales ScalesOf(const FitPlan& plan) {
  DoubleScales scales{};
  scales.w_scale = ScaleBelowOne(plan.largest_weight, true, scales.w_exponent);
  scales.y_scale = ScaleBelowOne(plan.largest_y, false, scales.y_exponent);
  return scales;
}

std::size_t TermsOf(const FitPlan& plan) { return std::size_t{plan.order} + 1; }

bool SamePlan(const FitPlan& a, const FitPlan& b) {
  const auto same_term = [](const FixedTerm& u, const FixedTerm& v) { return u.power == v.power && u.value == v.value; };
  return a.error == b.error && a.order == b.order && a.points == b.points && a.used == b.used &&
         a.fixed.size() == b.fixed.size() && std::equal(a.fixed.begin(), a.fixed.end(), b.fixed.begin(), same_term) &&
         a.min_x == b.min_x && a.max_x == b.max_x && a.largest_weight == b.largest_weight &&
         a.largest_y == b.largest_y;
}

bool SameValues(const std::vector<DoubleDouble>& a, const std::vector<DoubleDouble>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](DoubleDouble u, DoubleDouble v) { return u.hi == v.hi && u.lo == v.lo; });
}

bool StepFitsPlan(const FitPlan& plan, const Step& step) {
  const std::size_t terms = TermsOf(plan);
  const std::size_t m = plan.fixed.size();
  return step.chebyshev.size() == terms && step.factor.size() == terms * terms &&
         step.inverse.size() == terms * terms && step.held_directions.size() == terms * m &&
         step.held_factor.size() == m * m && step.held_basis.size() == terms * m;
}

internal::BlockFunction MomentBlockOf(const FitPlan& plan) {
  const DoubleScales scales = ScalesOf(plan);
  return MomentBlock(ScalingOf(plan), TermsOf(plan), scales.y_scale, scales.w_scale);
}

}  // namespace

MomentScaling internal::MomentScalingOf(const FitPlan& plan) {
  const Scaling scaling = ScalingOf(plan);
  const DoubleScales scales = ScalesOf(plan);
  return {scaling.center, scaling.difference_scale, scaling.inverse_half_scaled, scales.y_scale, scales.w_scale};
}

namespace {

// A block's sum w r T(t), sum w r^2 and sum w (y - mean)^2, in that order.
internal::BlockFunction ResidualBlockOf(const FitPlan& plan, const std::vector<DoubleDouble>& a, DoubleDouble mean) {
  const Scaling scaling = ScalingOf(plan);
  const DoubleScales scales = ScalesOf(plan);
  return [scaling, scales, a, mean](const double* x, const double* y, const double* w, std::size_t count,
                                    DoubleDouble* totals) {
    const std::size_t terms = a.size();
    Residuals sums = NoResiduals(terms);
    std::vector<DoubleDouble> basis(terms);
    for (std::size_t i = 0; i < count; ++i) {
      const double weight = (w != nullptr ? w[i] : 1.0) * scales.w_scale;
      if (weight > 0) AddResidual<Basis>(x[i], y[i] * scales.y_scale, weight, scaling, a, mean, basis, sums);
    }
    const ResidualLayout layout{terms};
    std::copy(sums.correlation.begin(), sums.correlation.end(), totals);
    totals[layout.Squares()] = sums.squares_dd;
    totals[layout.TotalSquares()] = sums.total_squares;
  };
}

// What a change of each power's coefficient is measured against. A
// coefficient whose term counts is promised to a unit in its last place, so
// its own size. One whose term stays below kNegligibleDoubleTerm of the curve
// is promised only that its term is within that fraction of the curve's
// size; its own value is then rounding noise (an exact 0 comes out as some
// 1e-33) that no arithmetic refines to a fraction of itself, so its measure
// is the curve's size over the data, carried to its power. It counts as
// negligible below half the threshold: a converged value's error there is far
// below the other half, so its exact term is below the threshold too.
std::vector<double> RefinementSizes(const FitPlan& plan, const std::vector<DoubleDouble>& a,
                                    const std::vector<DoubleDouble>& powers) {
  const std::vector<double> curve = NegligibleSizes(a, plan, 1.0);
  std::vector<double> sizes(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    sizes[k] = std::abs(powers[k].hi) < kNegligibleDoubleTerm / 2 * curve[k] ? curve[k] : std::abs(powers[k].hi);
  }
  return sizes;
}

// The reach of power k: sum_j |M_kj| (sum_i |a_i| + max |y|), M the
// conversion from the Chebyshev form. Each residual pass rounds the curve's
// terms and y in double-double, so the corrections, and the Chebyshev
// coefficients with them, are known to some units of that rounding of the
// larger of the two; the conversion carries it into c_k by M's magnitudes, so
// c_k's error can only be promised to a fraction of this. At high orders or
// far from 0, where M is large and cancels, that fraction exceeds a unit in
// the last place of the small coefficients (the zero terms of an exact
// polynomial whose y were rounded); so it does where y is far larger than
// the curve (an odd term of data symmetric about 0).
std::vector<double> PowerReach(const FitPlan& plan, const std::vector<DoubleDouble>& conversion,
                               const std::vector<DoubleDouble>& a) {
  const std::size_t terms = a.size();
  double size = plan.largest_y * ScalesOf(plan).y_scale;
  for (const DoubleDouble& value : a) size += std::abs(value.hi);
  std::vector<double> reach(terms);
  for (std::size_t i = 0; i < terms; ++i) {
    double magnitude = 0;
    for (std::size_t k = i; k < terms; ++k) magnitude += std::abs(conversion[i * terms + k].hi);
    reach[i] = magnitude * size;
  }
  return reach;
}

// The largest change, as a multiple of its tolerance, that moving the
// Chebyshev coefficients a by `change` makes in a power's coefficient; the
// tolerance of power k is the larger of `fraction` of its measure
// (RefinementSizes) and `reach_fraction` of its reach (PowerReach). A held
// coefficient is set as given at the end, whatever the noise of its computed
// value, and is not measured.
double ChangeOfPowers(const FitPlan& plan, const std::vector<DoubleDouble>& a, const std::vector<double>& change,
                      double fraction, double reach_fraction) {
  const std::size_t terms = a.size();
  const std::vector<DoubleDouble> conversion = Basis::PowerConversion(ScalingOf(plan), terms);
  const std::vector<DoubleDouble> powers = ToPowers(conversion, a);
  const std::vector<double> sizes = RefinementSizes(plan, a, powers);
  const std::vector<double> reach = PowerReach(plan, conversion, a);
  std::vector<bool> held(terms, false);
  for (const FixedTerm& term : plan.fixed) held[term.power] = true;
  double largest = 0;
  for (std::size_t i = 0; i < terms; ++i) {
    // A power whose conversion overflows has a coefficient beyond a double,
    // which FinishFit refuses whatever the refinement does.
    if (held[i] || !std::isfinite(reach[i])) continue;
    double moved = 0;
    for (std::size_t k = i; k < terms; ++k) {
      if (change[k] != 0) moved += std::abs(conversion[i * terms + k].hi) * std::abs(change[k]);
    }
    const double tolerance = std::max(fraction * sizes[i], reach_fraction * reach[i]);
    // No change is within any tolerance, 0 included; NaN is beyond all.
    if (std::isnan(moved)) return std::numeric_limits<double>::infinity();
    if (moved > 0) largest = std::max(largest, moved / tolerance);
  }
  return largest;
}

// ---- fixed terms: C a = d, C the rows of the conversion for the held powers

struct Constraint {
  std::size_t count = 0;
  std::vector<DoubleDouble> rows;    // count x terms, row-major
  std::vector<DoubleDouble> values;  // d, in the units of the scaled y
};

Constraint ConstraintOf(const FitPlan& plan) {
  const std::size_t terms = TermsOf(plan);
  const std::vector<DoubleDouble> conversion = Basis::PowerConversion(ScalingOf(plan), terms);
  const DoubleScales scales = ScalesOf(plan);
  Constraint constraint;
  constraint.count = plan.fixed.size();
  for (const FixedTerm& term : plan.fixed) {
    for (std::size_t k = 0; k < terms; ++k) constraint.rows.push_back(conversion[term.power * terms + k]);
    constraint.values.push_back(Exact(term.value * scales.y_scale));
  }
  return constraint;
}

// The factors of the constrained solution from G's factor L: W = L^-1 C^T,
// S = W^T W = C G^-1 C^T = R R^T, H = G^-1 C^T = L^-T W and Q = W R^-T; false
// when C does not have full rank.
bool FactorConstraint(const Cholesky<DoubleDouble>& factor, const Constraint& constraint, Step& step) {
  const std::size_t terms = factor.size, m = constraint.count;
  std::vector<DoubleDouble> w(terms * m), h(terms * m);
  for (std::size_t j = 0; j < m; ++j) {
    const std::vector<DoubleDouble> row(constraint.rows.begin() + static_cast<std::ptrdiff_t>(j * terms),
                                        constraint.rows.begin() + static_cast<std::ptrdiff_t>((j + 1) * terms));
    const std::vector<DoubleDouble> wj = ForwardSolve(factor, row);
    const std::vector<DoubleDouble> hj = BackSolve(factor, wj);
    for (std::size_t i = 0; i < terms; ++i) {
      w[i * m + j] = wj[i];
      h[i * m + j] = hj[i];
    }
  }
  std::vector<DoubleDouble> schur(m * m);
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t b = 0; b < m; ++b) {
      DoubleDouble sum;
      for (std::size_t i = 0; i < terms; ++i) sum = sum + w[i * m + a] * w[i * m + b];
      schur[a * m + b] = sum;
    }
  }
  const Cholesky<DoubleDouble> r = CholeskyOf(schur, m);
  if (!r.positive) return false;
  std::vector<DoubleDouble> q(terms * m);
  for (std::size_t i = 0; i < terms; ++i) {
    const std::vector<DoubleDouble> row(w.begin() + static_cast<std::ptrdiff_t>(i * m),
                                        w.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
    const std::vector<DoubleDouble> qi = ForwardSolve(r, row);  // Q's row i: R^-1 W's row i
    std::copy(qi.begin(), qi.end(), q.begin() + static_cast<std::ptrdiff_t>(i * m));
  }
  step.held_directions = h;
  step.held_factor = r.lower;
  step.held_basis = q;
  return true;
}

// The nearest a' to a, in G's norm, with C a' = d: a - H S^-1 (C a - d).
void Project(const Constraint& constraint, const Step& step, std::vector<DoubleDouble>& a) {
  const std::size_t terms = a.size(), m = constraint.count;
  if (m == 0) return;
  std::vector<DoubleDouble> excess(m);
  for (std::size_t j = 0; j < m; ++j) {
    DoubleDouble sum = -constraint.values[j];
    for (std::size_t k = 0; k < terms; ++k) sum = sum + constraint.rows[j * terms + k] * a[k];
    excess[j] = sum;
  }
  Cholesky<DoubleDouble> r;
  r.lower = step.held_factor;
  r.size = m;
  r.positive = true;
  const std::vector<DoubleDouble> lambda = Solve(r, excess);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < m; ++j) a[i] = a[i] - step.held_directions[i * m + j] * lambda[j];
  }
}

// G^-1 - H S^-1 H^T = G^-1 - K K^T with K = H R^-T.
std::vector<DoubleDouble> ConstrainedInverse(const std::vector<DoubleDouble>& inverse, const Step& step,
                                             std::size_t terms, std::size_t m) {
  Cholesky<DoubleDouble> r;
  r.lower = step.held_factor;
  r.size = m;
  r.positive = true;
  std::vector<DoubleDouble> k(terms * m);
  for (std::size_t i = 0; i < terms; ++i) {
    const std::vector<DoubleDouble> row(step.held_directions.begin() + static_cast<std::ptrdiff_t>(i * m),
                                        step.held_directions.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
    const std::vector<DoubleDouble> ki = ForwardSolve(r, row);
    std::copy(ki.begin(), ki.end(), k.begin() + static_cast<std::ptrdiff_t>(i * m));
  }
  std::vector<DoubleDouble> result = inverse;
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      DoubleDouble sum;
      for (std::size_t c = 0; c < m; ++c) sum = sum + k[i * m + c] * k[j * m + c];
      result[i * terms + j] = result[i * terms + j] - sum;
    }
  }
  return result;
}

// sum w f^2 about the weighted mean of f (the constant term fitted) or about
// 0 (held), f = sum a_k T_k at the points: from G = L L^T, as |L^T a|^2 less
// (G a)_0^2 / G_00.
DoubleDouble FittedSquares(const Step& step, std::size_t terms, bool about_mean) {
  const std::vector<DoubleDouble>& l = step.factor;
  std::vector<DoubleDouble> lt_a(terms);  // L^T a
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t k = i; k < terms; ++k) lt_a[i] = lt_a[i] + l[k * terms + i] * step.chebyshev[k];
  }
  DoubleDouble squares;
  for (const DoubleDouble& value : lt_a) squares = squares + value * value;
  if (!about_mean) return squares;
  const DoubleDouble first = l[0] * lt_a[0];  // (G a)_0 = L_00 (L^T a)_0
  return squares - internal::Divide(first * first, l[0] * l[0]);
}

bool HoldsConstant(const FitPlan& plan) {
  return !plan.fixed.empty() && plan.fixed.front().power == 0;
}

}  // namespace

// ---- the double fit's passes

FitPlan PlanFit(const FitSurvey& survey, const std::vector<FixedTerm>& fixed) {
  FitPlan plan;
  plan.order = survey.order;
  plan.fixed = FixedTermsByPower(fixed);
  plan.points = survey.points;
  plan.used = survey.used;
  plan.min_x = survey.min_x;
  plan.max_x = survey.max_x;
  plan.largest_weight = survey.largest_weight;
  plan.largest_y = survey.largest_y;
  const std::size_t terms = TermsOf(plan);
  const std::string fixed_error = FixedTermsError(plan.order, plan.fixed);
  if (survey.has_error) {
    plan.error = survey.error;
  } else if (!fixed_error.empty()) {
    plan.error = fixed_error;
  } else if (survey.distinct.size() < terms) {
    // Held terms or not, the method solves with the Gram matrix of every
    // term, which needs as many distinct x.
    plan.error = TooFewDistinct(terms, survey.distinct.size());
  } else if (!std::isfinite(survey.max_x - survey.min_x)) {
    plan.error = "the x of the points span more than a double can hold.";
  }
  return plan;
}

// Why the sums of a pass or its solution left a double's range though the
// survey found every point finite. Held coefficients far beyond the data
// make residuals whose squares overflow (x^0 held at 1e308 where y is at most
// 8); weights too unequal for double-double (1e-10 beside 1e300) leave the
// solution wild; else the x are too unevenly spread for it.
std::string BeyondRangeReason(const FitPlan& plan, double heavy, std::size_t used) {
  const double reach_x = std::max(std::abs(plan.min_x), std::abs(plan.max_x));
  const FixedTerm* farthest = nullptr;
  double farthest_size = 0;
  for (const FixedTerm& term : plan.fixed) {
    double size = std::abs(term.value);
    for (unsigned k = 0; k < term.power; ++k) size *= reach_x;
    if (farthest == nullptr || size > farthest_size) farthest = &term, farthest_size = size;
  }
  if (farthest != nullptr && !(farthest_size <= 0x1p500 * std::max(plan.largest_y, 1.0))) {
    return Sentence("the coefficient of x^", unsigned{farthest->power}, " is held at ", farthest->value,
                    ", so far from the data (y at most ", plan.largest_y,
                    ") that the squares of the residuals are beyond a double's range.");
  }
  if (!EqualWeights(heavy, used)) {
    return Sentence("the weights span too many orders of magnitude (the largest is ", plan.largest_weight,
                    ") for the fit's sums to stay within a double's range, even in double-double precision.");
  }
  return Sentence("the x of the points, from ", plan.min_x, " to ", plan.max_x,
                  ", are spread too unevenly for the fit's sums to stay within a double's range, even in "
                  "double-double precision.");
}

// A pass's sum that is not finite: its points are not those the survey saw
// if one of them lies outside what the survey found, and else
// BeyondRangeReason says why.
std::string ChunkSumsReason(const FitPlan& plan, const double* x, const double* y, const double* weight,
                            std::size_t n, std::size_t first) {
  double total = 0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weight != nullptr ? weight[i] : 1.0;
    if (w == 0) continue;
    if (IsBadPoint(x[i], y[i], w) || w > plan.largest_weight || x[i] < plan.min_x || x[i] > plan.max_x ||
        std::abs(y[i]) > plan.largest_y) {
      return Sentence("the points of a chunk are not those the survey saw: point ", first + i,
                      " has changed since.");
    }
    total += w;
    ++used;
  }
  return BeyondRangeReason(plan, total / plan.largest_weight, used);
}

FitMoments MomentChunk(const FitPlan& plan, const double* x, const double* y, const double* weight, std::size_t n,
                       std::size_t first) {
  FitMoments moments;
  moments.plan = plan;
  moments.sums = internal::NoBlockSums(plan.points, MomentValues(TermsOf(plan)));
  moments.error = plan.error.empty() ? internal::AddChunk(moments.sums, x, y, weight, n, first, MomentBlockOf(plan))
                                     : plan.error;
  if (moments.error == internal::kNotSurveyed) moments.error = ChunkSumsReason(plan, x, y, weight, n, first);
  return moments;
}

FitMoments Merge(const FitMoments& a, const FitMoments& b) {
  if (!a.error.empty()) return a;
  if (!b.error.empty()) return b;
  FitMoments merged = a;
  merged.error = SamePlan(a.plan, b.plan) ? internal::MergeInto(merged.sums, b.sums, MomentBlockOf(a.plan)) : kOtherFit;
  return merged;
}

// Only the order may differ: the scaling of x, y and the weights, which the
// moments depend on, comes from the rest of the plan.
bool SamePlanBesidesOrder(FitPlan a, const FitPlan& b) {
  a.order = b.order;
  return a.fixed.empty() && b.fixed.empty() && SamePlan(a, b);
}

FitMoments MomentsForOrder(const FitMoments& moments, const FitPlan& lower) {
  FitMoments result;
  result.plan = lower;
  if (!moments.error.empty()) {
    result.error = moments.error;
    return result;
  }
  const std::size_t terms = TermsOf(moments.plan), lower_terms = TermsOf(lower);
  if (!lower.error.empty() || lower_terms > terms || !SamePlanBesidesOrder(moments.plan, lower)) {
    result.error = !lower.error.empty() ? lower.error : std::string(kOtherFit);
    return result;
  }
  // The lower order's totals are the first of the moments and of the
  // right-hand sides, and sum w y^2 (moment_layout.h). The points that wait
  // for the rest of their block are kept as they are: the lower order's
  // blocks take them when they are complete.
  result.sums = moments.sums;
  std::vector<ExactSum>& totals = result.sums.totals;
  std::vector<ExactSum> kept;
  const MomentLayout layout = MomentLayoutOf(terms), lower_layout = MomentLayoutOf(lower_terms);
  kept.reserve(lower_layout.Values());
  for (std::size_t k = 0; k < lower_layout.moments; ++k) kept.push_back(totals[k]);
  for (std::size_t k = 0; k < lower_terms; ++k) kept.push_back(totals[layout.Rhs(k)]);
  kept.push_back(totals[layout.Squares()]);
  totals = std::move(kept);
  return result;
}

namespace {

Step Solved(const FitPlan& plan, const FitMoments& moments) {
  Step step;
  const std::size_t terms = TermsOf(plan);
  std::vector<DoubleDouble> totals;
  step.error = !plan.error.empty()            ? plan.error
               : !moments.error.empty()       ? moments.error
               : !SamePlan(plan, moments.plan) ? std::string(kOtherFit)
                                               : internal::Totals(moments.sums, totals);
  if (!step.error.empty()) return step;
  const internal::MomentSums sums = MomentsOf(totals, terms);
  const Cholesky<DoubleDouble> factor = CholeskyOf(Basis::Gram(sums.moment, terms), terms);
  const double heavy = sums.moment[0].hi / (plan.largest_weight * ScalesOf(plan).w_scale);
  if (!factor.positive) {
    step.error = CoefficientsApartReason(heavy, plan.largest_weight, terms, "double-double");
    return step;
  }
  std::vector<DoubleDouble> a = Solve(factor, sums.rhs);
  std::vector<DoubleDouble> inverse = InverseOf(factor);
  step.factor = factor.lower;
  const Constraint constraint = ConstraintOf(plan);
  if (constraint.count > 0) {
    if (!FactorConstraint(factor, constraint, step)) {
      step.error = "the coefficients that are held leave the others undetermined.";
      return step;
    }
  }

  // The error bounds of what the moments carry into the results.
  const double weights = sums.moment[0].hi, squares = sums.squares.hi;
  const double entry_error = MomentError(plan.used, sums.moment.size());
  if (InverseErrorBound(inverse, terms, entry_error * weights) > kDoubleInverseTolerance) {
    step.error = InexactInverseReason(heavy, plan.used, plan.min_x, plan.max_x, "12");
    return step;
  }
  const std::vector<double> rows = InverseRowSums(inverse, terms);
  double size_of_a = 0, explained_size = 0;
  DoubleDouble explained;
  for (std::size_t k = 0; k < terms; ++k) {
    size_of_a += std::abs(a[k].hi);
    explained_size += std::abs(a[k].hi * sums.rhs[k].hi);
    explained = explained + a[k] * sums.rhs[k];
  }
  std::vector<double> a_bounds(terms);
  for (std::size_t k = 0; k < terms; ++k) {
    a_bounds[k] = entry_error * rows[k] * (std::sqrt(weights * squares) + weights * size_of_a);
  }
  step.mean = internal::Divide(sums.rhs[0], sums.moment[0]);
  step.residual_squares = sums.squares - explained;
  step.total_squares = sums.squares - step.mean * sums.rhs[0];
  if (constraint.count > 0) {
    // sum w r^2 = sum w y^2 - 2 a.b + a^T G a for a that does not solve G a = b.
    Project(constraint, step, a);
    step.chebyshev = a;
    DoubleDouble ab;
    explained_size = 0;
    for (std::size_t k = 0; k < terms; ++k) {
      ab = ab + a[k] * sums.rhs[k];
      explained_size += 2 * std::abs(a[k].hi * sums.rhs[k].hi);
    }
    const DoubleDouble fitted = FittedSquares(step, terms, false);
    explained_size += fitted.hi;
    step.residual_squares = sums.squares - (ab + ab - fitted);
    inverse = ConstrainedInverse(inverse, step, terms, constraint.count);
  }
  const double squares_error = 4 * entry_error * (squares + explained_size);
  step.refine = ChangeOfPowers(plan, a, a_bounds, kDoubleRefineAbove, kDoubleFloor) > 1;
  step.resum = !(squares_error < kDoubleSquaresTolerance * step.residual_squares.hi) ||
               !(squares_error < kDoubleSquaresTolerance * step.total_squares.hi);
  for (const DoubleDouble& value : a) {
    if (!std::isfinite(value.hi)) {
      step.error = BeyondRangeReason(plan, heavy, plan.used);
      return step;
    }
  }
  step.chebyshev = a;
  step.inverse = inverse;
  return step;
}

}  // namespace

FitStep SolveMoments(const FitPlan& plan, const FitMoments& moments) { return Closed(Solved(plan, moments)); }

bool NeedsResiduals(const FitStep& step) {
  return step.error.empty() && (step.refine || (step.resum && step.passes == 0));
}

FitResiduals ResidualChunk(const FitPlan& plan, const FitStep& step, const double* x, const double* y,
                           const double* weight, std::size_t n, std::size_t first) {
  FitResiduals residuals;
  residuals.plan = plan;
  residuals.chebyshev = step.chebyshev;
  residuals.mean = step.mean;
  residuals.sums = internal::NoBlockSums(plan.points, ResidualLayout{TermsOf(plan)}.Values());
  const Step opened = Opened(step);
  residuals.error = !plan.error.empty()            ? plan.error
                    : !step.error.empty()          ? step.error
                    : !StepFitsPlan(plan, opened)  ? std::string(kOtherFit)
                                                   : internal::AddChunk(residuals.sums, x, y, weight, n, first,
                                                                   ResidualBlockOf(plan, opened.chebyshev, opened.mean));
  if (residuals.error == internal::kNotSurveyed) residuals.error = ChunkSumsReason(plan, x, y, weight, n, first);
  return residuals;
}

FitResiduals Merge(const FitResiduals& a, const FitResiduals& b) {
  if (!a.error.empty()) return a;
  if (!b.error.empty()) return b;
  FitResiduals merged = a;
  const std::vector<DoubleDouble> chebyshev = FromWords(a.chebyshev);
  const DoubleDouble mean = FromWords(a.mean);
  const bool same = SamePlan(a.plan, b.plan) && SameValues(chebyshev, FromWords(b.chebyshev)) &&
                    SameValues({mean}, {FromWords(b.mean)});
  merged.error = same ? internal::MergeInto(merged.sums, b.sums, ResidualBlockOf(a.plan, chebyshev, mean)) : kOtherFit;
  return merged;
}

namespace {

Step Refined(const FitPlan& plan, const Step& step, const FitResiduals& residuals) {
  Step next = step;
  const std::size_t terms = TermsOf(plan);
  std::vector<DoubleDouble> totals;
  next.error = !step.error.empty()                                 ? step.error
               : !residuals.error.empty()                          ? residuals.error
               : !StepFitsPlan(plan, step) || !SamePlan(plan, residuals.plan) ||
                       !SameValues(step.chebyshev, FromWords(residuals.chebyshev)) ||
                       !SameValues({step.mean}, {FromWords(residuals.mean)}) ? std::string(kOtherFit)
                                                                   : internal::Totals(residuals.sums, totals);
  if (!next.error.empty()) return next;
  const ResidualLayout layout{terms};
  next.residual_squares = totals[layout.Squares()];
  next.total_squares = totals[layout.TotalSquares()];
  ++next.passes;
  next.resum = false;
  if (!step.refine) return next;
  Cholesky<DoubleDouble> factor;
  factor.lower = step.factor;
  factor.size = terms;
  factor.positive = true;
  const std::vector<DoubleDouble> correction =
      Solve(factor, std::vector<DoubleDouble>(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(terms)));
  for (std::size_t k = 0; k < terms; ++k) next.chebyshev[k] = next.chebyshev[k] + correction[k];
  Project(ConstraintOf(plan), next, next.chebyshev);
  std::vector<double> moved(terms);
  for (std::size_t k = 0; k < terms; ++k) {
    moved[k] = plan.fixed.empty() ? std::abs(correction[k].hi) : std::abs(Sum(next.chebyshev[k] - step.chebyshev[k]));
  }
  const double change = ChangeOfPowers(plan, next.chebyshev, moved, kDoubleConverged, kDoubleFloor);
  const bool stalled = step.last_change > 0 && !(change < kDoubleStalled * step.last_change);
  next.last_change = change;
  next.refine = change > 1;
  if (next.refine && (stalled || next.passes == kMaxRefinements)) {
    next.refine = false;
    if (ChangeOfPowers(plan, next.chebyshev, moved, kDoubleAttained, kDoubleReach) > 1) {
      next.error = "the Gram matrix is too ill-conditioned for the coefficients to keep a double's precision, "
                   "even in double-double.";
    }
  }
  return next;
}

}  // namespace

FitStep Refine(const FitPlan& plan, const FitStep& step, const FitResiduals& residuals) {
  return Closed(Refined(plan, Opened(step), residuals));
}

PolynomialFitDouble FinishFit(const FitPlan& plan, const FitStep& state) {
  const Step step = Opened(state);
  if (!plan.error.empty()) return Refusal<double>(plan.error);
  if (!step.error.empty()) return Refusal<double>(step.error);
  if (!StepFitsPlan(plan, step)) return Refusal<double>(kOtherFit);
  if (NeedsResiduals(state)) return Refusal<double>("the fit needs another pass over the residuals.");
  const std::size_t terms = TermsOf(plan);
  const Scaling scaling = ScalingOf(plan);
  const DoubleScales scales = ScalesOf(plan);
  const std::vector<DoubleDouble> conversion = Basis::PowerConversion(scaling, terms);
  const std::vector<DoubleDouble> powers = ToPowers(conversion, step.chebyshev);
  const DoubleDouble residual_squares = step.residual_squares.hi < 0 ? DoubleDouble{} : step.residual_squares;
  // With terms held, R^2 is the fitted polynomial's share of the sum of
  // squares, sum w f^2 / (sum w f^2 + sum w r^2), f about its mean (or about
  // 0 when the constant is held): what R reports for such a model.
  DoubleDouble total_squares = step.total_squares.hi < 0 ? DoubleDouble{} : step.total_squares;
  if (!plan.fixed.empty()) {
    const DoubleDouble fitted = FittedSquares(step, terms, !HoldsConstant(plan));
    total_squares = (fitted.hi > 0 ? fitted : DoubleDouble{}) + residual_squares;
  }

  PolynomialFitDouble fit;
  fit.points_used = plan.used;
  fit.degrees_of_freedom = plan.used - (terms - plan.fixed.size());
  // No degree of freedom left: the residual variance is not known at all
  // (0 would read as known exactly), so it is NaN, and so is every
  // uncertainty it scales.
  const DoubleDouble variance = fit.degrees_of_freedom > 0
                                    ? internal::Divide(residual_squares, Exact(double(fit.degrees_of_freedom)))
                                    : DoubleDouble{std::numeric_limits<double>::quiet_NaN(), 0};
  const int y_exponent = scales.y_exponent;
  const auto in_units_of_y = [&](DoubleDouble value, int y_powers) { return std::ldexp(Sum(value), y_powers * y_exponent); };
  fit.coefficients.resize(static_cast<Index>(terms));
  std::vector<bool> held(terms, false);
  for (const FixedTerm& term : plan.fixed) held[term.power] = true;
  for (std::size_t k = 0; k < terms; ++k) {
    const double coefficient = in_units_of_y(powers[k], 1);
    if (!std::isfinite(coefficient)) {
      return Refusal<double>(Sentence("the coefficient of x^", k, " does not fit in a double."));
    }
    fit.coefficients(static_cast<Index>(k)) = coefficient;
  }
  for (const FixedTerm& term : plan.fixed) fit.coefficients(term.power) = term.value;
  // In rows scaled by powers of two, so that no product passes a double's
  // range on the way: an entry beyond it comes out as an infinity of its
  // sign, and the coefficients stand.
  const std::vector<int> rows = RowExponents(conversion, terms);
  const std::vector<DoubleDouble> covariance = PowerCovariance(ScaledRows(conversion, rows), step.inverse, terms);
  fit.covariance.resize(static_cast<Index>(terms), static_cast<Index>(terms));
  fit.standard_deviations.resize(static_cast<Index>(terms));
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      const double value = held[i] || held[j] ? 0.0
                                              : std::ldexp(Sum(covariance[i * terms + j] * variance),
                                                           rows[i] + rows[j] + 2 * y_exponent);
      fit.covariance(static_cast<Index>(i), static_cast<Index>(j)) = value;
    }
    fit.standard_deviations(static_cast<Index>(i)) =
        held[i] ? 0.0
                : std::ldexp(std::sqrt(NotBelowZero(Sum(covariance[i * terms + i] * variance))), rows[i] + y_exponent);
  }
  FillUnscaledCovariance(covariance, rows, held, scales.w_exponent, fit);
  fit.residual_standard_deviation = std::ldexp(std::sqrt(Sum(variance)), scales.w_exponent / 2 + y_exponent);
  // The weighted mean explains nothing by definition; its sums of squares,
  // formed by different roads, need not cancel to 0.
  fit.r_squared = terms == 1                ? 0.0
                  : total_squares.hi > 0 ? Sum(DoubleDouble{1} - internal::Divide(residual_squares, total_squares))
                                         : 1.0;
  std::vector<double> chebyshev(terms), chebyshev_covariance(terms * terms);
  for (std::size_t k = 0; k < terms; ++k) chebyshev[k] = in_units_of_y(step.chebyshev[k], 1);
  for (std::size_t i = 0; i < terms * terms; ++i) chebyshev_covariance[i] = in_units_of_y(step.inverse[i] * variance, 2);
  // G of the scaled weights times 2^w_exponent, so its factor times the half
  // power, exactly (w_exponent is even).
  FillChebyshevForm(scaling, chebyshev, chebyshev_covariance, Rounded(step.factor, scales.w_exponent / 2), fit);
  const std::vector<double> basis = Rounded(step.held_basis);
  fit.chebyshev_fixed = Eigen::Map<const Eigen::Matrix<double, -1, -1, Eigen::RowMajor>>(
      basis.data(), static_cast<Index>(terms), static_cast<Index>(plan.fixed.size()));
  fit.fitted = true;
  return fit;
}

}  // namespace wls
