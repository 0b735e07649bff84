#include "fit_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

using namespace wls;

namespace {

template <typename Number>
std::string Shortest(Number value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace

std::string ShortestDecimal(double value) { return Shortest(value); }
std::string ShortestDecimal(float value) { return Shortest(value); }

std::string IntervalName(const IntervalChoice& choice) {
  // Ten digits: the level times 100 is rarely a double exactly (0.07 gives
  // 7.000000000000001), and nobody asks for more digits of a level than that.
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.10g", choice.level * 100);
  return std::string(percent) + (choice.kind == IntervalKind::kConfidence ? "% confidence" : "% prediction");
}

namespace {

// A coefficient in the precision its method computed it in.
std::string Coefficient(const FitSummary& s, double value) {
  return s.single_precision ? ShortestDecimal(static_cast<float>(value)) : ShortestDecimal(value);
}

bool IsHeld(const FitSummary& s, Eigen::Index k) {
  return std::any_of(s.fixed.begin(), s.fixed.end(), [k](const FixedTerm& term) { return term.power == k; });
}

std::string Power(Eigen::Index k) {
  if (k == 0) return "";
  if (k == 1) return " x";
  return " x^" + std::to_string(k);
}

// "y = 1.5 + 2.25 x - 0.125 x^2"
std::string PolynomialLine(const FitSummary& s) {
  const Eigen::VectorXd& c = s.coefficients;
  std::string line = "y = " + Coefficient(s, c(0));
  for (Eigen::Index k = 1; k < c.size(); ++k) {
    line += std::signbit(c(k)) ? " - " : " + ";
    line += Coefficient(s, std::abs(c(k))) + Power(k);
  }
  return line;
}

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// A NaN prints as nan whatever its sign bit: a bound of an overflowing value
// is inf - inf, which to_chars writes as -nan.
std::string TableNumber(double value) { return std::isnan(value) ? "nan" : ShortestDecimal(value); }

// The error of the table's intervals, the same for every row: it depends on
// the fit and the choice, not on x.
const std::string& IntervalError(const PredictionTable& table) {
  static const std::string kNone;
  return table.rows.empty() ? kNone : table.rows.front().error;
}

// Each column as wide as its widest cell, and at least as its entry of
// `least`, so that the numbers stay in line under their headings.
std::string Table(const std::vector<std::vector<std::string>>& cells, const std::vector<std::size_t>& least = {}) {
  std::vector<std::size_t> widths(cells.front().size(), 0);
  std::copy_n(least.begin(), std::min(least.size(), widths.size()), widths.begin());
  for (const auto& row : cells) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size() + 2);
  }
  std::string out;
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t c = 0; c + 1 < row.size(); ++c) line += Padded(row[c], widths[c]);
    out += line + row.back() + "\n";
  }
  return out;
}

// ", for a known sigma of 0.5": where the standard errors come from when
// not from the residuals.
std::string KnownScale(const IntervalChoice& choice) {
  return choice.scale ? ", for a known sigma of " + ShortestDecimal(*choice.scale) : "";
}

std::string TextPredictions(const PredictionTable& table) {
  const std::string& error = IntervalError(table);
  const bool bounds = error.empty();
  std::string out = "\n";
  if (bounds) {
    out += IntervalName(table.interval) + " intervals at new x" + KnownScale(table.interval) + ":\n";
  } else {
    out += "Values at new x, without " + IntervalName(table.interval) + " intervals:\n" + error + "\n";
  }
  std::vector<std::vector<std::string>> cells = {{"x", "value", "standard error"}};
  if (bounds) cells.front().insert(cells.front().end(), {"lower", "upper"});
  const bool times = table.x_times.size() == table.rows.size() && !table.rows.empty();
  if (times) cells.front().insert(cells.front().begin() + 1, "time");
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const Prediction& p = table.rows[i];
    cells.push_back({ShortestDecimal(p.x), TableNumber(p.value), TableNumber(p.standard_error)});
    if (bounds) cells.back().insert(cells.back().end(), {TableNumber(p.lower), TableNumber(p.upper)});
    if (times) cells.back().insert(cells.back().begin() + 1, table.x_times[i]);
  }
  return out + Table(cells);
}

