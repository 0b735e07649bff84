#include "wlsfit/polynomial_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "block_sums.h"
#include "chebyshev_basis.h"
#include "dense_algebra.h"
#include "fit_results.h"
#include "moment_layout.h"
#include "moment_sums.h"
#include "refinement.h"
#include "sentence.h"
#include "survey.h"
#include "threads.h"
#include "double_double.h"
#include "wlsfit/fit_passes.h"

// The fit runs in the Chebyshev polynomials T_k of t = (x - center) / half,
// center and half the middle and half the spread of the x of positive weight:
//
// 1. A first pass checks the points, counts their distinct x up to order + 1
//    and sums the weights and the weighted y.
// 2. A second pass sums, in double, the Gram matrix G = sum w T(t) T(t)^T and
//    the right-hand side sum w T(t) (y - mean y); Cholesky gives the
//    coefficients a. The residual sum of squares follows from the same sums.
// 3. When the bound on the error of a, carried into the powers of x, is not
//    far below a float's resolution, or the residual sum is a small
//    difference of large ones, refinement passes follow: each computes the
//    residuals r = y - sum a_k T_k(t) and sum w r T(t) in double-double from
//    x itself, and corrects a by G^-1 times that sum, until the correction no
//    longer shows in the coefficients.
// 4. The conversion to powers of x, sum_k a_k T_k((x - center) / half), is
//    made in double-double and rounded to float once; the covariance is
//    M G^-1 M^T s^2, M that conversion, in double-double too.
//
// All arithmetic is plain double operations in a fixed order, never fused.


namespace wls {

namespace {

using namespace internal;

constexpr double kDoubleEpsilon = std::numeric_limits<double>::epsilon();
// Refinement goes on until a correction moves no coefficient by more than
// this fraction of its size, and starts when the error bound of the first
// solution exceeds kRefineAbove.
constexpr double kConverged = 0x1p-44;
constexpr double kRefineAbove = 0x1p-28;
// Where the float fit's threads start.
constexpr std::size_t kFloatPointsForThreads = internal::kPointsForThreads;
// The residual sum from the Gram sums is trusted when the total sum of squares
// exceeds it by no more than this factor.
constexpr double kTrustedCancellation = 0x1p20;
// The float fit sums G again in double-double when its inverse may be wrong
// by more than this.
constexpr double kInverseTolerance = 0x1p-27;

// ---- pass 1: the checks and the sums of the weights

// The passes of the float data go in the chunks of threads.h: each chunk's
// sums from zero, in the order one pass over its points takes, then the
// chunks' sums added in chunk order. A fit of at most kThreadChunk points is
// one such pass; the threads change only where a chunk is computed.

// The survey of the float data: the double fit's record and loop, with the
// sums of the weights and the weighted y besides.
struct Survey {
  FitSurvey points;
  WeightSums sums;
};

template <typename Source>
Survey SurveyPoints(const Source& source, std::size_t terms, unsigned threads) {
  const auto order = static_cast<unsigned char>(terms - 1);
  std::vector<Survey> chunks = internal::ChunkStates<Survey>(source.size(), threads, [&](std::size_t first, std::size_t count) {
    Survey survey;
    survey.points.order = order;
    SurveyRange<true>(source, first, count, 0, survey.points, survey.sums);
    return survey;
  });
  Survey survey = std::move(chunks.front());
  for (std::size_t c = 1; c < chunks.size(); ++c) {
    survey.points = Merge(survey.points, chunks[c].points);
    survey.sums.total_weight += chunks[c].sums.total_weight;
    survey.sums.weighted_y += chunks[c].sums.weighted_y;
  }
  if (survey.points.error.empty() && survey.points.distinct.size() < terms) {
    survey.points.error = TooFewDistinct(terms, survey.points.distinct.size());
  }
  return survey;
}

// ---- pass 2: the Gram matrix in double

struct Normal {
  std::vector<double> gram;  // terms x terms, row-major, symmetric
  std::vector<double> rhs;   // sum w T(t) (y - mean)
  double total_squares = 0;  // sum w (y - mean)^2
};

// Two points at a time, the even-numbered in the first lane and the
// odd-numbered in the second, each lane an ordinary double operation.
#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
#else
struct Pair {
  double lane[2];
  double operator[](int i) const { return lane[i]; }
  friend Pair operator+(Pair a, Pair b) { return {{a.lane[0] + b.lane[0], a.lane[1] + b.lane[1]}}; }
  friend Pair operator-(Pair a, Pair b) { return {{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1]}}; }
  friend Pair operator*(Pair a, Pair b) { return {{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1]}}; }
  Pair& operator+=(Pair b) { return *this = *this + b; }
};
#endif


