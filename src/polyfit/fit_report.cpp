#include "fit_report.h"

#include <charconv>
#include <cmath>
#include <cstdio>

std::string ShortestDecimal(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

namespace {

std::string Power(Eigen::Index k) {
  if (k == 0) return "";
  if (k == 1) return " x";
  return " x^" + std::to_string(k);
}

// "y = 1.5 + 2.25 x - 0.125 x^2"
std::string PolynomialLine(const Eigen::VectorXf& c) {
  std::string line = "y = " + ShortestDecimal(c(0));
  for (Eigen::Index k = 1; k < c.size(); ++k) {
    line += std::signbit(c(k)) ? " - " : " + ";
    line += ShortestDecimal(std::abs(c(k))) + Power(k);
  }
  return line;
}

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string TextReport(const FitSummary& s) {
  std::string out = PolynomialLine(s.coefficients) + "\n\n";
  out += Padded("power", 8) + Padded("coefficient", 18) + (s.accurate ? "standard deviation" : "") + "\n";
  for (Eigen::Index k = 0; k < s.coefficients.size(); ++k) {
    std::string row = Padded("x^" + std::to_string(k), 8);
    if (s.accurate) {
      row += Padded(ShortestDecimal(s.coefficients(k)), 18) + ShortestDecimal(s.accurate->standard_deviations(k));
    } else {
      row += ShortestDecimal(s.coefficients(k));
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

std::string JsonArray(const Eigen::VectorXf& values) {
  std::string out = "[";
  for (Eigen::Index k = 0; k < values.size(); ++k) out += (k ? ", " : "") + ShortestDecimal(values(k));
  return out + "]";
}

std::string JsonReport(const FitSummary& s) {
  std::string out = "{\n  \"method\": \"" + std::string(s.method) + "\",\n";
  out += "  \"order\": " + std::to_string(s.coefficients.size() - 1) + ",\n";
  out += "  \"coefficients\": " + JsonArray(s.coefficients) + ",\n";
  if (s.accurate) {
    const PolynomialFit& fit = *s.accurate;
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
  for (Eigen::Index k = 0; k < s.coefficients.size(); ++k) out += (k ? " " : "") + ShortestDecimal(s.coefficients(k));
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
