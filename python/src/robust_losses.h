// The robust losses by the names the library gives them (RobustLossName),
// so that wlsfit takes and lists the losses the command takes, by the same
// words, and no Python list of names can fall behind the library's.

#ifndef WLSFIT_ROBUST_LOSSES_H_
#define WLSFIT_ROBUST_LOSSES_H_

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "wlsfit/robust_fit.h"

inline constexpr wls::RobustLoss kRobustLosses[] = {wls::RobustLoss::kHuber, wls::RobustLoss::kBisquare};

inline std::vector<std::string> RobustLossNames() {
  std::vector<std::string> names;
  for (const wls::RobustLoss loss : kRobustLosses) names.emplace_back(wls::RobustLossName(loss));
  return names;
}

// "huber or bisquare": the names as a refusal lists them.
inline std::string RobustLossChoices() {
  const std::vector<std::string> names = RobustLossNames();
  std::string choices;
  for (std::size_t k = 0; k < names.size(); ++k) {
    choices += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + names[k];
  }
  return choices;
}

inline wls::RobustLoss RobustLossOf(const std::string& name) {
  for (const wls::RobustLoss loss : kRobustLosses) {
    if (name == wls::RobustLossName(loss)) return loss;
  }
  throw pybind11::value_error("the robust loss must be " + RobustLossChoices() + ".");
}

#endif  // WLSFIT_ROBUST_LOSSES_H_