// A point of weight 0 is read as the middle of the data at the mean, so
// that whatever its x and y it adds exact zeros.
template <typename Source>
void LoadPoint(const Source& source, std::size_t i, const Scaling& scaling, double mean, double& t,
               double& deviation, double& weight) {
  const double w = source.W(i);
  const bool used = w > 0;
  weight = used ? w : 0.0;
  t = used ? (source.X(i) - scaling.center) * scaling.inverse_half : 0.0;
  deviation = used ? source.Y(i) - mean : 0.0;
}

// The Gram matrix from the moments m_k = sum w T_k(t), k <= 2 order, since
// T_i T_j = (T_(i+j) + T_|i-j|) / 2: 2 order + 1 sums instead of
// (order + 1)(order + 2) / 2. Compile-time sizes for the orders fitted most,
// so that the sums stay in registers; kTerms 0 serves the rest.
template <typename Basis, std::size_t kTerms>
struct NormalLanes {
  std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, Basis::Moments(kTerms)>> moment{};
  std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, kTerms>> rhs{};
  Pair squares{};
};

// The lanes of the points first to first + count - 1 (first even), from zero.
template <typename Basis, std::size_t kTerms, typename Source>
NormalLanes<Basis, kTerms> NormalLanesOf(const Source& points, std::size_t first, std::size_t count, const Scaling& scaling,
                                  double mean, std::size_t runtime_terms) {
  const std::size_t terms = kTerms > 0 ? kTerms : runtime_terms;
  const std::size_t moments = Basis::Moments(terms);
  // The sums are locals, copied out at the end, so that they stay in
  // registers.
  NormalLanes<Basis, kTerms> sums;
  decltype(sums.moment) basis{};
  if constexpr (kTerms == 0) {
    basis.assign(moments, Pair{});
    sums.moment.assign(moments, Pair{});
    sums.rhs.assign(terms, Pair{});
  }
  auto moment = sums.moment;
  auto rhs = sums.rhs;
  Pair squares{};
  const std::size_t end = first + count;
  for (std::size_t i = first; i < end; i += 2) {
    double t[2] = {0, 0}, deviation[2] = {0, 0}, weight[2] = {0, 0};
    LoadPoint(points, i, scaling, mean, t[0], deviation[0], weight[0]);
    if (i + 1 < end) LoadPoint(points, i + 1, scaling, mean, t[1], deviation[1], weight[1]);
    const Pair x = {t[0], t[1]}, w = {weight[0], weight[1]}, dy = {deviation[0], deviation[1]};
    Basis::LaneValuesAt(x, Pair{1, 1}, basis.data(), moments);
    const Pair weighted_deviation = w * dy;
    for (std::size_t k = 0; k < moments; ++k) moment[k] += w * basis[k];
    for (std::size_t k = 0; k < terms; ++k) rhs[k] += weighted_deviation * basis[k];
    squares += weighted_deviation * dy;
  }
  sums.moment = moment;
  sums.rhs = rhs;
  sums.squares = squares;
  return sums;
}

template <typename Basis, std::size_t kTerms, typename Source>
Normal NormalSumsOf(const Source& points, const Scaling& scaling, double mean, std::size_t runtime_terms,
                    unsigned threads) {
  const std::size_t terms = kTerms > 0 ? kTerms : runtime_terms;
  const std::size_t moments = Basis::Moments(terms);
  std::vector<NormalLanes<Basis, kTerms>> chunks =
      internal::ChunkStates<NormalLanes<Basis, kTerms>>(points.size(), threads, [&](std::size_t first, std::size_t count) {
        return NormalLanesOf<Basis, kTerms>(points, first, count, scaling, mean, terms);
      });
  NormalLanes<Basis, kTerms> lanes = std::move(chunks.front());
  for (std::size_t c = 1; c < chunks.size(); ++c) {
    for (std::size_t k = 0; k < moments; ++k) lanes.moment[k] += chunks[c].moment[k];
    for (std::size_t k = 0; k < terms; ++k) lanes.rhs[k] += chunks[c].rhs[k];
    lanes.squares += chunks[c].squares;
  }
  Normal normal;
  normal.gram.assign(terms * terms, 0);
  normal.rhs.resize(terms);
  for (std::size_t k = 0; k < terms; ++k) normal.rhs[k] = lanes.rhs[k][0] + lanes.rhs[k][1];
  normal.total_squares = lanes.squares[0] + lanes.squares[1];
  std::vector<double> m(moments);
  for (std::size_t k = 0; k < moments; ++k) m[k] = lanes.moment[k][0] + lanes.moment[k][1];
  Basis::Gram(m, terms, normal.gram);
  return normal;
}