const char* CriterionName(OrderCriterion criterion) { return criterion == OrderCriterion::kAic ? "aic" : "bic"; }

std::string TextOrders(const OrderSelection& selection) {
  const std::string name = selection.criterion == OrderCriterion::kAic ? "AIC" : "BIC";
  std::string out = "Orders 0 to " + std::to_string(selection.orders.size() - 1) + ", the one of lowest " + name +
                    " chosen (*):\n";
  std::vector<std::vector<std::string>> cells = {{"", "order", "residual SD", "R^2", "AIC", "BIC"}};
  for (const OrderScore& score : selection.orders) {
    cells.push_back({score.order == selection.chosen ? "*" : "", std::to_string(unsigned{score.order}),
                     ShortestDecimal(score.residual_standard_deviation), ShortestDecimal(score.r_squared),
                     TableNumber(score.aic), TableNumber(score.bic)});
  }
  out += Table(cells);
  if (!selection.limit.empty()) out += "(" + selection.limit + ")\n";
  return out + "\n";
}

// The lines of the points the robust fit set aside, as a table like that of
// the predictions.
std::string TextRobust(const RobustFitDouble& robust, const PointReading* points) {
  std::string out = Padded("robust fit", 32) + RobustLossName(robust.loss) + ", scale " +
                    ShortestDecimal(robust.scale) + ", " + std::to_string(robust.iterations) +
                    (robust.iterations == 1 ? " iteration, " : " iterations, ") +
                    (robust.converged ? "converged" : "not converged") + "\n";
  if (robust.zero_scale) {
    out += "(the scale is 0: more than half the points lie on the curve, where the iterations stop)\n";
  }
  if (points == nullptr) return out;
  // Without the lines of the points, their numbers in input order from 1.
  const bool lines = points->lines.size() == robust.robust_weights.size();
  std::vector<std::vector<std::string>> cells = {{lines ? "line" : "point", "x", "y", "robustness weight"}};
  for (std::size_t i = 0; i < robust.robust_weights.size(); ++i) {
    if (!(robust.robust_weights[i] < kLowRobustWeight)) continue;
    cells.push_back({std::to_string(lines ? points->lines[i] : i + 1), ShortestDecimal(points->x[i]),
                     ShortestDecimal(points->y[i]), ShortestDecimal(robust.robust_weights[i])});
  }
  if (cells.size() == 1) return out + "(no point has a robustness weight below 0.5)\n";
  out += "\nPoints of robustness weight below 0.5:\n" + Table(cells);
  return out;
}

std::string TextUnscaledCovariance(const PolynomialFitDouble& fit) {
  std::string out = "\nUnscaled covariance (A^T W A)^-1 of the coefficients, for weights known to be 1/sigma^2:\n";
  std::vector<std::vector<std::string>> cells = {{""}};
  for (Eigen::Index j = 0; j < fit.unscaled_covariance.cols(); ++j) cells.front().push_back("x^" + std::to_string(j));
  for (Eigen::Index i = 0; i < fit.unscaled_covariance.rows(); ++i) {
    cells.push_back({"x^" + std::to_string(i)});
    for (Eigen::Index j = 0; j < fit.unscaled_covariance.cols(); ++j) {
      cells.back().push_back(ShortestDecimal(fit.unscaled_covariance(i, j)));
    }
  }
  return out + Table(cells);
}

// The coefficients with their standard deviations (and the robust ones),
// t values and p-values, as R's table of coefficients; a held one marked,
// since its standard deviation of 0 is no measurement.
std::string CoefficientTable(const FitSummary& s) {
  const PolynomialFitDouble& fit = *s.accurate;
  std::vector<std::vector<std::string>> cells = {{"power", "coefficient", "standard deviation"}};
  if (s.robust_standard_deviations) cells.front().push_back("robust SD");
  if (s.statistics) cells.front().insert(cells.front().end(), {"t value", "Pr(>|t|)"});
  for (Eigen::Index k = 0; k < s.coefficients.size(); ++k) {
    std::vector<std::string> row = {"x^" + std::to_string(k), Coefficient(s, s.coefficients(k)),
                                    TableNumber(fit.standard_deviations(k))};
    if (s.robust_standard_deviations) row.push_back(TableNumber((*s.robust_standard_deviations)(k)));
    if (s.statistics) {
      row.insert(row.end(), {TableNumber(s.statistics->t_values(k)), TableNumber(s.statistics->p_values(k))});
    }
    if (IsHeld(s, k)) row.back() += " (held)";
    cells.push_back(std::move(row));
  }
  // The power and coefficient columns at least as wide as they were before
  // the columns after them, so that the figures stay where readers found
  // them.
  return Table(cells, {8, 18});
}

