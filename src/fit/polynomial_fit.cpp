#include "wlsfit/polynomial_fit.h"

// Boost's software floating point must not convert through __float128,
// which needs libquadmath on x86-64 and exists on some platforms only: its
// support is switched off after Boost's configuration detects it.
#include <boost/config.hpp>
#undef BOOST_HAS_FLOAT128
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>

#include "block_sums.h"
#include "wlsfit/double_double.h"
#include "wlsfit/fit_passes.h"
#include "wlsfit/pass_driver.h"
#include "moment_sums.h"
#include "sentence.h"
#include "threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <type_traits>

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

using internal::DoubleDouble;
using internal::Divide;
using internal::Exact;
using internal::FastTwoSum;
using internal::Sum;
using internal::TwoSum;
using Index = Eigen::Index;

constexpr double kDoubleEpsilon = std::numeric_limits<double>::epsilon();
// Refinement goes on until a correction moves no coefficient by more than
// this fraction of its size, and starts when the error bound of the first
// solution exceeds kRefineAbove.
constexpr double kConverged = 0x1p-44;
constexpr double kRefineAbove = 0x1p-28;
constexpr int kMaxRefinements = 12;
// Where the float fit's threads start.
constexpr std::size_t kFloatPointsForThreads = internal::kPointsForThreads;
// The residual sum from the Gram sums is trusted when the total sum of squares
// exceeds it by no more than this factor.
constexpr double kTrustedCancellation = 0x1p20;
// Below this fraction of the curve's size a term counts as 0 (see the header).
constexpr double kNegligibleTerm = 0x1p-24;
constexpr double kNegligibleDoubleTerm = 0x1p-53;
// The float fit sums G again in double-double when its inverse may be wrong
// by more than this.
constexpr double kInverseTolerance = 0x1p-27;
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

// ---- where the points come from

// Every source gives x, y and weight as doubles; a float widens exactly, so
// the float data give the same bits through either entry point.
struct PointSource {
  const Point2D* points;
  std::size_t n;
  std::size_t size() const { return n; }
  double X(std::size_t i) const { return points[i].x; }
  double Y(std::size_t i) const { return points[i].y; }
  double W(std::size_t i) const { return points[i].weight; }
};

template <typename T>
struct ColumnSource {
  const T* x;
  const T* y;
  const T* weight;  // null: every weight 1
  std::size_t n;
  std::size_t size() const { return n; }
  double X(std::size_t i) const { return x[i]; }
  double Y(std::size_t i) const { return y[i]; }
  double W(std::size_t i) const { return weight != nullptr ? double{weight[i]} : 1.0; }
};

// ---- messages

using internal::Sentence;

template <typename Scalar>
BasicPolynomialFit<Scalar> Refusal(std::string why) {
  BasicPolynomialFit<Scalar> fit;
  fit.error = std::move(why);
  return fit;
}

// ---- pass 1: the checks and the sums of the weights

// The passes of the float data go in the chunks of threads.h: each chunk's
// sums from zero, in the order one pass over its points takes, then the
// chunks' sums added in chunk order. A fit of at most kThreadChunk points is
// one such pass; the threads change only where a chunk is computed.

struct Survey {
  std::string error;  // empty when the points can be fitted
  std::size_t used = 0;
  double min_x = 0, max_x = 0;
  double total_weight = 0, weighted_y = 0;
  double largest_weight = 0, largest_y = 0;
  std::vector<double> distinct;  // the first order + 1 distinct x of positive weight
};

std::string PointError(std::size_t index, double x, double y, double weight) {
  if (std::isnan(weight)) return Sentence("point ", index, " has a weight that is not a number.");
  if (weight < 0) return Sentence("point ", index, " has a negative weight (", weight, ").");
  if (std::isinf(weight)) return Sentence("point ", index, " has an infinite weight.");
  const char* coordinate = std::isfinite(x) ? "y" : "x";
  const double value = std::isfinite(x) ? y : x;
  return Sentence("point ", index, " has a positive weight and ", std::isnan(value) ? "no number" : "an infinite value",
                  " for ", coordinate, ".");
}

// Branch-free: the survey's blocks test every point without a jump.
bool IsBadPoint(double x, double y, double weight) {
  const int bad = int{!(weight > 0)} | int{std::isinf(weight)} | int{!std::isfinite(x)} | int{!std::isfinite(y)};
  return bad != 0;
}

void AddDistinct(std::vector<double>& distinct, double x, std::size_t terms) {
  if (distinct.size() < terms && std::find(distinct.begin(), distinct.end(), x) == distinct.end()) {
    distinct.push_back(x);
  }
}

// Which of the data leaves the Gram matrix beyond the method's reach, told
// from what the passes have: heavy, the total weight over the largest
// weight, counts the points as the heaviest of them would. Fewer such points
// than coefficients, and the light ones are lost below double-double's
// resolution (weights 1 and 1e100): the weights are the cause. Every weight
// equal (heavy is the count of points), and the cause can only be the x,
// spread so unevenly that nearly all of them sit in a sliver of their range
// (1e-300 to 1e300).
bool FewHeavyPoints(double heavy, std::size_t terms) { return heavy < static_cast<double>(terms) - 0.5; }
bool EqualWeights(double heavy, std::size_t used) {
  return heavy >= static_cast<double>(used) * (1 - 0x1p-40);
}