template <typename Basis, typename Source>
Normal NormalSums(const Source& points, const Scaling& scaling, double mean, std::size_t terms, unsigned threads) {
  switch (terms) {
    case 1: return NormalSumsOf<Basis, 1>(points, scaling, mean, terms, threads);
    case 2: return NormalSumsOf<Basis, 2>(points, scaling, mean, terms, threads);
    case 3: return NormalSumsOf<Basis, 3>(points, scaling, mean, terms, threads);
    case 4: return NormalSumsOf<Basis, 4>(points, scaling, mean, terms, threads);
    case 5: return NormalSumsOf<Basis, 5>(points, scaling, mean, terms, threads);
    case 6: return NormalSumsOf<Basis, 6>(points, scaling, mean, terms, threads);
    default: return NormalSumsOf<Basis, 0>(points, scaling, mean, terms, threads);
  }
}


// The largest change, relative to each coefficient's size, that moving the
// Chebyshev coefficients by `change` (each by at most `bound` when bound is
// positive) makes in the powers of x.
double LargestRelativeChange(const std::vector<DoubleDouble>& conversion, const std::vector<double>& change,
                             const std::vector<DoubleDouble>& powers, const std::vector<double>& negligible) {
  const std::size_t terms = powers.size();
  double largest = 0;
  for (std::size_t i = 0; i < terms; ++i) {
    double moved = 0;
    for (std::size_t k = i; k < terms; ++k) moved += std::abs(conversion[i * terms + k].hi) * std::abs(change[k]);
    largest = std::max(largest, moved / std::max(std::abs(powers[i].hi), negligible[i]));
  }
  return largest;
}


// The residual sums of the points first to first + count - 1, from zero.
template <typename Basis, typename Source>
Residuals ResidualRange(const Source& points, std::size_t first, std::size_t count, const Scaling& scaling,
                        const std::vector<DoubleDouble>& a) {
  Residuals sums = NoResiduals(a.size());
  std::vector<DoubleDouble> basis(a.size());
  for (std::size_t i = first; i < first + count; ++i) {
    const double weight = points.W(i);
    if (weight > 0) AddResidual<Basis>(points.X(i), points.Y(i), weight, scaling, a, DoubleDouble{}, basis, sums);
  }
  return sums;
}

template <typename Basis, typename Source>
Residuals ResidualSums(const Source& points, const Scaling& scaling, const std::vector<DoubleDouble>& a,
                       unsigned threads) {
  std::vector<Residuals> chunks = internal::ChunkStates<Residuals>(points.size(), threads, [&](std::size_t first, std::size_t count) {
    return ResidualRange<Basis>(points, first, count, scaling, a);
  });
  Residuals sums = std::move(chunks.front());
  for (std::size_t c = 1; c < chunks.size(); ++c) {
    const Residuals& next = chunks[c];
    for (std::size_t k = 0; k < a.size(); ++k) sums.correlation[k] = sums.correlation[k] + next.correlation[k];
    sums.squares += next.squares;
    sums.squares_dd = sums.squares_dd + next.squares_dd;
    sums.total_squares = sums.total_squares + next.total_squares;
  }
  return sums;
}


// The moments of float data: widened into blocks of doubles, summed as the
// double data's are.
template <typename Source>
internal::MomentSums SumMoments(const Source& source, const Scaling& scaling, std::size_t terms, unsigned threads) {
  const internal::BlockFunction block = MomentBlock(scaling, terms, 1, 1);
  const std::size_t n = source.size();
  // The blocks' totals are exact: the chunks merge in any order.
  std::vector<BlockSums> chunks = internal::ChunkStates<BlockSums>(n, threads, [&](std::size_t first, std::size_t count) {
    BlockSums sums = internal::NoBlockSums(n, MomentValues(terms));
    double x[internal::kMomentBlock], y[internal::kMomentBlock], w[internal::kMomentBlock];
    for (std::size_t start = first; start < first + count; start += internal::kMomentBlock) {
      const std::size_t length = std::min(internal::kMomentBlock, first + count - start);
      for (std::size_t i = 0; i < length; ++i) {
        x[i] = source.X(start + i);
        y[i] = source.Y(start + i);
        w[i] = source.W(start + i);
      }
      internal::AddChunk(sums, x, y, w, length, start, block);
    }
    return sums;
  });
  BlockSums sums = std::move(chunks.front());
  for (std::size_t c = 1; c < chunks.size(); ++c) internal::MergeInto(sums, chunks[c], block);
  std::vector<DoubleDouble> totals;
  internal::Totals(sums, totals);
  return MomentsOf(totals, terms);
}

