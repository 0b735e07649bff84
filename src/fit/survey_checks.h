// What the surveys of both fits check in the points, and the sentences of
// their refusals. Internal to the fit.

#ifndef FIT_SURVEY_CHECKS_H_
#define FIT_SURVEY_CHECKS_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "sentence.h"

namespace wls::internal {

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

}  // namespace wls::internal

#endif  // FIT_SURVEY_CHECKS_H_
