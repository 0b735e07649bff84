// Values at new x with their standard errors and intervals, against R's
// predict.lm on R's own data sets (tests/fixtures/r/*.predict, written by
// scripts/r_reference.R) and against the exact values
// (*.exact_predict, scripts/exact_predictions.py), at the data and far
// outside them.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "double_columns.h"
#include "wlsfit/polynomial_fit.h"

using namespace wls;

namespace {

const std::string kFixtures = FIXTURES_PATH;

struct RPrediction {
  double level, x, fit, se, confidence_lower, confidence_upper, prediction_lower, prediction_upper;
};

struct RPredictions {
  unsigned order = 0;
  std::vector<RPrediction> rows;
};

struct ExactPrediction {
  double value, se;
};

// By x.
std::map<double, ExactPrediction> ReadExactPredictions(const std::string& path) {
  std::ifstream file(path);
  std::map<double, ExactPrediction> exact;
  for (std::string kind; file >> kind;) {
    if (kind == "x") {
      double x = 0;
      ExactPrediction p{};
      file >> x >> p.value >> p.se;
      exact[x] = p;
    } else {
      std::string rest;
      std::getline(file, rest);
    }
  }
  return exact;
}

RPredictions ReadPredictions(const std::string& path) {
  std::ifstream file(path);
  RPredictions r;
  for (std::string kind; file >> kind;) {
    if (kind == "order") {
      file >> r.order;
    } else if (kind == "p") {
      RPrediction p{};
      file >> p.level >> p.x >> p.fit >> p.se >> p.confidence_lower >> p.confidence_upper >> p.prediction_lower >>
          p.prediction_upper;
      r.rows.push_back(p);
    } else {
      std::string rest;
      std::getline(file, rest);
    }
  }
  return r;
}

// Relative to the size of the interval's ends, which is what R's digits are
// digits of.
double Apart(double actual, double expected, double size) { return std::abs(actual - expected) / size; }

struct RCase {
  const char* name;
  // R's digits: lm's raw powers of x are ill-conditioned for a cubic in years
  // near 1978 (co2), where its figures differ from the exact ones by 2e-9.
  double r_digits;
};

void PrintTo(const RCase& c, std::ostream* out) { *out << c.name; }

class RPredictTest : public testing::TestWithParam<RCase> {};

TEST_P(RPredictTest, AgreesWithPredictLmAtTheDataAndFarOutside) {
  const std::string name = GetParam().name;
  const double kDigits = GetParam().r_digits;
  const RPredictions r = ReadPredictions(kFixtures + "r/" + name + ".predict");
  ASSERT_FALSE(r.rows.empty()) << "cannot read " << name << ".predict";
  const std::map<double, ExactPrediction> exact = ReadExactPredictions(kFixtures + "r/" + name + ".exact_predict");
  const Columns c = ReadColumns(kFixtures + "r/" + name + ".txt");
  const PolynomialFitDouble fit = FitPolynomial(c.x.data(), c.y.data(), c.has_weight ? c.weight.data() : nullptr,
                                                c.x.size(), static_cast<unsigned char>(r.order));
  ASSERT_TRUE(fit.fitted) << fit.error;
  for (const RPrediction& p : r.rows) {
    SCOPED_TRACE(testing::Message() << "x " << p.x << ", level " << p.level);
    const Prediction confidence = Predict(fit, p.x, IntervalKind::kConfidence, p.level);
    const Prediction prediction = Predict(fit, p.x, IntervalKind::kPrediction, p.level);
    ASSERT_EQ(confidence.error, "");
    ASSERT_EQ(prediction.error, "");
    ASSERT_EQ(exact.count(p.x), 1u);
    const ExactPrediction& e = exact.at(p.x);
    EXPECT_LT(Apart(confidence.value, e.value, std::abs(e.value) + e.se), 1e-14);
    EXPECT_LT(Apart(confidence.standard_error, e.se, e.se), 1e-13);
    EXPECT_LT(Apart(confidence.value, p.fit, std::abs(p.fit) + p.se), kDigits);
    EXPECT_LT(Apart(confidence.standard_error, p.se, p.se), kDigits);
    const double confidence_size = std::max(std::abs(p.confidence_lower), std::abs(p.confidence_upper));
    EXPECT_LT(Apart(confidence.lower, p.confidence_lower, confidence_size), kDigits);
    EXPECT_LT(Apart(confidence.upper, p.confidence_upper, confidence_size), kDigits);
    const double prediction_size = std::max(std::abs(p.prediction_lower), std::abs(p.prediction_upper));
    EXPECT_LT(Apart(prediction.lower, p.prediction_lower, prediction_size), kDigits);
    EXPECT_LT(Apart(prediction.upper, p.prediction_upper, prediction_size), kDigits);
    // The float fit of the same data keeps a float's digits of the same.
    std::vector<float> x(c.x.begin(), c.x.end()), y(c.y.begin(), c.y.end()), w(c.weight.begin(), c.weight.end());
    const PolynomialFit single = FitPolynomial(x.data(), y.data(), c.has_weight ? w.data() : nullptr, x.size(),
                                               static_cast<unsigned char>(r.order));
    ASSERT_TRUE(single.fitted) << single.error;
    EXPECT_LT(Apart(single.ValueStandardDeviation(p.x), p.se, p.se), 1e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(DoubleFit, RPredictTest,
                         testing::Values(RCase{"cars", 1e-10}, RCase{"women", 1e-10}, RCase{"pressure", 1e-10},
                                         RCase{"faithful", 1e-10}, RCase{"co2", 1e-8},
                                         RCase{"chickweight_means", 1e-10}, RCase{"loblolly_ivw", 1e-10}),
                         [](const testing::TestParamInfo<RCase>& info) { return std::string(info.param.name); });

// predict.lm(scale = sigma, df = Inf): the known sigma's standard error and
// the normal quantile (tests/fixtures/r/NAME.known_sigma, from
// scripts/r_known_sigma.R), women_three with no degree of freedom left.
class KnownSigmaTest : public testing::TestWithParam<const char*> {};

TEST_P(KnownSigmaTest, AgreesWithPredictLmOfThatScale) {
  const std::string name = GetParam();
  std::ifstream file(kFixtures + "r/" + name + ".known_sigma");
  double scale = 0;
  for (std::string kind; file >> kind && kind != "scale";) {}
  file >> scale;
  const RPredictions r = ReadPredictions(kFixtures + "r/" + name + ".known_sigma");
  ASSERT_FALSE(r.rows.empty()) << "cannot read " << name << ".known_sigma";
  ASSERT_GT(scale, 0);
  const Columns c = ReadColumns(kFixtures + "r/" + name + ".txt");
  const PolynomialFitDouble fit = FitPolynomial(c.x.data(), c.y.data(), c.has_weight ? c.weight.data() : nullptr,
                                                c.x.size(), static_cast<unsigned char>(r.order));
  ASSERT_TRUE(fit.fitted) << fit.error;
  for (const RPrediction& p : r.rows) {
    SCOPED_TRACE(testing::Message() << "x " << p.x << ", level " << p.level);
    const Prediction confidence = Predict(fit, p.x, IntervalKind::kConfidence, p.level, 1, scale);
    const Prediction prediction = Predict(fit, p.x, IntervalKind::kPrediction, p.level, 1, scale);
    ASSERT_EQ(confidence.error, "");
    ASSERT_EQ(prediction.error, "");
    EXPECT_LT(Apart(confidence.value, p.fit, std::abs(p.fit) + p.se), 1e-10);
    EXPECT_LT(Apart(confidence.standard_error, p.se, p.se), 1e-10);
    EXPECT_EQ(prediction.standard_error, confidence.standard_error);
    const double confidence_size = std::max(std::abs(p.confidence_lower), std::abs(p.confidence_upper));
    EXPECT_LT(Apart(confidence.lower, p.confidence_lower, confidence_size), 1e-10);
    EXPECT_LT(Apart(confidence.upper, p.confidence_upper, confidence_size), 1e-10);
    const double prediction_size = std::max(std::abs(p.prediction_lower), std::abs(p.prediction_upper));
    EXPECT_LT(Apart(prediction.lower, p.prediction_lower, prediction_size), 1e-10);
    EXPECT_LT(Apart(prediction.upper, p.prediction_upper, prediction_size), 1e-10);
  }
}

INSTANTIATE_TEST_SUITE_P(DoubleFit, KnownSigmaTest, testing::Values("cars", "loblolly_ivw", "women_three"));

TEST(KnownSigma, GivesTheIntervalsTheResidualsCannot) {
  const std::vector<double> x = {58, 59, 60}, y = {115, 117, 120};
  const PolynomialFitDouble through = FitPolynomial(x.data(), y.data(), nullptr, 3, 2);
  ASSERT_TRUE(through.fitted);
  EXPECT_NE(Predict(through, 59.5, IntervalKind::kConfidence, 0.95).error, "");
  const Prediction known = Predict(through, 59.5, IntervalKind::kConfidence, 0.95, 1, 2.0);
  EXPECT_EQ(known.error, "");
  // The standard error is sigma |L^-1 T|: twice that for a sigma of 1.
  EXPECT_EQ(known.standard_error, 2 * Predict(through, 59.5, IntervalKind::kConfidence, 0.95, 1, 1.0).standard_error);
  EXPECT_EQ(known.standard_error, 2 * through.UnitStandardError(59.5));
  // The float fit gives the same interval to a float's precision.
  const std::vector<float> fx(x.begin(), x.end()), fy(y.begin(), y.end());
  const PolynomialFit single = FitPolynomial(fx.data(), fy.data(), nullptr, 3, 2);
  const Prediction known_single = Predict(single, 59.5, IntervalKind::kPrediction, 0.95, 1, 2.0);
  const Prediction known_double = Predict(through, 59.5, IntervalKind::kPrediction, 0.95, 1, 2.0);
  EXPECT_EQ(known_single.error, "");
  EXPECT_LT(Apart(known_single.upper, known_double.upper, known_double.upper), 1e-6);
}

TEST(KnownSigma, RefusesAScaleThatIsNotPositiveAndFinite) {
  const std::vector<double> x = {1, 2, 3, 4}, y = {1.0, 2.5, 2.9, 4.2};
  const PolynomialFitDouble fit = FitPolynomial(x.data(), y.data(), nullptr, 4, 1);
  const double kNaN = std::numeric_limits<double>::quiet_NaN(), kInf = std::numeric_limits<double>::infinity();
  for (const double scale : {0.0, -1.0, kNaN, kInf}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    const Prediction p = Predict(fit, 2.5, IntervalKind::kPrediction, 0.95, 1, scale);
    EXPECT_NE(p.error.find("a known standard deviation must be positive and finite"), std::string::npos) << p.error;
    EXPECT_TRUE(std::isnan(p.standard_error));
    EXPECT_TRUE(std::isnan(p.lower) && std::isnan(p.upper));
    EXPECT_EQ(p.value, fit.Value(2.5));
  }
  // The level and the new observation's weight are checked as without.
  EXPECT_NE(Predict(fit, 2.5, IntervalKind::kConfidence, 1.5, 1, 1.0).error, "");
  EXPECT_NE(Predict(fit, 2.5, IntervalKind::kPrediction, 0.95, -1, 1.0).error, "");
}

PolynomialFitDouble LineThrough(std::vector<double> x, std::vector<double> y) {
  return FitPolynomial(x.data(), y.data(), nullptr, x.size(), 1);
}

TEST(PredictTest, SaysWhyThereIsNoInterval) {
  const PolynomialFitDouble noisy = LineThrough({1, 2, 3, 4}, {1.0, 2.5, 2.9, 4.2});
  const std::vector<double> xs = {1, 2, 3, 4}, threes = {3, 3, 3, 3};
  const PolynomialFitDouble exact = FitPolynomial(xs.data(), threes.data(), nullptr, 4, 0);
  const PolynomialFitDouble two = LineThrough({1, 2}, {1, 3});
  const struct {
    const char* name;
    const PolynomialFitDouble& fit;
    IntervalKind kind;
    double level, weight;
    const char* error;
  } cases[] = {
      {"level above 1", noisy, IntervalKind::kConfidence, 1.5, 1,
       "the level of an interval must lie between 0 and 1, not 1.5."},
      {"level 0", noisy, IntervalKind::kConfidence, 0, 1, "the level of an interval must lie between 0 and 1, not 0."},
      {"level NaN", noisy, IntervalKind::kPrediction, std::nan(""), 1,
       "the level of an interval must lie between 0 and 1, not nan."},
      {"weight 0", noisy, IntervalKind::kPrediction, 0.95, 0,
       "the weight of a new observation must be positive and finite, not 0."},
      {"no degree of freedom", two, IntervalKind::kConfidence, 0.95, 1,
       "no degree of freedom is left for an interval: there are as many points as coefficients."},
      {"every point on the line", exact, IntervalKind::kPrediction, 0.95, 1,
       "the fit passes through every point (its residual standard deviation is 0), so it has no interval."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Prediction p = Predict(c.fit, 2.5, c.kind, c.level, c.weight);
    EXPECT_EQ(p.error, c.error);
    EXPECT_TRUE(std::isnan(p.lower) && std::isnan(p.upper));
    EXPECT_TRUE(std::isfinite(p.value));  // the value is there all the same
  }
  // A heavier new observation narrows the prediction interval towards the
  // confidence interval: weight w divides s^2.
  const Prediction confidence = Predict(noisy, 2.5, IntervalKind::kConfidence, 0.9);
  const Prediction light = Predict(noisy, 2.5, IntervalKind::kPrediction, 0.9, 1);
  const Prediction heavy = Predict(noisy, 2.5, IntervalKind::kPrediction, 0.9, 1e12);
  EXPECT_GT(light.upper - light.lower, 2 * (confidence.upper - confidence.lower));
  EXPECT_NEAR(heavy.upper - heavy.lower, confidence.upper - confidence.lower, 1e-9);
}

// Far from the data, where the squares of T_k(x) leave a double's range
// though the value and its standard error do not: the line through 0 1 /
// 1 3 / 2 5 / 3 8 at 1e155 had a standard error of inf. Against the exact
// figures (tests/fixtures/exact_double/far_predictions.exact, from
// scripts/exact_far_predictions.py), by the double fit and, for the cases
// named float_*, by the float fit to a float's precision; with the residual
// sigma, a known sigma of 1 and one of 1e-100, whose standard error is
// finite even where |L^-1 T| is not.
struct FarPrediction {
  double x, value, se, unit, tiny;
};

struct FarCase {
  std::string name;
  unsigned order = 0;
  std::vector<double> x, y, w;
  std::vector<FarPrediction> at;
};

std::vector<FarCase> ReadFarCases(const std::string& path) {
  std::ifstream file(path);
  std::vector<FarCase> cases;
  for (std::string kind; file >> kind;) {
    if (kind == "case") {
      cases.emplace_back();
      file >> cases.back().name >> cases.back().order;
    } else if (kind == "point") {
      double x = 0, y = 0, w = 0;
      file >> x >> y >> w;
      cases.back().x.push_back(x), cases.back().y.push_back(y), cases.back().w.push_back(w);
    } else if (kind == "at") {
      FarPrediction p{};
      std::string fields[5];
      for (std::string& field : fields) file >> field;
      double* targets[] = {&p.x, &p.value, &p.se, &p.unit, &p.tiny};
      for (int k = 0; k < 5; ++k) *targets[k] = std::stod(fields[k]);
      cases.back().at.push_back(p);
    } else {
      std::string rest;
      std::getline(file, rest);
    }
  }
  return cases;
}

// Relative, with an infinity matching only itself.
bool Close(double actual, double expected, double tolerance) {
  if (std::isinf(expected)) return actual == expected;
  return std::isfinite(actual) && std::abs(actual - expected) <= tolerance * std::abs(expected);
}

template <typename Scalar>
void ExpectFarPredictions(const BasicPolynomialFit<Scalar>& fit, const FarCase& c, double tolerance) {
  ASSERT_TRUE(fit.fitted) << fit.error;
  for (const FarPrediction& e : c.at) {
    SCOPED_TRACE("x = " + std::to_string(e.x));
    const Prediction mean = Predict(fit, e.x, IntervalKind::kConfidence, 0.95);
    EXPECT_TRUE(Close(mean.value, e.value, tolerance)) << mean.value << " against " << e.value;
    EXPECT_TRUE(Close(mean.standard_error, e.se, tolerance)) << mean.standard_error << " against " << e.se;
    EXPECT_TRUE(Close(fit.UnitStandardError(e.x), e.unit, tolerance)) << fit.UnitStandardError(e.x);
    if (std::isfinite(e.value) && std::isfinite(e.se)) {
      EXPECT_TRUE(std::isfinite(mean.lower) && std::isfinite(mean.upper) && mean.lower < mean.value &&
                  mean.value < mean.upper);
    }
    const Prediction unit = Predict(fit, e.x, IntervalKind::kConfidence, 0.95, 1, 1.0);
    const Prediction tiny = Predict(fit, e.x, IntervalKind::kConfidence, 0.95, 1, 1e-100);
    EXPECT_TRUE(Close(unit.standard_error, e.unit, tolerance)) << unit.standard_error << " against " << e.unit;
    EXPECT_TRUE(Close(tiny.standard_error, e.tiny, tolerance)) << tiny.standard_error << " against " << e.tiny;
  }
}

TEST(FarPredictionTest, StandardErrorsStayFiniteWhereverTheyFit) {
  const std::vector<FarCase> cases = ReadFarCases(kFixtures + "exact_double/far_predictions.exact");
  ASSERT_EQ(cases.size(), 5u);
  for (const FarCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = static_cast<unsigned char>(c.order);
    if (c.name.rfind("float_", 0) == 0) {
      const std::vector<float> x(c.x.begin(), c.x.end()), y(c.y.begin(), c.y.end()), w(c.w.begin(), c.w.end());
      ExpectFarPredictions(FitPolynomial(x.data(), y.data(), w.data(), x.size(), order), c, 1e-6);
    } else {
      ExpectFarPredictions(FitPolynomial(c.x.data(), c.y.data(), c.w.data(), c.x.size(), order), c, 1e-12);
    }
  }
}

}  // namespace
