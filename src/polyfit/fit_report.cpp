#include "fit_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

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

namespace {

// A coefficient in the precision its method computed it in.
std::string Coefficient(const FitSummary& s, double value) {
  return s.single_precision ? ShortestDecimal(static_cast<float>(value)) : ShortestDecimal(value);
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

std::string TextReport(const FitSummary& s) {
  std::string out = PolynomialLine(s) + "\n\n";
  // A double takes up to 24 characters: the column is as wide as its widest
  // number, so that the standard deviations stay in line.
  std::size_t width = 18;
  for (Eigen::Index k = 0; k < s.coefficients.size(); ++k) {
    width = std::max(width, Coefficient(s, s.coefficients(k)).size() + 2);
  }
  out += Padded("power", 8) + Padded("coefficient", width) + (s.accurate ? "standard deviation" : "") + "\n";
  for (Eigen::Index k = 0; k < s.coefficients.size(); ++k) {
    std::string row = Padded("x^" + std::to_string(k), 8);
    if (s.accurate) {
      row += Padded(Coefficient(s, s.coefficients(k)), width) + ShortestDecimal(s.accurate->standard_deviations(k));
    } else {
      row += Coefficient(s, s.coefficients(k));
    }
    out += row + "\n";
  }
  out += "\n" + Padded("points", 32) + std::to_string(s.points) + "\n";
  if (s.accurate) {
    out += Padded("degrees of freedom", 32) + std::to_string(s.accurate->degrees_of_freedom) + "\n";
    out += Padded("residual standard deviation", 32) + ShortestDecimal(s.accurate->residual_standard_deviation) + "\n";
    out += Padded("R^2", 32) + ShortestDecimal(s.accurate->r_squared) + "\n";
  } else {
    out += "(the normal equations give no uncertainties; leave out --method for them)\n";
  }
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

std::string JsonReport(const FitSummary& s) {
  std::string out = "{\n  \"method\": \"" + std::string(s.method) + "\",\n";
  out += "  \"order\": " + std::to_string(s.coefficients.size() - 1) + ",\n";
  out += "  \"coefficients\": " + JsonArray(s.coefficients, [&](double c) { return Coefficient(s, c); }) + ",\n";
  if (s.accurate) {
    const PolynomialFitDouble& fit = *s.accurate;
    out += "  \"standard_deviations\": " + JsonArray(fit.standard_deviations) + ",\n";
    out += "  \"covariance\": [";
    for (Eigen::Index i = 0; i < fit.covariance.rows(); ++i) {
      out += (i ? ", " : "") + JsonArray(fit.covariance.row(i).transpose());
    }
    out += "],\n";
    out += "  \"degrees_of_freedom\": " + std::to_string(fit.degrees_of_freedom) + ",\n";
    out += "  \"residual_standard_deviation\": " + ShortestDecimal(fit.residual_standard_deviation) + ",\n";
    out += "  \"r_squared\": " + ShortestDecimal(fit.r_squared) + ",\n";
  }
  out += "  \"points\": " + std::to_string(s.points) + "\n}\n";
  return out;
}

std::string PlainReport(const FitSummary& s) {
  std::string out;
  for (Eigen::Index k = 0; k < s.coefficients.size(); ++k) out += (k ? " " : "") + Coefficient(s, s.coefficients(k));
  return out + "\n";
}

}  // namespace

std::string FitReport(const FitSummary& summary, ReportFormat format) {
  switch (format) {
    case ReportFormat::kJson: return JsonReport(summary);
    case ReportFormat::kPlain: return PlainReport(summary);
    case ReportFormat::kText: break;
  }
  return TextReport(summary);
}
