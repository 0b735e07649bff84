#include "polynomial_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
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

namespace {

using Index = Eigen::Index;

constexpr double kDoubleEpsilon = std::numeric_limits<double>::epsilon();
// Refinement goes on until a correction moves no coefficient by more than
// this fraction of its size, and starts when the error bound of the first
// solution exceeds kRefineAbove.
constexpr double kConverged = 0x1p-44;
constexpr double kRefineAbove = 0x1p-28;
constexpr int kMaxRefinements = 12;
// The residual sum from the Gram sums is trusted when the total sum of squares
// exceeds it by no more than this factor.
constexpr double kTrustedCancellation = 0x1p20;
// Below this fraction of the curve's size a term counts as 0 (see the header).
constexpr double kNegligibleTerm = 0x1p-24;

// ---- double-double arithmetic: a value as an unevaluated sum hi + lo.

struct DoubleDouble {
  double hi = 0;
  double lo = 0;
};

DoubleDouble TwoSum(double a, double b) {
  const double sum = a + b;
  const double b_part = sum - a;
  const double a_part = sum - b_part;
  return {sum, (a - a_part) + (b - b_part)};
}

DoubleDouble FastTwoSum(double a, double b) {  // |a| >= |b| or a == 0
  const double sum = a + b;
  return {sum, b - (sum - a)};
}

// Dekker's exact product, without fused operations.
DoubleDouble TwoProduct(double a, double b) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const double product = a * b;
  const double a_scaled = kSplitter * a, b_scaled = kSplitter * b;
  const double a_high = a_scaled - (a_scaled - a), a_low = a - a_high;
  const double b_high = b_scaled - (b_scaled - b), b_low = b - b_high;
  const double error = ((a_high * b_high - product) + a_high * b_low + a_low * b_high) + a_low * b_low;
  return {product, error};
}

DoubleDouble operator+(DoubleDouble a, DoubleDouble b) {
  DoubleDouble high = TwoSum(a.hi, b.hi);
  const DoubleDouble low = TwoSum(a.lo, b.lo);
  high.lo += low.hi;
  high = FastTwoSum(high.hi, high.lo);
  high.lo += low.lo;
  return FastTwoSum(high.hi, high.lo);
}

DoubleDouble operator-(DoubleDouble a) { return {-a.hi, -a.lo}; }
DoubleDouble operator-(DoubleDouble a, DoubleDouble b) { return a + (-b); }

DoubleDouble operator*(DoubleDouble a, DoubleDouble b) {
  DoubleDouble product = TwoProduct(a.hi, b.hi);
  product.lo += a.hi * b.lo + a.lo * b.hi;
  return FastTwoSum(product.hi, product.lo);
}

DoubleDouble operator*(DoubleDouble a, double b) {
  DoubleDouble product = TwoProduct(a.hi, b);
  product.lo += a.lo * b;
  return FastTwoSum(product.hi, product.lo);
}

DoubleDouble Divide(DoubleDouble a, DoubleDouble b) {
  const double first = a.hi / b.hi;
  DoubleDouble rest = a - b * first;
  const double second = rest.hi / b.hi;
  rest = rest - b * second;
  const double third = rest.hi / b.hi;
  return FastTwoSum(first, second) + DoubleDouble{third, 0};
}

DoubleDouble Exact(double value) { return {value, 0}; }
double Sum(DoubleDouble value) { return value.hi + value.lo; }

// ---- messages

template <typename... Parts>
std::string Sentence(Parts... parts) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  (text << ... << parts);
  return text.str();
}

PolynomialFit Refusal(std::string why) {
  PolynomialFit fit;
  fit.error = std::move(why);
  return fit;
}

// ---- pass 1: the checks and the sums of the weights

struct Survey {
  std::string error;  // empty when the points can be fitted
  std::size_t used = 0;
  float min_x = 0, max_x = 0;
  double total_weight = 0, weighted_y = 0;
};

std::string PointError(std::size_t index, const Point2D& point) {
  if (std::isnan(point.weight)) return Sentence("point ", index, " has a weight that is not a number.");
  if (point.weight < 0) return Sentence("point ", index, " has a negative weight (", point.weight, ").");
  if (std::isinf(point.weight)) return Sentence("point ", index, " has an infinite weight.");
  const char* coordinate = std::isfinite(point.x) ? "y" : "x";
  const float value = std::isfinite(point.x) ? point.y : point.x;
  return Sentence("point ", index, " has a positive weight and ", std::isnan(value) ? "no number" : "an infinite value",
                  " for ", coordinate, ".");
}