std::string CoefficientsApartReason(double heavy, double largest_weight, std::size_t terms, const char* precision) {
  if (FewHeavyPoints(heavy, terms)) {
    return Sentence("the weights span too many orders of magnitude to tell ", terms, " coefficients apart, even in ",
                    precision, " precision: nearly all the weight lies on fewer than ", terms,
                    " points (the largest weight is ", largest_weight, ").");
  }
  return Sentence("the x of the points are too close together to tell ", terms, " coefficients apart, even in ",
                  precision, " precision.");
}

std::string InexactInverseReason(double heavy, std::size_t used, double min_x, double max_x, const char* digits) {
  if (EqualWeights(heavy, used)) {
    return Sentence("the x of the points, from ", min_x, " to ", max_x, ", are spread too unevenly for the "
                    "uncertainties to keep ", digits, " digits, even in double-double precision: nearly all of them "
                    "lie in a sliver of that range.");
  }
  return Sentence("the weights span too many orders of magnitude for the uncertainties to keep ", digits,
                  " digits, even in double-double precision.");
}

std::string TooFewDistinct(std::size_t terms, std::size_t distinct) {
  return Sentence("a polynomial of order ", terms - 1, " needs ", terms, " distinct x of positive weight, and there ",
                  distinct == 1 ? "is " : "are ", distinct, ".");
}

// The points first to first + count - 1, up to the first bad one. Blocks
// without a bad point, the rule, run without a branch a point: a point of
// weight 0 adds +0, which leaves every sum as it is (none of them, starting
// at +0, can become -0), and takes part in nothing else; a block with a bad
// point is read again to name the first.
template <typename Source>
Survey SurveyRange(const Source& source, std::size_t first, std::size_t count, std::size_t terms) {
  Survey survey;
  survey.distinct.reserve(terms);
  double low = std::numeric_limits<double>::infinity(), high = -low;
  double total_weight = 0, weighted_y = 0, largest_weight = 0, largest_y = 0;
  std::size_t used = 0;
  const std::size_t end = first + count;
  for (std::size_t start = first; start < end; start += internal::kMomentBlock) {
    const std::size_t stop = std::min(end, start + internal::kMomentBlock);
    bool bad = false;
    for (std::size_t i = start; i < stop; ++i) {
      const double weight = source.W(i), x = source.X(i), y = source.Y(i);
      const bool take = weight != 0;  // -0 included
      bad |= take & IsBadPoint(x, y, weight);
      used += take;
      low = take && x < low ? x : low;
      high = take && x > high ? x : high;
      total_weight += take ? weight : 0.0;
      weighted_y += take ? weight * y : 0.0;
      largest_weight = take && weight > largest_weight ? weight : largest_weight;
      largest_y = take && std::abs(y) > largest_y ? std::abs(y) : largest_y;
    }
    for (std::size_t i = start; (bad || survey.distinct.size() < terms) && i < stop; ++i) {
      const double weight = source.W(i);
      if (weight == 0) continue;
      const double x = source.X(i), y = source.Y(i);
      if (IsBadPoint(x, y, weight)) {
        survey.error = PointError(i, x, y, weight);
        return survey;
      }
      AddDistinct(survey.distinct, x, terms);
    }
  }
  survey.used = used;
  if (used > 0) {
    survey.min_x = low;
    survey.max_x = high;
  }
  survey.total_weight = total_weight;
  survey.weighted_y = weighted_y;
  survey.largest_weight = largest_weight;
  survey.largest_y = largest_y;
  return survey;
}

// The survey of the next chunk's points added to that of those before: an
// earlier bad point stands, and the distinct x keep their order.
void AddSurvey(Survey& survey, const Survey& next, std::size_t terms) {
  if (!survey.error.empty()) return;
  if (!next.error.empty()) {
    survey.error = next.error;
    return;
  }
  if (next.used > 0) {
    survey.min_x = survey.used > 0 ? std::min(survey.min_x, next.min_x) : next.min_x;
    survey.max_x = survey.used > 0 ? std::max(survey.max_x, next.max_x) : next.max_x;
  }
  survey.used += next.used;
  survey.total_weight += next.total_weight;
  survey.weighted_y += next.weighted_y;
  survey.largest_weight = std::max(survey.largest_weight, next.largest_weight);
  survey.largest_y = std::max(survey.largest_y, next.largest_y);
  for (double x : next.distinct) AddDistinct(survey.distinct, x, terms);
}

template <typename Source>
Survey SurveyPoints(const Source& source, std::size_t terms, unsigned threads) {
  std::vector<Survey> chunks = internal::ChunkStates<Survey>(source.size(), threads, [&](std::size_t first, std::size_t count) {
    return SurveyRange(source, first, count, terms);
  });
  Survey survey = std::move(chunks.front());
  for (std::size_t c = 1; c < chunks.size(); ++c) AddSurvey(survey, chunks[c], terms);
  if (survey.error.empty() && survey.distinct.size() < terms) {
    survey.error = TooFewDistinct(terms, survey.distinct.size());
  }
  return survey;
}

// ---- the scaled variable and its Chebyshev polynomials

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

