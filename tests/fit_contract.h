// The contract of WeightedLeastSquare on any input, checked by the fuzzer and
// by a randomised test: it returns; on success exactly order + 1 finite
// coefficients and nothing on standard output; on refusal an empty vector and
// exactly one of its lines; the points unchanged.

#ifndef TESTS_FIT_CONTRACT_H_
#define TESTS_FIT_CONTRACT_H_

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "weighted_least_square.h"

// Returns what the call broke, or an empty string when it kept the contract.
inline std::string FitContractBreach(const std::vector<Point2D>& points, unsigned char order) {
  const std::vector<Point2D> before = points;
  std::ostringstream output;
  std::streambuf* const standard_output = std::cout.rdbuf(output.rdbuf());
  const auto [fitted, coefficients] = WeightedLeastSquare(points, order);
  std::cout.rdbuf(standard_output);
  const std::string printed = output.str();

  if (points.size() != before.size() ||
      (!points.empty() && std::memcmp(points.data(), before.data(), sizeof(Point2D) * points.size()) != 0)) {
    return "the points changed";
  }
  if (fitted) {
    if (coefficients.size() != order + 1) return "accepted with " + std::to_string(coefficients.size()) + " coefficients";
    if (!coefficients.allFinite()) return "accepted with a coefficient that is not finite";
    if (!printed.empty()) return "accepted and printed \"" + printed + "\"";
    return "";
  }
  if (coefficients.size() != 0) return "refused with a non-empty vector";
  static const char* const kLines[] = {"Insufficient sampling points to fit a ", "Invalid weight ",
                                       "The total weight ", "The fitted coefficients are not finite"};
  const std::string ending = "please check it!\n";
  const bool one_line = !printed.empty() && printed.find('\n') == printed.size() - 1;
  const bool known = [&] {
    for (const char* start : kLines) {
      if (printed.rfind(start, 0) == 0) return true;
    }
    return false;
  }();
  if (!one_line || !known || printed.size() < ending.size() ||
      printed.compare(printed.size() - ending.size(), ending.size(), ending) != 0) {
    return "refused and printed \"" + printed + "\"";
  }
  return "";
}

#endif  // TESTS_FIT_CONTRACT_H_
