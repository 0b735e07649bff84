// The scaling of x, y and the weights that the double fit's moment pass
// takes from its plan, for sums that stand in for that pass over many
// series (series_fit.cpp) and must give its bits. Defined in
// double_passes.cpp, beside the pass. Internal to the fit.

#ifndef FIT_MOMENT_SCALING_H_
#define FIT_MOMENT_SCALING_H_

#include "moment_sums.h"
#include "wlsfit/fit_passes.h"

namespace wls::internal {

MomentScaling MomentScalingOf(const FitPlan& plan);

}  // namespace wls::internal

#endif  // FIT_MOMENT_SCALING_H_