void ChebyshevAt(DoubleDouble t, std::vector<DoubleDouble>& value) {
  value[0] = Exact(1);
  if (value.size() > 1) value[1] = t;
  for (std::size_t k = 2; k < value.size(); ++k) value[k] = (t * value[k - 1]) * 2.0 - value[k - 2];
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
template <std::size_t kTerms>
struct NormalLanes {
  std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, 2 * kTerms - 1>> moment{};
  std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, kTerms>> rhs{};
  Pair squares{};
};

// The lanes of the points first to first + count - 1 (first even), from zero.
template <std::size_t kTerms, typename Source>
NormalLanes<kTerms> NormalLanesOf(const Source& points, std::size_t first, std::size_t count, const Scaling& scaling,
                                  double mean, std::size_t runtime_terms) {
  const std::size_t terms = kTerms > 0 ? kTerms : runtime_terms;
  const std::size_t moments = 2 * terms - 1;
  // The sums are locals, copied out at the end, so that they stay in
  // registers.
  NormalLanes<kTerms> sums;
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
    const Pair twice = x + x;
    basis[0] = Pair{1, 1};
    if (moments > 1) basis[1] = x;
    for (std::size_t k = 2; k < moments; ++k) basis[k] = twice * basis[k - 1] - basis[k - 2];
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

template <std::size_t kTerms, typename Source>
Normal NormalSumsOf(const Source& points, const Scaling& scaling, double mean, std::size_t runtime_terms,
                    unsigned threads) {
  const std::size_t terms = kTerms > 0 ? kTerms : runtime_terms;
  const std::size_t moments = 2 * terms - 1;
  std::vector<NormalLanes<kTerms>> chunks =
      internal::ChunkStates<NormalLanes<kTerms>>(points.size(), threads, [&](std::size_t first, std::size_t count) {
        return NormalLanesOf<kTerms>(points, first, count, scaling, mean, terms);
      });
  NormalLanes<kTerms> lanes = std::move(chunks.front());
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
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) normal.gram[i * terms + j] = (m[i + j] + m[i > j ? i - j : j - i]) / 2;
  }
  return normal;
}

template <typename Source>
Normal NormalSums(const Source& points, const Scaling& scaling, double mean, std::size_t terms, unsigned threads) {
  switch (terms) {
    case 1: return NormalSumsOf<1>(points, scaling, mean, terms, threads);
    case 2: return NormalSumsOf<2>(points, scaling, mean, terms, threads);
    case 3: return NormalSumsOf<3>(points, scaling, mean, terms, threads);
    case 4: return NormalSumsOf<4>(points, scaling, mean, terms, threads);
    case 5: return NormalSumsOf<5>(points, scaling, mean, terms, threads);
    case 6: return NormalSumsOf<6>(points, scaling, mean, terms, threads);
    default: return NormalSumsOf<0>(points, scaling, mean, terms, threads);
  }
}

// ---- Cholesky decomposition of the Gram matrix, in double or double-double

double SquareRootOf(double value) { return std::sqrt(value); }
DoubleDouble SquareRootOf(DoubleDouble value) { return internal::SquareRoot(value); }
bool IsPositiveFinite(double value) { return value > 0 && std::isfinite(value); }
bool IsPositiveFinite(DoubleDouble value) { return IsPositiveFinite(value.hi); }

template <typename T>
struct Cholesky {
  std::vector<T> lower;  // row-major, the upper part unused
  std::size_t size = 0;
  bool positive = false;
};

template <typename T>
Cholesky<T> CholeskyOf(const std::vector<T>& matrix, std::size_t size) {
  Cholesky<T> factor;
  factor.size = size;
  factor.lower = matrix;
  std::vector<T>& l = factor.lower;
  for (std::size_t j = 0; j < size; ++j) {
    T diagonal = l[j * size + j];
    for (std::size_t k = 0; k < j; ++k) diagonal = diagonal - l[j * size + k] * l[j * size + k];
    if (!IsPositiveFinite(diagonal)) return factor;
    const T root = SquareRootOf(diagonal);
    l[j * size + j] = root;
    for (std::size_t i = j + 1; i < size; ++i) {
      T value = l[i * size + j];
      for (std::size_t k = 0; k < j; ++k) value = value - l[i * size + k] * l[j * size + k];
      l[i * size + j] = value / root;
    }
  }
  factor.positive = true;
  return factor;
}

// L^-1 b.
template <typename T>
std::vector<T> ForwardSolve(const Cholesky<T>& factor, std::vector<T> b) {
  const std::size_t n = factor.size;
  const std::vector<T>& l = factor.lower;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) b[i] = b[i] - l[i * n + k] * b[k];
    b[i] = b[i] / l[i * n + i];
  }
  return b;
}

// L^-T b.
template <typename T>
std::vector<T> BackSolve(const Cholesky<T>& factor, std::vector<T> b) {
  const std::size_t n = factor.size;
  const std::vector<T>& l = factor.lower;
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) b[i] = b[i] - l[k * n + i] * b[k];
    b[i] = b[i] / l[i * n + i];
  }
  return b;
}

template <typename T>
std::vector<T> Solve(const Cholesky<T>& factor, std::vector<T> b) {
  return BackSolve(factor, ForwardSolve(factor, std::move(b)));
}

