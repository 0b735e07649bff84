// The sum of log w over chunks of the points, which the log-likelihood of a
// weighted fit needs: SelectOrder's passes (order_selection.h) and
// SumOfLogWeights (fit_summary.h) both take it from here, so neither needs
// the other. Prints nothing.

#ifndef WLSFIT_LOG_WEIGHTS_H_
#define WLSFIT_LOG_WEIGHTS_H_

#include <cstddef>

#include "pass_sums.h"

namespace wls {

// sum log w over the points of positive weight, held exactly so that the
// chunks' sums merge to the same bits in any grouping (weight null: every
// weight 1, a sum of 0).
struct LogWeightSum {
  ExactSum sum;
};
LogWeightSum LogWeightChunk(const double* weight, std::size_t n);
LogWeightSum Merge(const LogWeightSum& a, const LogWeightSum& b);
double Total(const LogWeightSum& sum);

}  // namespace wls

#endif  // WLSFIT_LOG_WEIGHTS_H_