Survey SurveyPoints(const std::vector<Point2D>& points, std::size_t terms) {
  Survey survey;
  std::vector<float> distinct;
  distinct.reserve(terms);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point2D& point = points[i];
    if (point.weight == 0) continue;  // -0 included
    if (!(point.weight > 0) || std::isinf(point.weight) || !std::isfinite(point.x) || !std::isfinite(point.y)) {
      survey.error = PointError(i, point);
      return survey;
    }
    if (survey.used == 0) survey.min_x = survey.max_x = point.x;
    survey.min_x = std::min(survey.min_x, point.x);
    survey.max_x = std::max(survey.max_x, point.x);
    survey.total_weight += point.weight;
    survey.weighted_y += double{point.weight} * point.y;
    ++survey.used;
    if (distinct.size() < terms && std::find(distinct.begin(), distinct.end(), point.x) == distinct.end()) {
      distinct.push_back(point.x);
    }
  }
  if (distinct.size() < terms) {
    survey.error = Sentence("a polynomial of order ", terms - 1, " needs ", terms,
                            " distinct x of positive weight, and there ", distinct.size() == 1 ? "is " : "are ",
                            distinct.size(), ".");
  }
  return survey;
}

// ---- the scaled variable and its Chebyshev polynomials

struct Scaling {
  double center;
  double half;
  double inverse_half;          // for the double pass
  DoubleDouble inverse_half_dd;  // for the refinement passes
};

Scaling ScalingOf(const Survey& survey) {
  const double low = survey.min_x, high = survey.max_x;
  Scaling scaling;
  scaling.center = low + (high - low) / 2;
  scaling.half = high > low ? (high - low) / 2 : 1;
  scaling.inverse_half = 1 / scaling.half;
  scaling.inverse_half_dd = Divide(Exact(1), Exact(scaling.half));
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
void LoadPoint(const Point2D& point, const Scaling& scaling, double mean, double& t, double& deviation,
               double& weight) {
  const bool used = point.weight > 0;
  weight = used ? point.weight : 0.0;
  t = used ? (point.x - scaling.center) * scaling.inverse_half : 0.0;
  deviation = used ? point.y - mean : 0.0;
}

// The Gram matrix from the moments m_k = sum w T_k(t), k <= 2 order, since
// T_i T_j = (T_(i+j) + T_|i-j|) / 2: 2 order + 1 sums instead of
// (order + 1)(order + 2) / 2. Compile-time sizes for the orders fitted most,
// so that the sums stay in registers; kTerms 0 serves the rest.
template <std::size_t kTerms>
Normal NormalSumsOf(const std::vector<Point2D>& points, const Scaling& scaling, double mean,
                    std::size_t runtime_terms) {
  const std::size_t terms = kTerms > 0 ? kTerms : runtime_terms;
  const std::size_t moments = 2 * terms - 1;
  using Moments = std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, 2 * kTerms - 1>>;
  using Terms = std::conditional_t<kTerms == 0, std::vector<Pair>, std::array<Pair, kTerms>>;
  Moments basis{}, moment{};
  Terms rhs{};
  if constexpr (kTerms == 0) {
    basis.assign(moments, Pair{});
    moment.assign(moments, Pair{});
    rhs.assign(terms, Pair{});
  }
  Pair squares{};
  const std::size_t n = points.size();
  for (std::size_t i = 0; i < n; i += 2) {
    double t[2] = {0, 0}, deviation[2] = {0, 0}, weight[2] = {0, 0};
    LoadPoint(points[i], scaling, mean, t[0], deviation[0], weight[0]);
    if (i + 1 < n) LoadPoint(points[i + 1], scaling, mean, t[1], deviation[1], weight[1]);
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
  Normal normal;
  normal.gram.assign(terms * terms, 0);
  normal.rhs.resize(terms);
  for (std::size_t k = 0; k < terms; ++k) normal.rhs[k] = rhs[k][0] + rhs[k][1];
  normal.total_squares = squares[0] + squares[1];
  std::vector<double> m(moments);
  for (std::size_t k = 0; k < moments; ++k) m[k] = moment[k][0] + moment[k][1];
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) normal.gram[i * terms + j] = (m[i + j] + m[i > j ? i - j : j - i]) / 2;
  }
  return normal;
}

Normal NormalSums(const std::vector<Point2D>& points, const Scaling& scaling, double mean, std::size_t terms) {
  switch (terms) {
    case 1: return NormalSumsOf<1>(points, scaling, mean, terms);
    case 2: return NormalSumsOf<2>(points, scaling, mean, terms);
    case 3: return NormalSumsOf<3>(points, scaling, mean, terms);
    case 4: return NormalSumsOf<4>(points, scaling, mean, terms);
    case 5: return NormalSumsOf<5>(points, scaling, mean, terms);
    case 6: return NormalSumsOf<6>(points, scaling, mean, terms);
    default: return NormalSumsOf<0>(points, scaling, mean, terms);
  }
}