// ---- float data: the Gram matrix in double, refined

template <typename Basis, typename Source>
PolynomialFit FitFloatData(const Source& points, unsigned char order, const FitOptions& options) {
  const std::size_t terms = std::size_t{order} + 1;
  const unsigned threads = internal::ChunkThreads(options, points.size(), kFloatPointsForThreads);
  const Survey surveyed = SurveyPoints(points, terms, threads);
  const FitSurvey& survey = surveyed.points;
  if (!survey.error.empty()) return Refusal<float>(survey.error);

  const Scaling scaling = ScalingOf(survey);
  const double mean = surveyed.sums.weighted_y / surveyed.sums.total_weight;
  const Normal normal = NormalSums<Basis>(points, scaling, mean, terms, threads);
  const Cholesky<double> factor = CholeskyOf(normal.gram, terms);
  const double heavy = surveyed.sums.total_weight / survey.largest_weight;
  if (!factor.positive) {
    return Refusal<float>(CoefficientsApartReason(heavy, survey.largest_weight, terms, "double"));
  }
  const std::vector<double> solution = Solve(factor, normal.rhs);

  std::vector<DoubleDouble> a(terms);
  for (std::size_t k = 0; k < terms; ++k) a[k] = Exact(solution[k]);
  a[0] = a[0] + Exact(mean);
  double explained = 0;
  for (std::size_t k = 0; k < terms; ++k) explained += solution[k] * normal.rhs[k];
  double residual_squares = std::max(0.0, normal.total_squares - explained);

  // The uncertainties need G^-1 to a float's precision. Where the double sums
  // cannot promise that (weights spanning many orders of magnitude: the heavy
  // points swamp what the light ones add to G), G is summed again in
  // double-double, and then the double solution cannot be trusted either: the
  // refinement solves with the double-double factor.
  std::vector<double> inverse = InverseOf(factor);
  std::vector<double> lower = factor.lower;
  const double sum_error = kDoubleEpsilon * 8 * (double(terms) + std::sqrt(double(survey.used)));
  Cholesky<DoubleDouble> accurate;
  if (InverseErrorBound(inverse, terms, sum_error * normal.gram[0]) > kInverseTolerance) {
    const internal::MomentSums moments = SumMoments(points, scaling, terms, threads);
    accurate = CholeskyOf(Basis::Gram(moments.moment, terms), terms);
    const std::vector<DoubleDouble> accurate_inverse = accurate.positive ? InverseOf(accurate) : std::vector<DoubleDouble>{};
    const double moment_error = MomentError(survey.used, Basis::Moments(terms)) * Sum(moments.moment[0]);
    if (!accurate.positive || InverseErrorBound(accurate_inverse, terms, moment_error) > kInverseTolerance) {
      return Refusal<float>(InexactInverseReason(heavy, survey.used, survey.min_x, survey.max_x, "8"));
    }
    inverse = Rounded(accurate_inverse);
    lower = Rounded(accurate.lower);
  }

  const std::vector<DoubleDouble> conversion = Basis::PowerConversion(scaling, terms);
  std::vector<DoubleDouble> powers = ToPowers(conversion, a);
  std::vector<double> negligible = NegligibleSizes(a, survey);

  double largest_a = 0;
  for (const DoubleDouble& value : a) largest_a = std::max(largest_a, std::abs(value.hi));
  const double error_bound = kDoubleEpsilon * largest_a *
                             (8 * (terms + 2) * ConditionEstimate(factor) + std::sqrt(double(survey.used)));
  const std::vector<double> bounds(terms, error_bound);
  const bool rough = accurate.positive || LargestRelativeChange(conversion, bounds, powers, negligible) > kRefineAbove;
  const bool cancelled = !(residual_squares * kTrustedCancellation > normal.total_squares);
  double last_change = rough ? std::numeric_limits<double>::infinity() : 0.0;
  for (int pass = 0; (rough || cancelled) && pass < kMaxRefinements; ++pass) {
    const Residuals sums = ResidualSums<Basis>(points, scaling, a, threads);
    residual_squares = sums.squares;
    std::vector<double> correction(terms);
    if (accurate.positive) {
      const std::vector<DoubleDouble> exact_correction = Solve(accurate, sums.correlation);
      for (std::size_t k = 0; k < terms; ++k) {
        a[k] = a[k] + exact_correction[k];
        correction[k] = exact_correction[k].hi;
      }
    } else {
      std::vector<double> correlation(terms);
      for (std::size_t k = 0; k < terms; ++k) correlation[k] = Sum(sums.correlation[k]);
      correction = Solve(factor, correlation);
      for (std::size_t k = 0; k < terms; ++k) a[k] = a[k] + Exact(correction[k]);
    }
    powers = ToPowers(conversion, a);
    negligible = NegligibleSizes(a, survey);
    last_change = LargestRelativeChange(conversion, correction, powers, negligible);
    if (last_change < kConverged) break;
  }
  if (last_change > kRefineAbove) {
    return Refusal<float>(
        "the Gram matrix is too ill-conditioned for the coefficients to keep a float's precision, even with "
        "refinement in double-double.");
  }

  PolynomialFit fit;
  fit.points_used = survey.used;
  fit.degrees_of_freedom = survey.used - terms;
  const double variance = fit.degrees_of_freedom > 0 ? residual_squares / double(fit.degrees_of_freedom)
                                                     : std::numeric_limits<double>::quiet_NaN();
  fit.coefficients.resize(static_cast<Index>(terms));
  for (std::size_t k = 0; k < terms; ++k) {
    fit.coefficients(static_cast<Index>(k)) = NearestFloat(powers[k]);
    if (!FitsInFloat(fit.coefficients(static_cast<Index>(k)))) {
      return Refusal<float>(Sentence("the coefficient of x^", k, " (", Sum(powers[k]), ") does not fit in a float."));
    }
  }
  // As in the double fit: rows scaled by powers of two, and what is beyond a
  // float's range an infinity.
  const std::vector<int> rows = RowExponents(conversion, terms);
  const std::vector<DoubleDouble> covariance = PowerCovariance(ScaledRows(conversion, rows), inverse, terms);
  fit.covariance.resize(static_cast<Index>(terms), static_cast<Index>(terms));
  fit.standard_deviations.resize(static_cast<Index>(terms));
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      const double value = std::ldexp(Sum(covariance[i * terms + j]), rows[i] + rows[j]) * variance;
      fit.covariance(static_cast<Index>(i), static_cast<Index>(j)) = ToFloatOrInfinite(value);
    }
    fit.standard_deviations(static_cast<Index>(i)) = ToFloatOrInfinite(
        std::ldexp(std::sqrt(NotBelowZero(Sum(covariance[i * terms + i]) * variance)), rows[i]));
  }
  FillUnscaledCovariance(covariance, rows, std::vector<bool>(terms, false), 0, fit);
  fit.residual_standard_deviation = ToFloatOrInfinite(std::sqrt(variance));
  fit.r_squared = terms == 1                   ? 0.f
                  : normal.total_squares > 0 ? static_cast<float>(1 - residual_squares / normal.total_squares)
                                             : 1.f;
  std::vector<double> chebyshev(terms);
  for (std::size_t k = 0; k < terms; ++k) chebyshev[k] = Sum(a[k]);
  for (double& value : inverse) value *= variance;
  FillChebyshevForm(scaling, chebyshev, inverse, lower, fit);
  fit.fitted = true;
  return fit;
}

}  // namespace

