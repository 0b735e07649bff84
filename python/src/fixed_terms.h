// Held coefficients from Python's (power, value) pairs.

#ifndef WLSFIT_FIXED_TERMS_H_
#define WLSFIT_FIXED_TERMS_H_

#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "wlsfit/polynomial_fit.h"

// One FixedTerm for each (power, value) pair, in the order given and with repeated powers kept; a
// power outside 0 to 255, which the unsigned char below could not hold, throws ValueError in
// Python before any fit starts.
inline std::vector<wls::FixedTerm> FixedTermsOf(const std::vector<std::pair<int, double>>& pairs) {
  std::vector<wls::FixedTerm> fixed;
  for (const auto& [power, value] : pairs) {
    if (power < 0 || power > 255) throw pybind11::value_error("a held power must be an integer from 0 to 255.");
    fixed.push_back({static_cast<unsigned char>(power), value});
  }
  return fixed;
}

#endif  // WLSFIT_FIXED_TERMS_H_