// G^-1, row-major, column by column from the factor.
template <typename T>
std::vector<T> InverseOf(const Cholesky<T>& factor) {
  const std::size_t terms = factor.size;
  std::vector<T> inverse(terms * terms);
  std::vector<T> unit(terms);
  for (std::size_t j = 0; j < terms; ++j) {
    std::fill(unit.begin(), unit.end(), T{});
    unit[j] = T{1};
    const std::vector<T> column = Solve(factor, unit);
    for (std::size_t i = 0; i < terms; ++i) inverse[i * terms + j] = column[i];
  }
  return inverse;
}

// A lower bound on the condition number of the matrix, from its factor.
double ConditionEstimate(const Cholesky<double>& factor) {
  double largest = 0, smallest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < factor.size; ++i) {
    largest = std::max(largest, factor.lower[i * factor.size + i]);
    smallest = std::min(smallest, factor.lower[i * factor.size + i]);
  }
  return (largest / smallest) * (largest / smallest);
}

// ---- from the Chebyshev form to powers of x

// conversion[i * terms + k]: the coefficient of x^i in T_k((x - center) / half).
std::vector<DoubleDouble> PowerConversion(const Scaling& scaling, std::size_t terms) {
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

std::vector<DoubleDouble> ToPowers(const std::vector<DoubleDouble>& conversion, const std::vector<DoubleDouble>& a) {
  const std::size_t terms = a.size();
  std::vector<DoubleDouble> powers(terms);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t k = i; k < terms; ++k) powers[i] = powers[i] + conversion[i * terms + k] * a[k];
  }
  return powers;
}

