#include "wlsfit/polynomial_fit.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sentence.h"

namespace wls {

std::vector<FixedTerm> FixedTermsByPower(std::vector<FixedTerm> fixed) {
  std::stable_sort(fixed.begin(), fixed.end(), [](const FixedTerm& a, const FixedTerm& b) { return a.power < b.power; });
  return fixed;
}

// Checked in order of power, as the fit holds them, so that the sentence
// names the same term whatever order the caller gave them in.
std::string FixedTermsError(unsigned char order, const std::vector<FixedTerm>& fixed) {
  using internal::Sentence;
  const std::vector<FixedTerm> held = FixedTermsByPower(fixed);
  const std::size_t terms = std::size_t{order} + 1;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const FixedTerm& term = held[i];
    if (term.power > order) {
      return Sentence("the coefficient of x^", unsigned{term.power}, " is held, but the order of the fit is ",
                      unsigned{order}, ".");
    }
    if (i > 0 && held[i - 1].power == term.power) {
      return Sentence("the coefficient of x^", unsigned{term.power}, " is held twice.");
    }
    if (!std::isfinite(term.value)) {
      return Sentence("the value held for the coefficient of x^", unsigned{term.power}, " is not finite.");
    }
  }
  if (held.size() >= terms) return "every coefficient is held: there is nothing left to fit.";
  return {};
}

}  // namespace wls
