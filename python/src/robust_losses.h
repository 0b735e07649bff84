// The robust losses by the names of the library's table (RobustLosses), so
// that wlsfit takes and lists the losses the command takes, by the same
// words, and no Python list of names can fall behind the library's.

#ifndef WLSFIT_ROBUST_LOSSES_H_
#define WLSFIT_ROBUST_LOSSES_H_

#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "wlsfit/robust_fit.h"

inline std::vector<std::string> RobustLossNames() {
  std::vector<std::string> names;
  for (const wls::RobustLossRow& row : wls::RobustLosses()) names.emplace_back(row.name);
  return names;
}

inline wls::RobustLoss RobustLossOf(const std::string& name) {
  const std::optional<wls::RobustLoss> loss = wls::RobustLossNamed(name);
  if (!loss) throw pybind11::value_error("the robust loss must be " + wls::RobustLossChoices() + ".");
  return *loss;
}

#endif  // WLSFIT_ROBUST_LOSSES_H_