// ---- Cholesky decomposition of the Gram matrix

struct Cholesky {
  std::vector<double> lower;  // row-major, the upper part unused
  std::size_t size = 0;
  bool positive = false;
};

Cholesky CholeskyOf(const std::vector<double>& matrix, std::size_t size) {
  Cholesky factor;
  factor.size = size;
  factor.lower = matrix;
  std::vector<double>& l = factor.lower;
  for (std::size_t j = 0; j < size; ++j) {
    double diagonal = l[j * size + j];
    for (std::size_t k = 0; k < j; ++k) diagonal -= l[j * size + k] * l[j * size + k];
    if (!(diagonal > 0) || !std::isfinite(diagonal)) return factor;
    const double root = std::sqrt(diagonal);
    l[j * size + j] = root;
    for (std::size_t i = j + 1; i < size; ++i) {
      double value = l[i * size + j];
      for (std::size_t k = 0; k < j; ++k) value -= l[i * size + k] * l[j * size + k];
      l[i * size + j] = value / root;
    }
  }
  factor.positive = true;
  return factor;
}

std::vector<double> Solve(const Cholesky& factor, std::vector<double> b) {
  const std::size_t n = factor.size;
  const std::vector<double>& l = factor.lower;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) b[i] -= l[i * n + k] * b[k];
    b[i] /= l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) b[i] -= l[k * n + i] * b[k];
    b[i] /= l[i * n + i];
  }
  return b;
}

