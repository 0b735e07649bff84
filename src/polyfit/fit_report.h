// A fit written out for people (text), for programs (JSON) or as one line of
// coefficients (plain), every number with the shortest digits that read back
// as the same number in the precision it was computed in.

#ifndef FIT_REPORT_H_
#define FIT_REPORT_H_

#include <string>

#include "polynomial_fit.h"

enum class ReportFormat { kText, kJson, kPlain };

// What a report says; uncertainties only when the method gave them.
struct FitSummary {
  const char* method;  // "accurate" or "normal-equations"
  // Ascending powers of x. The normal equations give floats, held here
  // exactly and printed as floats: their digits beyond a float's are noise.
  Eigen::VectorXd coefficients;
  bool single_precision;
  const PolynomialFitDouble* accurate;  // the uncertainties and statistics, or null
  std::size_t points;                   // points of positive weight
};

std::string FitReport(const FitSummary& summary, ReportFormat format);

// The shortest decimal that reads back as the same double, or float.
std::string ShortestDecimal(double value);
std::string ShortestDecimal(float value);

#endif  // FIT_REPORT_H_