std::string TextStatistics(const FitSummary& s) {
  const FitStatistics& statistics = *s.statistics;
  std::string out = Padded("adjusted R^2", 32) + TableNumber(statistics.adjusted_r_squared) + "\n";
  if (statistics.f_numerator_df > 0) {
    out += Padded("F statistic", 32) + TableNumber(statistics.f_statistic) + " on " +
           std::to_string(statistics.f_numerator_df) + " and " + std::to_string(statistics.f_denominator_df) +
           " degrees of freedom, p-value " + TableNumber(statistics.f_p_value) + "\n";
  }
  out += Padded("log-likelihood", 32) + TableNumber(statistics.likelihood.log_likelihood) + " (" +
         std::to_string(statistics.likelihood.parameters) + " parameters)\n";
  out += Padded("AIC", 32) + TableNumber(statistics.likelihood.aic) + "\n";
  out += Padded("BIC", 32) + TableNumber(statistics.likelihood.bic) + "\n";
  return out;
}

// Each point's fitted value, residual and leverage, by its line (or its
// number from 1).
std::string TextDiagnostics(const FitDiagnostics& diagnostics, const PointReading* points) {
  const std::size_t n = diagnostics.fitted_values.size();
  const bool lines = points != nullptr && points->lines.size() == n;
  const bool xy = points != nullptr && points->x.size() == n;
  std::vector<std::vector<std::string>> cells = {{lines ? "line" : "point"}};
  if (xy) cells.front().insert(cells.front().end(), {"x", "y"});
  cells.front().insert(cells.front().end(), {"fitted", "residual", "leverage"});
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> row = {std::to_string(lines ? points->lines[i] : i + 1)};
    if (xy) row.insert(row.end(), {ShortestDecimal(points->x[i]), ShortestDecimal(points->y[i])});
    row.insert(row.end(), {TableNumber(diagnostics.fitted_values[i]), TableNumber(diagnostics.residuals[i]),
                           TableNumber(diagnostics.leverage[i])});
    cells.push_back(std::move(row));
  }
  return "\nEach point's fitted value, residual (y - fitted) and leverage:\n" + Table(cells);
}

// The command reports only a fit that converged; the line says so all the
// same, so that the report stands on its own.
std::string TextErrorsInX(const ErrorsInXFit& fit) {
  return Padded("errors in x", 32) + std::to_string(fit.iterations) +
         (fit.iterations == 1 ? " iteration, " : " iterations, ") + (fit.converged ? "converged" : "not converged") +
         ", sum of squares " + ShortestDecimal(fit.sum_of_squares) + "\n";
}

std::string TextReport(const FitSummary& s) {
  std::string out = s.order_selection ? TextOrders(*s.order_selection) : "";
  out += PolynomialLine(s) + "\n";
  if (s.x_origin) out += "x in days since " + IsoTimeText(*s.x_origin) + "\n";
  out += "\n";
  if (s.accurate) {
    out += CoefficientTable(s);
  } else {
    // A double takes up to 24 characters: the column is as wide as its
    // widest number.
    out += Padded("power", 8) + "coefficient\n";
    for (Eigen::Index k = 0; k < s.coefficients.size(); ++k) {
      out += Padded("x^" + std::to_string(k), 8) + Coefficient(s, s.coefficients(k)) + "\n";
    }
  }
  out += "\n" + Padded("points", 32) + std::to_string(s.points) + "\n";
  if (s.missing_omitted) out += Padded("lines left out as missing", 32) + std::to_string(*s.missing_omitted) + "\n";
  if (s.accurate) {
    out += Padded("degrees of freedom", 32) + std::to_string(s.accurate->degrees_of_freedom) + "\n";
    out += Padded("residual standard deviation", 32) + ShortestDecimal(s.accurate->residual_standard_deviation) + "\n";
    out += Padded("R^2", 32) + ShortestDecimal(s.accurate->r_squared) + "\n";
    if (s.statistics) out += TextStatistics(s);
  } else {
    out += "(the normal equations give no uncertainties; leave out --method for them)\n";
  }
  if (s.robust) out += TextRobust(*s.robust, s.robust_points);
  if (s.errors_in_x) out += TextErrorsInX(*s.errors_in_x);
  if (s.accurate && s.unscaled_covariance) out += TextUnscaledCovariance(*s.accurate);
  if (s.diagnostics) out += TextDiagnostics(*s.diagnostics, s.diagnostic_points);
  return out;
}

