// FitErrorsInX against the stationary points of the same objective solved in
// 100-digit arithmetic (scripts/exact_odr.py, tests/fixtures/odr/).
#include "wlsfit/errors_in_x.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ExactCase {
  std::string name;
  int order = 0;
  std::vector<double> x, y, wx, wy;
  std::vector<long double> beta, sd_beta, cov_beta, delta;
  long double res_var = 0, sum_square = 0;
};

std::vector<long double> Numbers(std::istringstream& line) {
  std::vector<long double> values;
  std::string word;
  while (line >> word) values.push_back(std::stold(word));
  return values;
}

std::map<std::string, ExactCase> ExactCases() {
  std::ifstream file(FIXTURES_PATH "odr/cases.exact");
  std::map<std::string, ExactCase> cases;
  ExactCase* current = nullptr;
  std::string text;
  while (std::getline(file, text)) {
    std::istringstream line(text);
    std::string key;
    line >> key;
    if (key == "case") {
      std::string name;
      line >> name;
      current = &cases[name];
      current->name = name;
      line >> current->order;
    } else if (key == "york") {
      current = nullptr;
    } else if (current == nullptr || key.empty() || key[0] == '#') {
      continue;
    } else if (key == "point") {
      const std::vector<long double> v = Numbers(line);
      current->x.push_back(static_cast<double>(v[0]));
      current->y.push_back(static_cast<double>(v[1]));
      current->wx.push_back(static_cast<double>(v[2]));
      current->wy.push_back(static_cast<double>(v[3]));
    } else if (key == "beta") {
      current->beta = Numbers(line);
    } else if (key == "sd_beta") {
      current->sd_beta = Numbers(line);
    } else if (key == "cov_beta") {
      for (long double v : Numbers(line)) current->cov_beta.push_back(v);
    } else if (key == "res_var") {
      current->res_var = Numbers(line)[0];
    } else if (key == "sum_square") {
      current->sum_square = Numbers(line)[0];
    } else if (key == "delta") {
      current->delta.push_back(Numbers(line)[1]);
    }
  }
  return cases;
}

double RelativeError(double got, long double exact) {
  return static_cast<double>(std::fabs((static_cast<long double>(got) - exact) / exact));
}

class ErrorsInXCase : public testing::TestWithParam<std::string> {};

