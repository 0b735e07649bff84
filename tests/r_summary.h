// What R's summary.lm, logLik, AIC, BIC, residuals and hatvalues (or MASS's
// summary.rlm) say of a fit, as scripts/r_reference.R writes them to
// tests/fixtures/r/*.summary, *.fixed_summary and *.<loss>_summary.

#ifndef TESTS_R_SUMMARY_H_
#define TESTS_R_SUMMARY_H_

#include <cstddef>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

struct RSummary {
  std::size_t order = 0;
  std::vector<std::pair<unsigned, double>> fixed;  // power and value
  std::vector<double> t, p, coefficients, robust_errors;
  double adjusted_r_squared = std::numeric_limits<double>::quiet_NaN();
  // Every double starts as NaN, so a quantity the file never gives reads as NaN rather than as 0.
  double f = adjusted_r_squared, f_p = f, log_likelihood = f, aic = f, bic = f, scale = f;
  std::size_t f_df1 = 0, f_df2 = 0, parameters = 0;
  std::vector<double> fitted, residuals, leverage;  // per point, in order
};

// Each record starts with a keyword that picks how many fields follow; if the file does not open,
// the loop never runs and every field keeps its default.
inline RSummary ReadRSummary(const std::string& path) {
  std::ifstream file(path);
  RSummary r;
  // R writes NaN as "NaN", which operator>> does not read.
  const auto number = [&file] {
    std::string word;
    file >> word;
    // std::stod throws on a word that is not a number, so a malformed field stops the read.
    return word == "NaN" ? std::numeric_limits<double>::quiet_NaN() : std::stod(word);
  };
  for (std::string kind; file >> kind;) {
    if (kind == "order") {
      file >> r.order;
      // An "order" line must come before any t, p, c or rse line: the columns are empty until
      // then, and at() throws for any power above order.
      for (auto* column : {&r.t, &r.p, &r.coefficients, &r.robust_errors}) {
        column->assign(r.order + 1, std::numeric_limits<double>::quiet_NaN());
      }
    } else if (kind == "fix" || kind == "t" || kind == "p" || kind == "c" || kind == "rse") {
      unsigned power = 0;
      file >> power;
      const double value = number();
      // Fixed terms are appended in file order, duplicates kept; a repeated t, p, c or rse power
      // overwrites the earlier value.
      if (kind == "fix") r.fixed.emplace_back(power, value);
      if (kind == "t") r.t.at(power) = value;
      if (kind == "p") r.p.at(power) = value;
      if (kind == "c") r.coefficients.at(power) = value;
      if (kind == "rse") r.robust_errors.at(power) = value;
    } else if (kind == "adj_r_squared") {
      r.adjusted_r_squared = number();
    } else if (kind == "f") {
      r.f = number();
      file >> r.f_df1 >> r.f_df2;
      r.f_p = number();
    } else if (kind == "loglik") {
      r.log_likelihood = number();
      file >> r.parameters;
    } else if (kind == "aic") {
      r.aic = number();
    } else if (kind == "bic") {
      r.bic = number();
    } else if (kind == "scale") {
      r.scale = number();
    } else if (kind == "point") {
      std::size_t index = 0;
      // The index is read and dropped, so points keep their order in the file.
      file >> index;
      r.fitted.push_back(number());
      r.residuals.push_back(number());
      r.leverage.push_back(number());
    } else {
      std::string rest;
      // Skips the rest of a line whose keyword is not known.
      std::getline(file, rest);
    }
  }
  return r;
}

#endif  // TESTS_R_SUMMARY_H_