template <typename Format>
std::string JsonArray(const Eigen::VectorXd& values, Format format) {
  std::string out = "[";
  for (Eigen::Index k = 0; k < values.size(); ++k) out += (k ? ", " : "") + format(values(k));
  return out + "]";
}

std::string JsonArray(const Eigen::VectorXd& values) {
  return JsonArray(values, [](double value) { return ShortestDecimal(value); });
}

// JSON has no infinity or NaN: a value at an x so far out that it overflows
// is null, as a missing bound is.
std::string JsonNumber(double value) { return std::isfinite(value) ? ShortestDecimal(value) : "null"; }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A time beside an x, or null where the x has none (beyond the calendar).
std::string JsonTime(const std::string& time) { return time.empty() ? "null" : JsonString(time); }

std::string JsonPredictions(const PredictionTable& table) {
  const std::string& error = IntervalError(table);
  std::string out = "  \"interval\": \"";
  out += table.interval.kind == IntervalKind::kConfidence ? "confidence" : "prediction";
  out += "\",\n  \"level\": " + ShortestDecimal(table.interval.level) + ",\n";
  if (table.interval.scale) out += "  \"scale\": " + ShortestDecimal(*table.interval.scale) + ",\n";
  if (!error.empty()) out += "  \"interval_error\": " + JsonString(error) + ",\n";
  out += "  \"predictions\": [";
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const Prediction& p = table.rows[i];
    const std::string time =
        table.x_times.size() == table.rows.size() ? ", \"x_time\": " + JsonTime(table.x_times[i]) : "";
    out += std::string(i ? "," : "") + "\n    {\"x\": " + JsonNumber(p.x) + time + ", \"value\": " + JsonNumber(p.value) +
           ", \"standard_error\": " + JsonNumber(p.standard_error) + ", \"lower\": " + JsonNumber(p.lower) +
           ", \"upper\": " + JsonNumber(p.upper) + "}";
  }
  return out + "\n  ]\n";
}

// A fit through every point scores -inf, which JSON writes as null.
std::string JsonOrders(const OrderSelection& selection) {
  std::string out = "  \"order_selection\": {\"criterion\": \"" + std::string(CriterionName(selection.criterion)) +
                    "\", \"chosen\": " + std::to_string(unsigned{selection.chosen});
  if (!selection.limit.empty()) out += ", \"limit\": " + JsonString(selection.limit);
  out += ", \"orders\": [";
  for (std::size_t i = 0; i < selection.orders.size(); ++i) {
    const OrderScore& score = selection.orders[i];
    out += std::string(i ? "," : "") + "\n    {\"order\": " + std::to_string(unsigned{score.order}) +
           ", \"aic\": " + JsonNumber(score.aic) + ", \"bic\": " + JsonNumber(score.bic) +
           ", \"residual_standard_deviation\": " + JsonNumber(score.residual_standard_deviation) +
           ", \"r_squared\": " + JsonNumber(score.r_squared) + "}";
  }
  return out + "\n  ]}";
}

std::string JsonNullableArray(const Eigen::VectorXd& values) {
  return JsonArray(values, [](double value) { return JsonNumber(value); });
}

std::string JsonNullableArray(const std::vector<double>& values) {
  return JsonNullableArray(Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size())));
}