// The fit's answer is the stationary point to the rounding of its sums: the
// coefficients within a few hundred units in the last place of the exact
// ones, their uncertainties and the residual variance likewise.
TEST_P(ErrorsInXCase, IsTheExactStationaryPoint) {
  static const std::map<std::string, ExactCase> cases = ExactCases();
  const ExactCase& c = cases.at(GetParam());
  wls::ErrorsInXOptions options;
  options.keep_corrections = true;
  const wls::ErrorsInXFit fit = wls::FitErrorsInX(c.x.data(), c.y.data(), c.wx.data(), c.wy.data(), c.x.size(),
                                                  static_cast<unsigned char>(c.order), options);
  ASSERT_TRUE(fit.fit.fitted) << fit.fit.error;
  EXPECT_TRUE(fit.converged);
  const std::size_t terms = static_cast<std::size_t>(c.order) + 1;
  double worst = 0, worst_sd = 0, worst_cov = 0;
  for (std::size_t j = 0; j < terms; ++j) {
    worst = std::max(worst, RelativeError(fit.fit.coefficients(j), c.beta[j]));
    worst_sd = std::max(worst_sd, RelativeError(fit.fit.standard_deviations(j), c.sd_beta[j]));
    for (std::size_t k = 0; k < terms; ++k) {
      worst_cov = std::max(worst_cov, RelativeError(fit.fit.unscaled_covariance(j, k), c.cov_beta[j * terms + k]));
    }
  }
  double worst_delta = 0;
  for (std::size_t i = 0; i < c.delta.size(); ++i) {
    if (c.delta[i] != 0) worst_delta = std::max(worst_delta, RelativeError(fit.corrections[i], c.delta[i]));
  }
  std::printf("%-18s steps %3u  b %.1e  sd %.1e  cov %.1e  res_var %.1e  d %.1e\n", c.name.c_str(), fit.iterations,
              worst, worst_sd, worst_cov, RelativeError(fit.residual_variance, c.res_var), worst_delta);
  EXPECT_LT(worst, 1e-12);
  if (c.sum_square < 1e-25) {
    // Points on the line: S is the rounding of y alone, and so are the
    // uncertainties; only their size can be checked.
    EXPECT_LT(fit.residual_variance, 1e-28);
    return;
  }
  EXPECT_LT(worst_sd, 1e-10);
  EXPECT_LT(worst_cov, 1e-10);
  EXPECT_LT(RelativeError(fit.residual_variance, c.res_var), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Odr, ErrorsInXCase,
                         testing::Values("pearson_york", "pearson_scipy", "pearson_scipy_reversed", "exact_line", "cubic", "cubic_far", "cubic_ratio_1e-6", "cubic_ratio_1e2",
                                         "line_ratio_1e6", "cubic_exact_x", "quadratic"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Where x's errors are 100 times y's, Gauss-Newton shrinks the step by 0.53
// a step, steadily: from the first step's 0.3 of the root of S to the stop
// at 2^-44 of it takes it 46 steps. The steps lengthened by that rate reach
// the same stationary point (IsTheExactStationaryPoint) in far fewer, and
// every step they add to the count is one taken.
TEST(ErrorsInX, LengthensTheStepsOfASteadyRate) {
  static const std::map<std::string, ExactCase> cases = ExactCases();
  const ExactCase& c = cases.at("cubic_ratio_1e2");
  wls::ErrorsInXOptions options;
  const wls::ErrorsInXFit fit = wls::FitErrorsInX(c.x.data(), c.y.data(), c.wx.data(), c.wy.data(), c.x.size(),
                                                  static_cast<unsigned char>(c.order), options);
  ASSERT_TRUE(fit.fit.fitted) << fit.fit.error;
  EXPECT_LE(fit.iterations, 36u);
  // Allowed one step fewer than it takes, it is refused, not returned early
  // from a lengthened step.
  options.max_iterations = fit.iterations - 1;
  const wls::ErrorsInXFit cut = wls::FitErrorsInX(c.x.data(), c.y.data(), c.wx.data(), c.wy.data(), c.x.size(),
                                                  static_cast<unsigned char>(c.order), options);
  EXPECT_FALSE(cut.fit.fitted);
  EXPECT_EQ(cut.iterations, fit.iterations - 1);
}

// What the iteration cannot answer is refused with the reason, never
// returned as fitted: too few steps allowed for the cubic (it takes 12),
// and the points' own faults, the first by index.
TEST(ErrorsInX, RefusesWhatItCannotAnswer) {
  static const std::map<std::string, ExactCase> cases = ExactCases();
  const ExactCase& cubic = cases.at("cubic");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t bad;   // the point given the bad value, or n for none
    int column;        // 0 x, 1 the x weight, 2 the y weight
    double value;
    unsigned max_iterations;
    unsigned char order;
    std::size_t n;
    const char* says;
  } const cases_of_refusal[] = {
      {"two steps", 99, 0, 0, 2, 3, 0, "did not settle in 2 steps: the last still moved the fitted values by"},
      {"an x weight of 0", 4, 1, 0, 200, 3, 0, "the x weight of point 4 is 0: it must be positive"},
      {"a negative x weight", 6, 1, -1, 200, 3, 0, "the x weight of point 6 is -1"},
      {"a NaN x weight", 2, 1, nan, 200, 3, 0, "the x weight of point 2 is NaN"},
      {"a negative y weight", 3, 2, -2, 200, 3, 0, "point 3 has a negative weight"},
      {"an infinite x", 5, 0, std::numeric_limits<double>::infinity(), 200, 3, 0, "point 5 has a positive weight"},
      {"too few points", 99, 0, 0, 200, 3, 3, "needs 4 distinct x"},
  };
  for (const Case& c : cases_of_refusal) {
    SCOPED_TRACE(c.name);
    std::vector<double> x = cubic.x, wx = cubic.wx, wy = cubic.wy;
    std::vector<double>* column[] = {&x, &wx, &wy};
    if (c.bad < x.size()) (*column[c.column])[c.bad] = c.value;
    wls::ErrorsInXOptions options;
    options.max_iterations = c.max_iterations;
    options.keep_corrections = true;
    const std::size_t n = c.n ? c.n : x.size();
    const wls::ErrorsInXFit fit = wls::FitErrorsInX(x.data(), cubic.y.data(), wx.data(), wy.data(), n, c.order, options);
    EXPECT_FALSE(fit.fit.fitted);
    EXPECT_FALSE(fit.converged);
    EXPECT_TRUE(fit.corrections.empty());
    EXPECT_NE(fit.fit.error.find(c.says), std::string::npos) << fit.fit.error;
    if (c.max_iterations == 2) {
      EXPECT_EQ(fit.iterations, 2u);
    }
  }
}

// Where the steps turn back each time (the error alternates in sign, the
// rate negative) the step that takes the dominant direction all the way is
// shortened, not lengthened: without it these cases take 9 and 11 steps.
// Allowed one step fewer, each is refused.
TEST(ErrorsInX, ShortensTheStepsOfAnAlternatingRate) {
  static const std::map<std::string, ExactCase> cases = ExactCases();
  const struct {
    const char* name;
    unsigned most_steps;
  } alternating[] = {{"pearson_york", 8}, {"pearson_scipy", 8}, {"quadratic", 9}};
  for (const auto& a : alternating) {
    SCOPED_TRACE(a.name);
    const ExactCase& c = cases.at(a.name);
    wls::ErrorsInXOptions options;
    const wls::ErrorsInXFit fit = wls::FitErrorsInX(c.x.data(), c.y.data(), c.wx.data(), c.wy.data(), c.x.size(),
                                                    static_cast<unsigned char>(c.order), options);
    ASSERT_TRUE(fit.fit.fitted) << fit.fit.error;
    EXPECT_LE(fit.iterations, a.most_steps);
    options.max_iterations = fit.iterations - 1;
    const wls::ErrorsInXFit cut = wls::FitErrorsInX(c.x.data(), c.y.data(), c.wx.data(), c.wy.data(), c.x.size(),
                                                    static_cast<unsigned char>(c.order), options);
    EXPECT_FALSE(cut.fit.fitted);
  }
}

// A held coefficient: held at its free value, the others stay the free
// answer and so does S; held elsewhere, it is exactly the value given, S
// rises, and the held coefficient counts no more among the fitted ones.
TEST(ErrorsInX, HoldsTermsAsFitPolynomialDoes) {
  static const std::map<std::string, ExactCase> cases = ExactCases();
  for (const char* name : {"pearson_york", "cubic", "quadratic"}) {
    SCOPED_TRACE(name);
    const ExactCase& c = cases.at(name);
    const auto fit_with = [&](const std::vector<wls::FixedTerm>& fixed) {
      wls::ErrorsInXOptions options;
      options.fixed = fixed;
      return wls::FitErrorsInX(c.x.data(), c.y.data(), c.wx.data(), c.wy.data(), c.x.size(),
                               static_cast<unsigned char>(c.order), options);
    };
    const wls::ErrorsInXFit free = fit_with({});
    ASSERT_TRUE(free.fit.fitted) << free.fit.error;
    const unsigned char power = 1;
    const wls::ErrorsInXFit at_free = fit_with({{power, free.fit.coefficients(power)}});
    ASSERT_TRUE(at_free.fit.fitted) << at_free.fit.error;
    for (int j = 0; j <= c.order; ++j) {
      EXPECT_NEAR(at_free.fit.coefficients(j), free.fit.coefficients(j), 1e-12 * std::fabs(free.fit.coefficients(j)));
    }
    EXPECT_NEAR(at_free.sum_of_squares, free.sum_of_squares, 1e-12 * free.sum_of_squares);
    EXPECT_EQ(at_free.fit.standard_deviations(power), 0.0);

    const double elsewhere = free.fit.coefficients(power) + 3 * free.fit.standard_deviations(power);
    const wls::ErrorsInXFit held = fit_with({{power, elsewhere}});
    ASSERT_TRUE(held.fit.fitted) << held.fit.error;
    EXPECT_EQ(held.fit.coefficients(power), elsewhere);
    EXPECT_GT(held.sum_of_squares, free.sum_of_squares * (1 + 1e-6));
    EXPECT_EQ(held.fit.degrees_of_freedom, free.fit.degrees_of_freedom + 1);
  }
}

struct ExactYork {
  std::vector<double> x, y, wx, wy, r;
  std::map<std::string, long double> figures;
};

std::map<std::string, ExactYork> ExactYorkLines() {
  std::ifstream file(FIXTURES_PATH "odr/cases.exact");
  std::map<std::string, ExactYork> lines;
  ExactYork* current = nullptr;
  std::string text;
  while (std::getline(file, text)) {
    std::istringstream line(text);
    std::string key;
    line >> key;
    if (key == "york") {
      std::string name;
      line >> name;
      current = &lines[name];
    } else if (key == "case") {
      current = nullptr;
    } else if (current == nullptr || key.empty() || key[0] == '#') {
      continue;
    } else if (key == "point") {
      const std::vector<long double> v = Numbers(line);
      current->x.push_back(static_cast<double>(v[0]));
      current->y.push_back(static_cast<double>(v[1]));
      current->wx.push_back(static_cast<double>(v[2]));
      current->wy.push_back(static_cast<double>(v[3]));
      current->r.push_back(static_cast<double>(v[4]));
    } else {
      current->figures[key] = Numbers(line)[0];
    }
  }
  return lines;
}

// York's line against the same iteration in 100 digits, and, with every
// correlation 0, the published figures of Pearson's data with York's
// weights: a = 5.4799, b = -0.4805, their standard errors 0.2950 and 0.0580.
TEST(YorkLine, IsTheExactSolution) {
  const std::map<std::string, ExactYork> lines = ExactYorkLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [name, c] : lines) {
    SCOPED_TRACE(name);
    const wls::YorkLine line =
        wls::FitYorkLine(c.x.data(), c.y.data(), c.wx.data(), c.wy.data(), c.r.data(), c.x.size());
    ASSERT_TRUE(line.fitted) << line.error;
    const std::map<std::string, double> got{{"intercept", line.intercept},
                                            {"slope", line.slope},
                                            {"sd_intercept", line.intercept_standard_error},
                                            {"sd_slope", line.slope_standard_error},
                                            {"covariance", line.covariance},
                                            {"sum_square", line.sum_of_squares},
                                            {"goodness", line.goodness_of_fit}};
    for (const auto& [key, value] : got) EXPECT_LT(RelativeError(value, c.figures.at(key)), 1e-13) << key;
    if (name == "pearson_york") {
      EXPECT_EQ(std::round(line.intercept * 1e4) / 1e4, 5.4799);
      EXPECT_EQ(std::round(line.slope * 1e4) / 1e4, -0.4805);
      EXPECT_EQ(std::round(line.intercept_standard_error * 1e4) / 1e4, 0.2950);
      EXPECT_EQ(std::round(line.slope_standard_error * 1e4) / 1e4, 0.0580);
    }
  }
}

TEST(YorkLine, RefusesWhatItCannotFit) {
  const double x[] = {0, 1, 2, 3}, y[] = {1, 2, 2, 4}, w[] = {1, 1, 1, 1};
  const double zero[] = {1, 0, 1, 1}, r[] = {0, 1, 0, 0};
  struct Case {
    const char* name;
    const double* x_weight;
    const double* correlation;
    std::size_t n;
    const char* says;
  } const cases[] = {
      {"two points", w, nullptr, 2, "at least 3 points"},
      {"a zero weight", zero, nullptr, 4, "weights of point 1"},
      {"a correlation of 1", w, r, 4, "correlation of point 1"},
  };
  for (const Case& c : cases) {
    const wls::YorkLine line = wls::FitYorkLine(x, y, c.x_weight, w, c.correlation, c.n);
    EXPECT_FALSE(line.fitted) << c.name;
    EXPECT_NE(line.error.find(c.says), std::string::npos) << c.name << ": " << line.error;
  }
}

}  // namespace
