// The first pass of both fits, over points of either precision: the checks
// of each point, the count of distinct x, the range and the largest weight
// and |y|, and the sentences of the refusals it can lead to. The double
// fit's SurveyChunk and the float fit run the same loop on the same record
// (FitSurvey) and merge chunks with the same Merge. Internal to the fit.

#ifndef FIT_SURVEY_CHECKS_H_
#define FIT_SURVEY_CHECKS_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "moment_sums.h"
#include "sentence.h"
#include "wlsfit/fit_passes.h"
#include "wlsfit/polynomial_fit.h"

namespace wls::internal {

// What Merge and the passes refuse when their states are of different fits.
inline constexpr char kOtherFit[] = "the states belong to different fits.";

// Where the points come from. Every source gives x, y and weight as
// doubles; a float widens exactly, so the float data give the same bits
// through either entry point.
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

inline std::string PointError(std::size_t index, double x, double y, double weight) {
  if (std::isnan(weight)) return Sentence("point ", index, " has a weight that is not a number.");
  if (weight < 0) return Sentence("point ", index, " has a negative weight (", weight, ").");
  if (std::isinf(weight)) return Sentence("point ", index, " has an infinite weight.");
  const char* coordinate = std::isfinite(x) ? "y" : "x";
  const double value = std::isfinite(x) ? y : x;
  return Sentence("point ", index, " has a positive weight and ", std::isnan(value) ? "no number" : "an infinite value",
                  " for ", coordinate, ".");
}

// Branch-free: the survey's blocks test every point without a jump.
inline bool IsBadPoint(double x, double y, double weight) {
  const int bad = int{!(weight > 0)} | int{std::isinf(weight)} | int{!std::isfinite(x)} | int{!std::isfinite(y)};
  return bad != 0;
}

inline void AddDistinct(std::vector<double>& distinct, double x, std::size_t terms) {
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
inline bool FewHeavyPoints(double heavy, std::size_t terms) { return heavy < static_cast<double>(terms) - 0.5; }
inline bool EqualWeights(double heavy, std::size_t used) {
  return heavy >= static_cast<double>(used) * (1 - 0x1p-40);
}

inline std::string CoefficientsApartReason(double heavy, double largest_weight, std::size_t terms, const char* precision) {
  if (FewHeavyPoints(heavy, terms)) {
    return Sentence("the weights span too many orders of magnitude to tell ", terms, " coefficients apart, even in ",
                    precision, " precision: nearly all the weight lies on fewer than ", terms,
                    " points (the largest weight is ", largest_weight, ").");
  }
  return Sentence("the x of the points are too close together to tell ", terms, " coefficients apart, even in ",
                  precision, " precision.");
}

inline std::string InexactInverseReason(double heavy, std::size_t used, double min_x, double max_x, const char* digits) {
  if (EqualWeights(heavy, used)) {
    return Sentence("the x of the points, from ", min_x, " to ", max_x, ", are spread too unevenly for the "
                    "uncertainties to keep ", digits, " digits, even in double-double precision: nearly all of them "
                    "lie in a sliver of that range.");
  }
  return Sentence("the weights span too many orders of magnitude for the uncertainties to keep ", digits,
                  " digits, even in double-double precision.");
}

inline std::string TooFewDistinct(std::size_t terms, std::size_t distinct) {
  return Sentence("a polynomial of order ", terms - 1, " needs ", terms, " distinct x of positive weight, and there ",
                  distinct == 1 ? "is " : "are ", distinct, ".");
}

// The points first to first + count - 1, up to the first bad one. Blocks
// without a bad point, the rule, run without a branch a point: a point of
// weight 0 adds +0, which leaves every sum as it is (none of them, starting
// at +0, can become -0), and takes part in nothing else; a block with a bad

// The float fit's sums besides the survey, for the weighted mean of y:
// sum w and sum w y over the points in order.
struct WeightSums {
  double total_weight = 0, weighted_y = 0;
};

// Surveys the points first to first + count - 1 of source into survey (from
// its default, order set) and, with kWeightSums, sums into sums; a bad point
// is named as index_offset + its index. Blocks without a bad point, the
// rule, run without a branch a point: a point of weight 0 adds +0, which
// leaves every sum as it is (none of them, starting at +0, can become -0),
// and takes part in nothing else; a block with a bad point is read again to
// name the first. At a bad point the survey keeps what the blocks before it
// counted and the largest weight and |y| of its own block too; the range is
// left unset.
template <bool kWeightSums, typename Source>
void SurveyRange(const Source& source, std::size_t first, std::size_t count, std::size_t index_offset,
                 FitSurvey& survey, WeightSums& sums) {
  const std::size_t terms = std::size_t{survey.order} + 1;
  survey.points = count;
  survey.distinct.reserve(terms);
  double low = std::numeric_limits<double>::infinity(), high = -low;
  double total_weight = 0, weighted_y = 0, largest_weight = 0, largest_y = 0;
  std::size_t used = 0;
  const std::size_t end = first + count;
  for (std::size_t start = first; start < end; start += kMomentBlock) {
    const std::size_t stop = std::min(end, start + kMomentBlock);
    bool bad = false;
    std::size_t block_used = 0;
    for (std::size_t i = start; i < stop; ++i) {
      const double weight = source.W(i), x = source.X(i), y = source.Y(i);
      const bool take = weight != 0;  // -0 included
      bad |= take & IsBadPoint(x, y, weight);
      block_used += take;
      low = take && x < low ? x : low;
      high = take && x > high ? x : high;
      if constexpr (kWeightSums) {
        total_weight += take ? weight : 0.0;
        weighted_y += take ? weight * y : 0.0;
      }
      largest_weight = take && weight > largest_weight ? weight : largest_weight;
      largest_y = take && std::abs(y) > largest_y ? std::abs(y) : largest_y;
    }
    for (std::size_t i = start; (bad || survey.distinct.size() < terms) && i < stop; ++i) {
      const double weight = source.W(i);
      if (weight == 0) continue;
      const double x = source.X(i), y = source.Y(i);
      if (IsBadPoint(x, y, weight)) {
        survey.has_error = true;
        survey.error_index = index_offset + i;
        survey.error = PointError(index_offset + i, x, y, weight);
        survey.used = used;
        survey.largest_weight = largest_weight;
        survey.largest_y = largest_y;
        return;
      }
      AddDistinct(survey.distinct, x, terms);
    }
    used += block_used;
  }
  survey.used = used;
  if (used > 0) {
    survey.min_x = low;
    survey.max_x = high;
  }
  survey.largest_weight = largest_weight;
  survey.largest_y = largest_y;
  if constexpr (kWeightSums) {
    sums.total_weight = total_weight;
    sums.weighted_y = weighted_y;
  }
}

}  // namespace wls::internal

#endif  // FIT_SURVEY_CHECKS_H_