// The keys of summary.lm, after every key a report had before them; null
// for what is unknown (NaN: no degree of freedom, a held coefficient's t)
// or infinite (the likelihood of a fit through every point).
std::string JsonStatistics(const FitSummary& s) {
  const FitStatistics& statistics = *s.statistics;
  std::string out = ",\n  \"t_values\": " + JsonNullableArray(statistics.t_values) +
                    ",\n  \"p_values\": " + JsonNullableArray(statistics.p_values) +
                    ",\n  \"adjusted_r_squared\": " + JsonNumber(statistics.adjusted_r_squared) +
                    ",\n  \"f_statistic\": " + JsonNumber(statistics.f_statistic) +
                    ",\n  \"f_degrees_of_freedom\": [" + std::to_string(statistics.f_numerator_df) + ", " +
                    std::to_string(statistics.f_denominator_df) + "]" +
                    ",\n  \"f_p_value\": " + JsonNumber(statistics.f_p_value);
  out += ",\n  \"log_likelihood\": " + JsonNumber(statistics.likelihood.log_likelihood) +
         ",\n  \"aic\": " + JsonNumber(statistics.likelihood.aic) + ",\n  \"bic\": " + JsonNumber(statistics.likelihood.bic);
  if (s.robust_standard_deviations) {
    out += ",\n  \"robust_standard_deviations\": " + JsonNullableArray(*s.robust_standard_deviations);
  }
  if (s.diagnostics) {
    out += ",\n  \"fitted_values\": " + JsonNullableArray(s.diagnostics->fitted_values) +
           ",\n  \"residuals\": " + JsonNullableArray(s.diagnostics->residuals) +
           ",\n  \"leverage\": " + JsonNullableArray(s.diagnostics->leverage);
  }
  return out;
}

std::string JsonReport(const FitSummary& s, const PredictionTable* predictions) {
  std::string out = "{\n  \"method\": \"" + std::string(s.method) + "\",\n";
  out += "  \"order\": " + std::to_string(s.coefficients.size() - 1) + ",\n";
  out += "  \"coefficients\": " + JsonArray(s.coefficients, [&](double c) { return Coefficient(s, c); }) + ",\n";
  if (s.accurate) {
    const PolynomialFitDouble& fit = *s.accurate;
    // null where unknown (no degree of freedom left) or beyond a double's range.
    out += "  \"standard_deviations\": " + JsonNullableArray(fit.standard_deviations) + ",\n";
    out += "  \"covariance\": [";
    for (Eigen::Index i = 0; i < fit.covariance.rows(); ++i) {
      out += (i ? ", " : "") + JsonNullableArray(fit.covariance.row(i).transpose());
    }
    out += "],\n";
    out += "  \"degrees_of_freedom\": " + std::to_string(fit.degrees_of_freedom) + ",\n";
    out += "  \"residual_standard_deviation\": " + JsonNumber(fit.residual_standard_deviation) + ",\n";
    out += "  \"r_squared\": " + ShortestDecimal(fit.r_squared) + ",\n";
  }
  out += "  \"points\": " + std::to_string(s.points);
  // Last of the fit's keys, and only when asked for, so that a reader of
  // the free fit's keys in order sees them as before.
  if (!s.fixed.empty()) {
    out += ",\n  \"fixed\": [";
    for (std::size_t i = 0; i < s.fixed.size(); ++i) {
      out += std::string(i ? ", " : "") + "{\"power\": " + std::to_string(unsigned{s.fixed[i].power}) +
             ", \"value\": " + ShortestDecimal(s.fixed[i].value) + "}";
    }
    out += "]";
  }
  if (s.accurate && s.unscaled_covariance) {
    out += ",\n  \"unscaled_covariance\": [";
    for (Eigen::Index i = 0; i < s.accurate->unscaled_covariance.rows(); ++i) {
      out += (i ? ", " : "") + JsonArray(s.accurate->unscaled_covariance.row(i).transpose());
    }
    out += "]";
  }
  if (s.order_selection) out += ",\n" + JsonOrders(*s.order_selection);
  if (s.robust) {
    const RobustFitDouble& robust = *s.robust;
    out += ",\n  \"robust\": {\"loss\": \"" + std::string(RobustLossName(robust.loss)) +
           "\", \"scale\": " + ShortestDecimal(robust.scale) +
           ", \"iterations\": " + std::to_string(robust.iterations) +
           ", \"converged\": " + (robust.converged ? "true" : "false") + (robust.zero_scale ? ", \"zero_scale\": true" : "") +
           "},\n  \"robust_weights\": " +
           JsonArray(Eigen::Map<const Eigen::VectorXd>(robust.robust_weights.data(),
                                                       static_cast<Eigen::Index>(robust.robust_weights.size())));
  }
  if (s.errors_in_x) {
    const ErrorsInXFit& fit = *s.errors_in_x;
    out += ",\n  \"errors_in_x\": {\"iterations\": " + std::to_string(fit.iterations) +
           ", \"converged\": " + (fit.converged ? "true" : "false") +
           ", \"sum_of_squares\": " + JsonNumber(fit.sum_of_squares) + "}";
  }
  if (s.x_origin) out += ",\n  \"x_origin\": " + JsonString(IsoTimeText(*s.x_origin)) + ",\n  \"x_unit\": \"days\"";
  if (s.statistics) out += JsonStatistics(s);
  // After every key a report had before, so that those keep their places.
  if (s.missing_omitted) out += ",\n  \"missing_omitted\": " + std::to_string(*s.missing_omitted);
  if (predictions) out += ",\n" + JsonPredictions(*predictions);
  return out + (predictions ? "}\n" : "\n}\n");
}

