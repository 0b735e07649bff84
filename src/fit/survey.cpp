/*
 * Surveys one chunk of double columns, merges chunk surveys into one, and narrows a survey to a
 * lower order. Chunks may be merged in any grouping, as long as all share one order.
 */
#include "wlsfit/fit_passes.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "survey.h"

namespace wls {

using namespace internal;

FitSurvey SurveyChunk(const double* x, const double* y, const double* weight, std::size_t n, std::size_t first,
                      unsigned char order) {
  FitSurvey survey;
  survey.order = order;
  WeightSums unused;
  // The chunk is read from its own index 0, while first shifts the index a bad point is named by.
  SurveyRange<false>(ColumnSource<double>{x, y, weight, n}, 0, n, first, survey, unused);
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
  // The earliest bad point wins: errors at 5 in a and 3 in b merge to 3.
  if (b.has_error && (!merged.has_error || b.error_index < merged.error_index)) {
    merged.has_error = true;
    merged.error_index = b.error_index;
    merged.error = b.error;
  }
  // A chunk with no used point leaves its range unset, so only used ranges are combined.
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

FitSurvey SurveyForOrder(const FitSurvey& survey, unsigned char order) {
  FitSurvey lower = survey;
  if (order > survey.order) {
    lower.has_error = true;
    lower.error = kOtherFit;
    return lower;
  }
  lower.order = order;
  // Distinct x are kept in the order first met, so truncating keeps what a survey at the lower
  // order would have found.
  if (lower.distinct.size() > std::size_t{order} + 1) lower.distinct.resize(std::size_t{order} + 1);
  return lower;
}

}  // namespace wls