// The size under which coefficient k counts as 0: its term would stay below
// kNegligibleTerm of the curve over the data.
template <typename Range>
std::vector<double> NegligibleSizes(const std::vector<DoubleDouble>& a, const Range& survey,
                                    double fraction = kNegligibleTerm) {
  double curve = 0;  // |T_k| <= 1 over the data
  for (const DoubleDouble& value : a) curve += std::abs(value.hi);
  const double reach = std::max(std::abs(double{survey.min_x}), std::abs(double{survey.max_x}));
  std::vector<double> sizes(a.size());
  double power = 1;
  for (std::size_t k = 0; k < a.size(); ++k, power *= reach) sizes[k] = fraction * curve / power;
  return sizes;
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

// ---- pass 3: refinement in double-double

struct Residuals {
  std::vector<DoubleDouble> correlation;  // sum w r T(t)
  double squares = 0;                     // sum w r^2
  DoubleDouble squares_dd;                // the same in double-double
  DoubleDouble total_squares;             // sum w (y - mean)^2, in double-double
};

Residuals NoResiduals(std::size_t terms) {
  Residuals sums;
  sums.correlation.assign(terms, DoubleDouble{});
  return sums;
}

// Adds a point of positive weight, its y and weight already scaled. basis is
// room for the T_k.
void AddResidual(double x, double y, double weight, const Scaling& scaling, const std::vector<DoubleDouble>& a,
                 DoubleDouble mean, std::vector<DoubleDouble>& basis, Residuals& sums) {
  const std::size_t terms = a.size();
  const DoubleDouble difference = TwoSum(x, -scaling.center);
  const DoubleDouble t =
      DoubleDouble{difference.hi * scaling.difference_scale, difference.lo * scaling.difference_scale} *
      scaling.inverse_half_scaled;
  ChebyshevAt(t, basis);
  DoubleDouble fitted;
  for (std::size_t k = 0; k < terms; ++k) fitted = fitted + a[k] * basis[k];
  const DoubleDouble residual = Exact(y) - fitted;
  const DoubleDouble weighted = residual * weight;
  for (std::size_t k = 0; k < terms; ++k) sums.correlation[k] = sums.correlation[k] + weighted * basis[k];
  const double r = Sum(residual);
  sums.squares += weight * r * r;
  sums.squares_dd = sums.squares_dd + weighted * residual;
  const DoubleDouble deviation = Exact(y) - mean;
  sums.total_squares = sums.total_squares + (deviation * deviation) * weight;
}

// The residual sums of the points first to first + count - 1, from zero.
template <typename Source>
Residuals ResidualRange(const Source& points, std::size_t first, std::size_t count, const Scaling& scaling,
                        const std::vector<DoubleDouble>& a) {
  Residuals sums = NoResiduals(a.size());
  std::vector<DoubleDouble> basis(a.size());
  for (std::size_t i = first; i < first + count; ++i) {
    const double weight = points.W(i);
    if (weight > 0) AddResidual(points.X(i), points.Y(i), weight, scaling, a, DoubleDouble{}, basis, sums);
  }
  return sums;
}

template <typename Source>
Residuals ResidualSums(const Source& points, const Scaling& scaling, const std::vector<DoubleDouble>& a,
                       unsigned threads) {
  std::vector<Residuals> chunks = internal::ChunkStates<Residuals>(points.size(), threads, [&](std::size_t first, std::size_t count) {
    return ResidualRange(points, first, count, scaling, a);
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

// ---- results in float

// The float nearest the double-double value; infinite when there is none.
float NearestFloat(DoubleDouble value) {
  float nearest = static_cast<float>(value.hi);
  if (!std::isfinite(nearest)) return nearest;
  const double rest = (value.hi - nearest) + value.lo;
  const float up = std::nextafter(nearest, std::numeric_limits<float>::infinity());
  const float down = std::nextafter(nearest, -std::numeric_limits<float>::infinity());
  if (rest > 0 && rest > (double{up} - nearest) / 2) nearest = up;
  if (rest < 0 && -rest > (nearest - double{down}) / 2) nearest = down;
  return nearest;
}

bool FitsInFloat(double value) {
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
std::vector<int> RowExponents(const std::vector<DoubleDouble>& conversion, std::size_t terms) {
  std::vector<int> exponents(terms, 0);
  for (std::size_t i = 0; i < terms; ++i) {
    double largest = 0;
    for (std::size_t k = 0; k < terms; ++k) largest = std::max(largest, std::abs(conversion[i * terms + k].hi));
    if (largest > 0 && std::isfinite(largest)) std::frexp(largest, &exponents[i]);
  }
  return exponents;
}

// The conversion with each row divided by its power of two, exactly.
std::vector<DoubleDouble> ScaledRows(std::vector<DoubleDouble> conversion, const std::vector<int>& exponents) {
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
double NotBelowZero(double value) { return value < 0 ? 0.0 : value; }

// Rounded to float, with what is beyond a float's range as an infinity of
// its sign rather than a conversion the language leaves undefined.
float ToFloatOrInfinite(double value) {
  if (std::abs(value) > std::numeric_limits<float>::max()) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// ---- the moments in double-double

// The moments of a block, in the order moment_sums.h describes. y_scale
// and w_scale are powers of two that keep every product below 1.
internal::BlockFunction MomentBlock(const Scaling& scaling, std::size_t terms, double y_scale, double w_scale) {
  const internal::MomentScaling moment_scaling{scaling.center, scaling.difference_scale, scaling.inverse_half_scaled,
                                          y_scale, w_scale};
  return [moment_scaling, terms](const double* x, const double* y, const double* w, std::size_t count,
                                 DoubleDouble* totals) {
    internal::AddMomentBlockTo(x, y, w, count, moment_scaling, terms, totals);
  };
}

// m[2 terms - 1], b[terms] and sum w y^2.
std::size_t MomentValues(std::size_t terms) { return 3 * terms; }

internal::MomentSums MomentsOf(const std::vector<DoubleDouble>& totals, std::size_t terms) {
  const auto at = [&](std::size_t i) { return totals.begin() + static_cast<std::ptrdiff_t>(i); };
  internal::MomentSums sums;
  sums.moment.assign(at(0), at(2 * terms - 1));
  sums.rhs.assign(at(2 * terms - 1), at(3 * terms - 1));
  sums.squares = totals[3 * terms - 1];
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

// G_ij = sum w T_i T_j = (m_(i+j) + m_|i-j|) / 2.
std::vector<DoubleDouble> GramOf(const internal::MomentSums& sums, std::size_t terms) {
  std::vector<DoubleDouble> gram(terms * terms);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      const DoubleDouble sum = sums.moment[i + j] + sums.moment[i > j ? i - j : j - i];
      gram[i * terms + j] = {sum.hi / 2, sum.lo / 2};
    }
  }
  return gram;
}

double High(double value) { return value; }
double High(DoubleDouble value) { return value.hi; }

// sum_j |G^-1_ij|, a row's weight in the error that G's entries carry to
// the solution.
template <typename T>
std::vector<double> InverseRowSums(const std::vector<T>& inverse, std::size_t terms) {
  std::vector<double> rows(terms, 0.0);
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) rows[i] += std::abs(High(inverse[i * terms + j]));
  }
  return rows;
}

// Entries of G wrong by up to entry_error each (|T_k| <= 1, so each is
// within entry_error of sum w) move (G^-1)_ii by up to entry_error times
// row_i^2: the largest such change relative to (G^-1)_ii.
template <typename T>
double InverseErrorBound(const std::vector<T>& inverse, std::size_t terms, double entry_error) {
  const std::vector<double> rows = InverseRowSums(inverse, terms);
  double largest = 0;
  for (std::size_t i = 0; i < terms; ++i) {
    largest = std::max(largest, entry_error * rows[i] * rows[i] / High(inverse[i * terms + i]));
  }
  return largest;
}

// The relative error of the double-double moments of n points: the sums'
// (one block's lanes, then one rounding for each block joined) and that of
// T_k(t) for k below `moments`, which grows as k^2 in the product rule.
double MomentError(std::size_t n, std::size_t moments) {
  return (512.0 + double(n) / 128.0 + 4.0 * double(moments) * double(moments)) * 0x1p-104;
}

// factor: G's lower Cholesky factor, row-major.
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

std::vector<double> Rounded(const std::vector<DoubleDouble>& values, int exponent = 0) {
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

// ---- float data: the Gram matrix in double, refined

template <typename Source>
PolynomialFit FitFloatData(const Source& points, unsigned char order, const FitOptions& options) {
  const std::size_t terms = std::size_t{order} + 1;
  const unsigned threads = internal::ChunkThreads(options, points.size(), kFloatPointsForThreads);
  const Survey survey = SurveyPoints(points, terms, threads);
  if (!survey.error.empty()) return Refusal<float>(survey.error);

  const Scaling scaling = ScalingOf(survey);
  const double mean = survey.weighted_y / survey.total_weight;
  const Normal normal = NormalSums(points, scaling, mean, terms, threads);
  const Cholesky<double> factor = CholeskyOf(normal.gram, terms);
  const double heavy = survey.total_weight / survey.largest_weight;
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
    accurate = CholeskyOf(GramOf(moments, terms), terms);
    const std::vector<DoubleDouble> accurate_inverse = accurate.positive ? InverseOf(accurate) : std::vector<DoubleDouble>{};
    const double moment_error = MomentError(survey.used, 2 * terms - 1) * Sum(moments.moment[0]);
    if (!accurate.positive || InverseErrorBound(accurate_inverse, terms, moment_error) > kInverseTolerance) {
      return Refusal<float>(InexactInverseReason(heavy, survey.used, survey.min_x, survey.max_x, "8"));
    }
    inverse = Rounded(accurate_inverse);
    lower = Rounded(accurate.lower);
  }

  const std::vector<DoubleDouble> conversion = PowerConversion(scaling, terms);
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
    const Residuals sums = ResidualSums(points, scaling, a, threads);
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

bool StepFitsPlan(const FitPlan& plan, const FitStep& step) {
  const std::size_t terms = TermsOf(plan);
  const std::size_t m = plan.fixed.size();
  return step.chebyshev.size() == terms && step.factor.size() == terms * terms &&
         step.inverse.size() == terms * terms && step.held_directions.size() == terms * m &&
         step.held_factor.size() == m * m && step.held_basis.size() == terms * m;
}

const char kOtherFit[] = "the states belong to different fits.";

internal::BlockFunction MomentBlockOf(const FitPlan& plan) {
  const DoubleScales scales = ScalesOf(plan);
  return MomentBlock(ScalingOf(plan), TermsOf(plan), scales.y_scale, scales.w_scale);
}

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
      if (weight > 0) AddResidual(x[i], y[i] * scales.y_scale, weight, scaling, a, mean, basis, sums);
    }
    std::copy(sums.correlation.begin(), sums.correlation.end(), totals);
    totals[terms] = sums.squares_dd;
    totals[terms + 1] = sums.total_squares;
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
  const std::vector<DoubleDouble> conversion = PowerConversion(ScalingOf(plan), terms);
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
  const std::vector<DoubleDouble> conversion = PowerConversion(ScalingOf(plan), terms);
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
bool FactorConstraint(const Cholesky<DoubleDouble>& factor, const Constraint& constraint, FitStep& step) {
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
void Project(const Constraint& constraint, const FitStep& step, std::vector<DoubleDouble>& a) {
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
std::vector<DoubleDouble> ConstrainedInverse(const std::vector<DoubleDouble>& inverse, const FitStep& step,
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
DoubleDouble FittedSquares(const FitStep& step, std::size_t terms, bool about_mean) {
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

std::string FixedTermsError(const FitPlan& plan) {
  const std::size_t terms = TermsOf(plan);
  for (std::size_t i = 0; i < plan.fixed.size(); ++i) {
    const FixedTerm& term = plan.fixed[i];
    if (term.power > plan.order) {
      return Sentence("the coefficient of x^", unsigned{term.power}, " is held, but the order of the fit is ",
                      unsigned{plan.order}, ".");
    }
    if (i > 0 && plan.fixed[i - 1].power == term.power) {
      return Sentence("the coefficient of x^", unsigned{term.power}, " is held twice.");
    }
    if (!std::isfinite(term.value)) {
      return Sentence("the value held for the coefficient of x^", unsigned{term.power}, " is not finite.");
    }
  }
  if (plan.fixed.size() >= terms) return "every coefficient is held: there is nothing left to fit.";
  return {};
}

}  // namespace

PolynomialFit RoundedToFloat(const PolynomialFitDouble& exact) {
  if (!exact.fitted) return Refusal<float>(exact.error);
  for (Index k = 0; k < exact.coefficients.size(); ++k) {
    if (!FitsInFloat(exact.coefficients(k))) {
      return Refusal<float>(Sentence("the coefficient of x^", k, " (", exact.coefficients(k), ") does not fit in a float."));
    }
  }
  const auto to_float = [](double value) { return ToFloatOrInfinite(value); };
  PolynomialFit fit;
  fit.coefficients = exact.coefficients.cast<float>();
  fit.standard_deviations = exact.standard_deviations.unaryExpr(to_float);
  fit.covariance = exact.covariance.unaryExpr(to_float);
  fit.residual_standard_deviation = ToFloatOrInfinite(exact.residual_standard_deviation);
  fit.unscaled_covariance = exact.unscaled_covariance.unaryExpr(to_float);
  fit.r_squared = static_cast<float>(exact.r_squared);
  fit.points_used = exact.points_used;
  fit.degrees_of_freedom = exact.degrees_of_freedom;
  fit.center = exact.center;
  fit.half_width = exact.half_width;
  fit.chebyshev = exact.chebyshev;
  fit.chebyshev_covariance = exact.chebyshev_covariance;
  fit.chebyshev_factor = exact.chebyshev_factor;
  fit.chebyshev_fixed = exact.chebyshev_fixed;
  fit.fitted = true;
  return fit;
}

// ---- the double fit's passes

FitSurvey SurveyChunk(const double* x, const double* y, const double* weight, std::size_t n, std::size_t first,
                      unsigned char order) {
  FitSurvey survey;
  survey.order = order;
  survey.points = n;
  const std::size_t terms = std::size_t{order} + 1;
  survey.distinct.reserve(terms);
  double low = std::numeric_limits<double>::infinity(), high = -low;
  // Blocks without a bad point, the rule, run without a branch a point; a
  // block with one is read again to name the first.
  for (std::size_t start = 0; start < n; start += internal::kMomentBlock) {
    const std::size_t end = std::min(n, start + internal::kMomentBlock);
    bool bad = false;
    std::size_t used = 0;
    for (std::size_t i = start; i < end; ++i) {
      const double w = weight != nullptr ? weight[i] : 1.0;
      const bool take = w != 0;  // -0 included
      bad |= take & IsBadPoint(x[i], y[i], w);
      used += take;
      low = take && x[i] < low ? x[i] : low;
      high = take && x[i] > high ? x[i] : high;
      survey.largest_weight = take && w > survey.largest_weight ? w : survey.largest_weight;
      survey.largest_y = take && std::abs(y[i]) > survey.largest_y ? std::abs(y[i]) : survey.largest_y;
    }
    for (std::size_t i = start; (bad || survey.distinct.size() < terms) && i < end; ++i) {
      const double w = weight != nullptr ? weight[i] : 1.0;
      if (w == 0) continue;
      if (IsBadPoint(x[i], y[i], w)) {
        survey.has_error = true;
        survey.error_index = first + i;
        survey.error = PointError(first + i, x[i], y[i], w);
        return survey;
      }
      AddDistinct(survey.distinct, x[i], terms);
    }
    survey.used += used;
  }
  if (survey.used > 0) {
    survey.min_x = low;
    survey.max_x = high;
  }
  return survey;
}

FitSurvey Merge(const FitSurvey& a, const FitSurvey& b) {
  FitSurvey merged = a;
  if (a.order != b.order) {
    merged.has_error = true;
    merged.error_index = 0;
    merged.error = kOtherFit;
    return merged;
  }
  merged.points += b.points;
  if (b.has_error && (!merged.has_error || b.error_index < merged.error_index)) {
    merged.has_error = true;
    merged.error_index = b.error_index;
    merged.error = b.error;
  }
  if (b.used > 0) {
    merged.min_x = a.used > 0 ? std::min(a.min_x, b.min_x) : b.min_x;
    merged.max_x = a.used > 0 ? std::max(a.max_x, b.max_x) : b.max_x;
  }
  merged.used += b.used;
  merged.largest_weight = std::max(a.largest_weight, b.largest_weight);
  merged.largest_y = std::max(a.largest_y, b.largest_y);
  for (double x : b.distinct) AddDistinct(merged.distinct, x, std::size_t{a.order} + 1);
  return merged;
}

FitPlan PlanFit(const FitSurvey& survey, const std::vector<FixedTerm>& fixed) {
  FitPlan plan;
  plan.order = survey.order;
  plan.fixed = fixed;
  std::stable_sort(plan.fixed.begin(), plan.fixed.end(),
                   [](const FixedTerm& a, const FixedTerm& b) { return a.power < b.power; });
  plan.points = survey.points;
  plan.used = survey.used;
  plan.min_x = survey.min_x;
  plan.max_x = survey.max_x;
  plan.largest_weight = survey.largest_weight;
  plan.largest_y = survey.largest_y;
  const std::size_t terms = TermsOf(plan);
  const std::string fixed_error = FixedTermsError(plan);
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

FitSurvey SurveyForOrder(const FitSurvey& survey, unsigned char order) {
  FitSurvey lower = survey;
  if (order > survey.order) {
    lower.has_error = true;
    lower.error = kOtherFit;
    return lower;
  }
  lower.order = order;
  if (lower.distinct.size() > std::size_t{order} + 1) lower.distinct.resize(std::size_t{order} + 1);
  return lower;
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
  // The totals are laid out as MomentsOf reads them: the moments of T_0 to
  // T_(2 order), those of w y T_k, then sum w y^2. The points that wait for
  // the rest of their block are kept as they are: the lower order's blocks
  // take them when they are complete.
  result.sums = moments.sums;
  std::vector<ExactSum>& totals = result.sums.totals;
  std::vector<ExactSum> kept;
  kept.reserve(MomentValues(lower_terms));
  for (std::size_t k = 0; k < 2 * lower_terms - 1; ++k) kept.push_back(totals[k]);
  for (std::size_t k = 0; k < lower_terms; ++k) kept.push_back(totals[2 * terms - 1 + k]);
  kept.push_back(totals[3 * terms - 1]);
  totals = std::move(kept);
  return result;
}

FitStep SolveMoments(const FitPlan& plan, const FitMoments& moments) {
  FitStep step;
  const std::size_t terms = TermsOf(plan);
  std::vector<DoubleDouble> totals;
  step.error = !plan.error.empty()            ? plan.error
               : !moments.error.empty()       ? moments.error
               : !SamePlan(plan, moments.plan) ? std::string(kOtherFit)
                                               : internal::Totals(moments.sums, totals);
  if (!step.error.empty()) return step;
  const internal::MomentSums sums = MomentsOf(totals, terms);
  const Cholesky<DoubleDouble> factor = CholeskyOf(GramOf(sums, terms), terms);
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

bool NeedsResiduals(const FitStep& step) {
  return step.error.empty() && (step.refine || (step.resum && step.passes == 0));
}

FitResiduals ResidualChunk(const FitPlan& plan, const FitStep& step, const double* x, const double* y,
                           const double* weight, std::size_t n, std::size_t first) {
  FitResiduals residuals;
  residuals.plan = plan;
  residuals.chebyshev = step.chebyshev;
  residuals.mean = step.mean;
  residuals.sums = internal::NoBlockSums(plan.points, TermsOf(plan) + 2);
  residuals.error = !plan.error.empty()            ? plan.error
                    : !step.error.empty()          ? step.error
                    : !StepFitsPlan(plan, step)    ? std::string(kOtherFit)
                                                   : internal::AddChunk(residuals.sums, x, y, weight, n, first,
                                                                   ResidualBlockOf(plan, step.chebyshev, step.mean));
  if (residuals.error == internal::kNotSurveyed) residuals.error = ChunkSumsReason(plan, x, y, weight, n, first);
  return residuals;
}

FitResiduals Merge(const FitResiduals& a, const FitResiduals& b) {
  if (!a.error.empty()) return a;
  if (!b.error.empty()) return b;
  FitResiduals merged = a;
  const bool same = SamePlan(a.plan, b.plan) && SameValues(a.chebyshev, b.chebyshev) &&
                    SameValues({a.mean}, {b.mean});
  merged.error = same ? internal::MergeInto(merged.sums, b.sums, ResidualBlockOf(a.plan, a.chebyshev, a.mean)) : kOtherFit;
  return merged;
}

FitStep Refine(const FitPlan& plan, const FitStep& step, const FitResiduals& residuals) {
  FitStep next = step;
  const std::size_t terms = TermsOf(plan);
  std::vector<DoubleDouble> totals;
  next.error = !step.error.empty()                                 ? step.error
               : !residuals.error.empty()                          ? residuals.error
               : !StepFitsPlan(plan, step) || !SamePlan(plan, residuals.plan) ||
                       !SameValues(step.chebyshev, residuals.chebyshev) ||
                       !SameValues({step.mean}, {residuals.mean}) ? std::string(kOtherFit)
                                                                   : internal::Totals(residuals.sums, totals);
  if (!next.error.empty()) return next;
  next.residual_squares = totals[terms];
  next.total_squares = totals[terms + 1];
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

PolynomialFitDouble FinishFit(const FitPlan& plan, const FitStep& step) {
  if (!plan.error.empty()) return Refusal<double>(plan.error);
  if (!step.error.empty()) return Refusal<double>(step.error);
  if (!StepFitsPlan(plan, step)) return Refusal<double>(kOtherFit);
  if (NeedsResiduals(step)) return Refusal<double>("the fit needs another pass over the residuals.");
  const std::size_t terms = TermsOf(plan);
  const Scaling scaling = ScalingOf(plan);
  const DoubleScales scales = ScalesOf(plan);
  const std::vector<DoubleDouble> conversion = PowerConversion(scaling, terms);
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

PolynomialFit FitPolynomial(const std::vector<Point2D>& points, unsigned char order) {
  return FitPolynomial(points, order, FitOptions{});
}

PolynomialFit FitPolynomial(const std::vector<Point2D>& points, unsigned char order, const FitOptions& options) {
  return FitFloatData(PointSource{points.data(), points.size()}, order, options);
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
  if (fixed.empty()) return FitFloatData(ColumnSource<float>{x, y, weight, n}, order, options);
  const std::vector<double> xs(x, x + n), ys(y, y + n);
  const std::vector<double> ws = weight != nullptr ? std::vector<double>(weight, weight + n) : std::vector<double>{};
  return RoundedToFloat(
      FitPolynomial(xs.data(), ys.data(), weight != nullptr ? ws.data() : nullptr, n, order, fixed, options));
}

PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order) {
  return FitPolynomial(x, y, weight, n, order, {});
}

PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order, const std::vector<FixedTerm>& fixed) {
  return FitPolynomial(x, y, weight, n, order, fixed, FitOptions{});
}

PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order, const std::vector<FixedTerm>& fixed,
                                  const FitOptions& options) {
  FitProgress progress = StartFit(order, fixed);
  RunPasses(progress, internal::ColumnPasses{x, y, weight, n, internal::ChunkThreads(options, n)});
  return FinishedFit(progress);
}

template <typename Scalar>
Scalar BasicPolynomialFit<Scalar>::Value(Scalar x) const {
  if (!fitted || chebyshev.size() == 0) return std::numeric_limits<Scalar>::quiet_NaN();
  const double t = (double{x} - center) / half_width;
  // Clenshaw's recurrence.
  double next = 0, after = 0;
  for (Index k = chebyshev.size() - 1; k >= 1; --k) {
    const double current = chebyshev(k) + 2 * t * next - after;
    after = next;
    next = current;
  }
  return static_cast<Scalar>(chebyshev(0) + t * next - after);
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
    basis(1) = t;
    shrink_if_large(1);
  }
  for (Index k = 2; k < terms; ++k) {
    basis(k) = 2 * t * basis(k - 1) - basis(k - 2);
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