// A line a new x after the coefficients, always five numbers so that a
// program reads each line alike: nan for the bounds when there are none.
std::string PlainReport(const FitSummary& s, const PredictionTable* predictions) {
  std::string out;
  for (Eigen::Index k = 0; k < s.coefficients.size(); ++k) out += (k ? " " : "") + Coefficient(s, s.coefficients(k));
  out += "\n";
  if (predictions) {
    for (const Prediction& p : predictions->rows) {
      out += ShortestDecimal(p.x) + " " + TableNumber(p.value) + " " + TableNumber(p.standard_error) + " " +
             TableNumber(p.lower) + " " + TableNumber(p.upper) + "\n";
    }
  }
  return out;
}

}  // namespace

std::string FitReport(const FitSummary& summary, ReportFormat format, const PredictionTable* predictions) {
  switch (format) {
    case ReportFormat::kJson: return JsonReport(summary, predictions);
    case ReportFormat::kPlain: return PlainReport(summary, predictions);
    case ReportFormat::kText: break;
  }
  return TextReport(summary) + (predictions ? TextPredictions(*predictions) : "");
}

namespace {

std::string SeriesHeading(const SeriesSlot& slot) {
  return "column " + std::to_string(slot.column) + (slot.name.empty() ? "" : " (" + slot.name + ")");
}

// A report object's keys, moved in to sit inside the array.
std::string JsonSeriesObject(const SeriesSlot& slot) {
  std::string out = "    {\n      \"column\": " + std::to_string(slot.column) +
                    ",\n      \"name\": " + (slot.name.empty() ? "null" : JsonString(slot.name)) +
                    ",\n      \"error\": " + (slot.summary ? "null" : JsonString(slot.refusal));
  if (!slot.summary) return out + "\n    }";
  const std::string object = FitReport(*slot.summary, ReportFormat::kJson, slot.predictions);
  // Between the object's "{\n" and its closing "}\n", every line ends in a
  // newline.
  const std::string_view body = std::string_view(object).substr(2, object.size() - 4);
  out += ",\n";
  for (std::size_t start = 0; start < body.size();) {
    const std::size_t end = body.find('\n', start);
    out += "    ";
    out += body.substr(start, end - start + 1);
    start = end + 1;
  }
  return out + "    }";
}

}  // namespace

std::string SeriesReport(const std::vector<SeriesSlot>& series, ReportFormat format) {
  std::string out;
  if (format == ReportFormat::kJson) {
    out = "{\n  \"series\": [";
    for (std::size_t s = 0; s < series.size(); ++s) out += (s ? ",\n" : "\n") + JsonSeriesObject(series[s]);
    return out + (series.empty() ? "]\n}\n" : "\n  ]\n}\n");
  }
  for (std::size_t s = 0; s < series.size(); ++s) {
    const SeriesSlot& slot = series[s];
    out += (s ? "\n" : "") + SeriesHeading(slot) + "\n";
    out += slot.summary ? FitReport(*slot.summary, format, slot.predictions) : "not fitted: " + slot.refusal + "\n";
  }
  return out;
}