// A lower bound on the condition number of the matrix, from its factor.
double ConditionEstimate(const Cholesky& factor) {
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
std::vector<double> NegligibleSizes(const std::vector<DoubleDouble>& a, const Survey& survey) {
  double curve = 0;  // |T_k| <= 1 over the data
  for (const DoubleDouble& value : a) curve += std::abs(value.hi);
  const double reach = std::max(std::abs(double{survey.min_x}), std::abs(double{survey.max_x}));
  std::vector<double> sizes(a.size());
  double power = 1;
  for (std::size_t k = 0; k < a.size(); ++k, power *= reach) sizes[k] = kNegligibleTerm * curve / power;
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
};

Residuals ResidualSums(const std::vector<Point2D>& points, const Scaling& scaling,
                       const std::vector<DoubleDouble>& a) {
  const std::size_t terms = a.size();
  Residuals sums;
  sums.correlation.assign(terms, DoubleDouble{});
  std::vector<DoubleDouble> basis(terms);
  for (const Point2D& point : points) {
    if (!(point.weight > 0)) continue;
    const DoubleDouble t = TwoSum(point.x, -scaling.center) * scaling.inverse_half_dd;
    ChebyshevAt(t, basis);
    DoubleDouble fitted;
    for (std::size_t k = 0; k < terms; ++k) fitted = fitted + a[k] * basis[k];
    const DoubleDouble residual = Exact(point.y) - fitted;
    const DoubleDouble weighted = residual * double{point.weight};
    for (std::size_t k = 0; k < terms; ++k) sums.correlation[k] = sums.correlation[k] + weighted * basis[k];
    const double r = Sum(residual);
    sums.squares += point.weight * r * r;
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

// The covariance of the powers of x: M G^-1 M^T, in double-double.
std::vector<DoubleDouble> PowerCovariance(const std::vector<DoubleDouble>& conversion, const Cholesky& factor) {
  const std::size_t terms = factor.size;
  std::vector<double> inverse(terms * terms);
  std::vector<double> unit(terms);
  for (std::size_t j = 0; j < terms; ++j) {
    std::fill(unit.begin(), unit.end(), 0.0);
    unit[j] = 1;
    const std::vector<double> column = Solve(factor, unit);
    for (std::size_t i = 0; i < terms; ++i) inverse[i * terms + j] = column[i];
  }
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

}  // namespace

PolynomialFit FitPolynomial(const std::vector<Point2D>& points, unsigned char order) {
  const std::size_t terms = std::size_t{order} + 1;
  const Survey survey = SurveyPoints(points, terms);
  if (!survey.error.empty()) return Refusal(survey.error);

  const Scaling scaling = ScalingOf(survey);
  const double mean = survey.weighted_y / survey.total_weight;
  const Normal normal = NormalSums(points, scaling, mean, terms);
  const Cholesky factor = CholeskyOf(normal.gram, terms);
  if (!factor.positive) {
    return Refusal(Sentence("the x of the points are too close together to tell ", terms,
                            " coefficients apart, even in double precision."));
  }
  const std::vector<double> solution = Solve(factor, normal.rhs);

  std::vector<DoubleDouble> a(terms);
  for (std::size_t k = 0; k < terms; ++k) a[k] = Exact(solution[k]);
  a[0] = a[0] + Exact(mean);
  double explained = 0;
  for (std::size_t k = 0; k < terms; ++k) explained += solution[k] * normal.rhs[k];
  double residual_squares = std::max(0.0, normal.total_squares - explained);

  const std::vector<DoubleDouble> conversion = PowerConversion(scaling, terms);
  std::vector<DoubleDouble> powers = ToPowers(conversion, a);
  std::vector<double> negligible = NegligibleSizes(a, survey);

  double largest_a = 0;
  for (const DoubleDouble& value : a) largest_a = std::max(largest_a, std::abs(value.hi));
  const double error_bound = kDoubleEpsilon * largest_a *
                             (8 * (terms + 2) * ConditionEstimate(factor) + std::sqrt(double(survey.used)));
  const std::vector<double> bounds(terms, error_bound);
  const bool rough = LargestRelativeChange(conversion, bounds, powers, negligible) > kRefineAbove;
  const bool cancelled = !(residual_squares * kTrustedCancellation > normal.total_squares);
  for (int pass = 0; (rough || cancelled) && pass < kMaxRefinements; ++pass) {
    const Residuals sums = ResidualSums(points, scaling, a);
    residual_squares = sums.squares;
    std::vector<double> correlation(terms);
    for (std::size_t k = 0; k < terms; ++k) correlation[k] = Sum(sums.correlation[k]);
    const std::vector<double> correction = Solve(factor, correlation);
    for (std::size_t k = 0; k < terms; ++k) a[k] = a[k] + Exact(correction[k]);
    powers = ToPowers(conversion, a);
    negligible = NegligibleSizes(a, survey);
    if (LargestRelativeChange(conversion, correction, powers, negligible) < kConverged) break;
  }

  PolynomialFit fit;
  fit.points_used = survey.used;
  fit.degrees_of_freedom = survey.used - terms;
  const double variance = fit.degrees_of_freedom > 0 ? residual_squares / double(fit.degrees_of_freedom) : 0.0;
  fit.coefficients.resize(static_cast<Index>(terms));
  for (std::size_t k = 0; k < terms; ++k) {
    fit.coefficients(static_cast<Index>(k)) = NearestFloat(powers[k]);
    if (!FitsInFloat(fit.coefficients(static_cast<Index>(k)))) {
      return Refusal(Sentence("the coefficient of x^", k, " (", Sum(powers[k]), ") does not fit in a float."));
    }
  }
  const std::vector<DoubleDouble> covariance = PowerCovariance(conversion, factor);
  fit.covariance.resize(static_cast<Index>(terms), static_cast<Index>(terms));
  fit.standard_deviations.resize(static_cast<Index>(terms));
  for (std::size_t i = 0; i < terms; ++i) {
    for (std::size_t j = 0; j < terms; ++j) {
      const double value = Sum(covariance[i * terms + j]) * variance;
      if (!FitsInFloat(value)) {
        return Refusal(Sentence("the covariance of the coefficients of x^", i, " and x^", j,
                                " does not fit in a float."));
      }
      fit.covariance(static_cast<Index>(i), static_cast<Index>(j)) = static_cast<float>(value);
    }
    fit.standard_deviations(static_cast<Index>(i)) =
        static_cast<float>(std::sqrt(std::max(0.0, Sum(covariance[i * terms + i]) * variance)));
  }
  fit.residual_standard_deviation = static_cast<float>(std::sqrt(variance));
  fit.r_squared = normal.total_squares > 0 ? static_cast<float>(1 - residual_squares / normal.total_squares) : 1.f;
  fit.center = scaling.center;
  fit.half_width = scaling.half;
  fit.chebyshev.resize(static_cast<Index>(terms));
  for (std::size_t k = 0; k < terms; ++k) fit.chebyshev(static_cast<Index>(k)) = Sum(a[k]);
  fit.fitted = true;
  return fit;
}

float PolynomialFit::Value(float x) const {
  if (!fitted || chebyshev.size() == 0) return std::numeric_limits<float>::quiet_NaN();
  const double t = (double{x} - center) / half_width;
  // Clenshaw's recurrence.
  double next = 0, after = 0;
  for (Index k = chebyshev.size() - 1; k >= 1; --k) {
    const double current = chebyshev(k) + 2 * t * next - after;
    after = next;
    next = current;
  }
  return static_cast<float>(chebyshev(0) + t * next - after);
}
