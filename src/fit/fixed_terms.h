// The held terms as the fit keeps them. Internal to the fit.

#ifndef FIT_FIXED_TERMS_H_
#define FIT_FIXED_TERMS_H_

#include <vector>

#include "wlsfit/polynomial_fit.h"

namespace wls::internal {

// The terms sorted by power, those of one power in the order given.
std::vector<FixedTerm> ByPower(std::vector<FixedTerm> fixed);

}  // namespace wls::internal

#endif  // FIT_FIXED_TERMS_H_
