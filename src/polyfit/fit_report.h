// A fit written out for people (text), for programs (JSON) or as one line of
// coefficients (plain), every number with the shortest digits that read back
// as the same number in the precision it was computed in.

#ifndef FIT_REPORT_H_
#define FIT_REPORT_H_

#include <optional>
#include <string>
#include <vector>

#include "wlsfit/errors_in_x.h"
#include "wlsfit/fit_summary.h"
#include "iso_time.h"
#include "wlsfit/order_selection.h"
#include "point_reader.h"
#include "wlsfit/polynomial_fit.h"
#include "wlsfit/robust_fit.h"

enum class ReportFormat { kText, kJson, kPlain };

// What a report says; uncertainties only when the method gave them.
struct FitSummary {
  const char* method;  // "accurate" or "normal-equations"
  // Ascending powers of x. The normal equations give floats, held here
  // exactly and printed as floats: their digits beyond a float's are noise.
  Eigen::VectorXd coefficients;
  bool single_precision;
  const wls::PolynomialFitDouble* accurate;  // the uncertainties and statistics, or null
  std::size_t points;                   // points of positive weight
  // The coefficients held at given values, in ascending powers; the report
  // marks them, since their standard deviation of 0 is no measurement.
  std::vector<wls::FixedTerm> fixed = {};
  // A robust fit, or null; accurate is then its last weighted fit. The text
  // report gives its loss, scale and iterations and, with robust_points, the
  // points it was fitted to, names those it gave little weight by their lines
  // (read with keep_lines; else by their numbers from 1).
  const wls::RobustFitDouble* robust = nullptr;
  const PointReading* robust_points = nullptr;
  // The table of orders the fit's order was chosen from, or null.
  const wls::OrderSelection* order_selection = nullptr;
  // Whether the text and JSON reports give (A^T W A)^-1 too.
  bool unscaled_covariance = false;
  // What summary.lm adds (fit_summary.h), or null: t and p beside the
  // standard deviations, then adjusted R^2, the F test, the likelihood, AIC
  // and BIC; JSON adds them as keys after the fit's.
  const wls::FitStatistics* statistics = nullptr;
  // A robust fit's standard deviations of summary.rlm, beside the weighted
  // ones, or null.
  const Eigen::VectorXd* robust_standard_deviations = nullptr;
  // Each point's fitted value, residual and leverage, or null; with
  // diagnostic_points (x and y, and the lines with keep_lines), the text
  // report's table names them.
  const wls::FitDiagnostics* diagnostics = nullptr;
  const PointReading* diagnostic_points = nullptr;
  // With x read as times: the instant x counts days from. The text report
  // names it under the polynomial, JSON as "x_origin" and "x_unit".
  std::optional<IsoTime> x_origin = std::nullopt;
  // The lines left out for a missing value (--missing omit), or none when
  // such lines are bad data: the text and JSON reports give the count after
  // the points.
  std::optional<std::size_t> missing_omitted = std::nullopt;
  // A fit with errors in x (accurate is then its fit), or null: the text
  // report gives its iterations and sum of squares S, JSON the key
  // "errors_in_x".
  const wls::ErrorsInXFit* errors_in_x = nullptr;
};

// A point of robustness weight below this is reported, and drawn, as one the
// robust fit set aside: below 0.5 it counts for less than half a point.
inline constexpr double kLowRobustWeight = 0.5;

// Which interval goes with a value at a new x, in the report and the picture.
struct IntervalChoice {
  wls::IntervalKind kind = wls::IntervalKind::kConfidence;
  double level = 0.95;  // in (0, 1)
  // A known sigma of an observation of weight 1 in place of the residual
  // one (Predict's scale), or none.
  std::optional<double> scale = std::nullopt;
};

// "95% confidence", "99.9% prediction": the level as people write it.
std::string IntervalName(const IntervalChoice& choice);

// Values at new x in the order they were asked for, each from Predict with
// the same choice.
struct PredictionTable {
  IntervalChoice interval;
  std::vector<wls::Prediction> rows;
  // With x read as times, each row's x as an ISO 8601 time ("" where it has
  // none), shown beside it; else empty.
  std::vector<std::string> x_times = {};
};

// predictions: a table to add after the fit, or null for the fit alone.
std::string FitReport(const FitSummary& summary, ReportFormat format, const PredictionTable* predictions = nullptr);

// One series of several read from y columns that share x: its column, its
// name in the header row ("" without one), and its fit's summary and values
// at new x, or the sentence that refuses it.
struct SeriesSlot {
  std::size_t column = 0;
  std::string name;
  const FitSummary* summary = nullptr;  // null when refused
  const PredictionTable* predictions = nullptr;
  std::string refusal;
};

// The series one after another: in text each report under a line naming its
// column, a refused one's sentence in its place; in JSON an object whose
// "series" array holds each one's report object, the same keys in the same
// order as FitReport gives, after "column", "name" (null without a header
// row) and "error" (null when fitted; a refused series has only those
// three). Plain is not given several series.
std::string SeriesReport(const std::vector<SeriesSlot>& series, ReportFormat format);

// The shortest decimal that reads back as the same double, or float.
std::string ShortestDecimal(double value);
std::string ShortestDecimal(float value);

#endif  // FIT_REPORT_H_