PolynomialFit FitPolynomial(const std::vector<Point2D>& points, unsigned char order) {
  return FitPolynomial(points, order, FitOptions{});
}

PolynomialFit FitPolynomial(const std::vector<Point2D>& points, unsigned char order, const FitOptions& options) {
  return FitFloatData<ChebyshevBasis>(PointSource{points.data(), points.size()}, order, options);
}

PolynomialFit FitPolynomial(const float* x, const float* y, const float* weight, std::size_t n,
                            unsigned char order) {
  return FitPolynomial(x, y, weight, n, order, {}, FitOptions{});
}

PolynomialFit FitPolynomial(const float* x, const float* y, const float* weight, std::size_t n, unsigned char order,
                            const std::vector<FixedTerm>& fixed) {
  return FitPolynomial(x, y, weight, n, order, fixed, FitOptions{});
}

PolynomialFit FitPolynomial(const float* x, const float* y, const float* weight, std::size_t n, unsigned char order,
                            const std::vector<FixedTerm>& fixed, const FitOptions& options) {
  if (fixed.empty()) return FitFloatData<ChebyshevBasis>(ColumnSource<float>{x, y, weight, n}, order, options);
  const std::vector<double> xs(x, x + n), ys(y, y + n);
  const std::vector<double> ws = weight != nullptr ? std::vector<double>(weight, weight + n) : std::vector<double>{};
  return RoundedToFloat(
      FitPolynomial(xs.data(), ys.data(), weight != nullptr ? ws.data() : nullptr, n, order, fixed, options));
}

}  // namespace wls
