// The curve and band polyfit draws, on a weighted cubic with x in [1000,
// 1010]: there p(x)^T C p(x) in powers of x cancels to a negative variance,
// and the band must still be t times the standard error of the fitted value
// (with the residual variance added for a prediction band). The reference
// fits the same points in u = x - 1005, where nothing cancels, in long
// double; t is Boost.Math's Student quantile.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <boost/math/distributions/students_t.hpp>
#include <gtest/gtest.h>

#include "fit_plot.h"
#include "point_reader.h"
#include "wlsfit/polynomial_fit.h"

using namespace wls;

namespace {

// Tests what polyfit draws and where it may draw it: CurveSamples must give, at every sample,
// exactly what Predict gives, and its band must match an independent long-double fit; further
// tests cover the range the samples span, the axis labels, the picture format chosen from a file
// name and the paths a picture may not replace. The reference comes from ShiftedFit, which keeps
// only points of positive weight, scales each row by the square root of its weight and solves by
// QR. Its covariance and residual variance then give the expected half-width of the band at each
// sample.
constexpr int kOrder = 3;

// Coefficients and covariance are in powers of u, so Value and StandardDeviation take the raw x
// and shift it themselves through Powers.
struct Reference {
  Eigen::Matrix<long double, kOrder + 1, 1> coefficients;  // in powers of u
  Eigen::Matrix<long double, kOrder + 1, kOrder + 1> covariance;
  long double variance;  // of the residuals
  long double degrees_of_freedom;

  static Eigen::Matrix<long double, kOrder + 1, 1> Powers(double x) {
    // For x in [1000, 1010] the difference with 1005 is exact by Sterbenz's lemma, so the
    // reference starts from exact small u.
    const long double u = static_cast<long double>(x) - 1005;
    Eigen::Matrix<long double, kOrder + 1, 1> powers;
    for (int k = 0; k <= kOrder; ++k) powers(k) = std::pow(u, k);
    return powers;
  }
  long double Value(double x) const { return Powers(x).dot(coefficients); }
  long double StandardDeviation(double x) const {
    const auto powers = Powers(x);
    // The square root of p(u)^T C p(u); with |u| at most 5 its terms do not cancel to a negative
    // as they do in raw powers of x.
    return std::sqrt(powers.dot(covariance * powers));
  }
};

Reference ShiftedFit(const PointReading& points) {
  using Matrix = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
  using Vector = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
  // Only points of positive weight count: a zero-weight row would change no sum, but it would
  // raise n and so the degrees of freedom by one.
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < points.x.size(); ++i) {
    if (points.weight[i] > 0) used.push_back(i);
  }
  const auto n = static_cast<Eigen::Index>(used.size());
  Matrix design(n, kOrder + 1);
  Vector y(n);
  for (Eigen::Index r = 0; r < n; ++r) {
    const std::size_t i = used[static_cast<std::size_t>(r)];
    // Scaling both sides by sqrt(w) makes the ordinary least squares of the scaled rows minimise
    // sum w (y - p.c)^2, the weighted fit.
    const long double root = std::sqrt(static_cast<long double>(points.weight[i]));
    design.row(r) = Reference::Powers(points.x[i]).transpose() * root;
    y(r) = points.y[i] * root;
  }
  const Eigen::ColPivHouseholderQR<Matrix> qr(design);
  Reference reference;
  reference.coefficients = qr.solve(y);
  // For the cubic this is n - 4.
  reference.degrees_of_freedom = static_cast<long double>(n - kOrder - 1);
  // The squared norm of the scaled residuals is the weighted residual sum of squares, so this is
  // s^2.
  reference.variance = (y - design * reference.coefficients).squaredNorm() / reference.degrees_of_freedom;
  // s^2 (X^T W X)^-1, where the scaled design already carries W.
  reference.covariance = reference.variance * (design.transpose() * design).inverse();
  return reference;
}

class FarFromZeroTest : public testing::TestWithParam<IntervalChoice> {};

TEST_P(FarFromZeroTest, BandIsTheIntervalOfTheFittedValue) {
  const IntervalChoice interval = GetParam();
  PointReading points = ReadPoints(std::string(FIXTURES_PATH) + "exact_double/cubic_x1000_1010.txt",
                                   PointColumns{1, 2, 3, 0, false});
  ASSERT_EQ(points.outcome, PointReading::Outcome::kRead) << points.error;
  // A point of weight 0 first and far off: it neither counts in the fit nor
  // stretches the range drawn.
  points.x.insert(points.x.begin(), 0);
  points.y.insert(points.y.begin(), 1e6);
  points.weight.insert(points.weight.begin(), 0);

  const PolynomialFitDouble fit =
      FitPolynomial(points.x.data(), points.y.data(), points.weight.data(), points.x.size(), kOrder);
  ASSERT_TRUE(fit.fitted) << fit.error;
  const FitSummary summary{"accurate", fit.coefficients, false, &fit, fit.points_used};
  const std::vector<CurveSample> samples = CurveSamples(points, summary, interval);

  // The range starts at index 1 so that the zero-weight point inserted at index 0, at x = 0, is
  // left out; the samples must span exactly the remaining x.
  double low = points.x[1], high = points.x[1];
  for (std::size_t i = 1; i < points.x.size(); ++i) {
    low = std::min(low, points.x[i]);
    high = std::max(high, points.x[i]);
  }
  ASSERT_GT(samples.size(), 100u);
  EXPECT_EQ(samples.front().x, low);
  EXPECT_EQ(samples.back().x, high);

  const Reference reference = ShiftedFit(points);
  const boost::math::students_t student(static_cast<double>(reference.degrees_of_freedom));
  // A two-sided interval puts (1 - level)/2 in each tail: level 0.5 asks for the t above which
  // 0.25 of the distribution lies.
  const double t = boost::math::quantile(boost::math::complement(student, (1 - interval.level) / 2));
  const bool prediction = interval.kind == IntervalKind::kPrediction;
  for (const CurveSample& sample : samples) {
    SCOPED_TRACE(testing::Message() << "at x = " << sample.x);
    const Prediction predicted = Predict(fit, sample.x, interval.kind, interval.level);
    ASSERT_EQ(predicted.error, "");
    // Exact equality: each sample must be Predict's own value and bounds at that x, bit for bit.
    EXPECT_EQ(sample.value, predicted.value);
    EXPECT_EQ(sample.low, predicted.lower);
    EXPECT_EQ(sample.high, predicted.upper);

    const long double sd = reference.StandardDeviation(sample.x);
    // t sqrt(sd^2 + s^2) for a prediction band, t sd for a confidence band.
    const auto half = static_cast<double>(t * std::sqrt(sd * sd + (prediction ? reference.variance : 0)));
    ASSERT_GT(half, 0);
    // The tolerance scales with the residual standard deviation, the size of the noise, rather
    // than with the value itself.
    EXPECT_NEAR(sample.value, static_cast<double>(reference.Value(sample.x)), 1e-12 * fit.residual_standard_deviation);
    EXPECT_NEAR(sample.high - sample.value, half, 1e-9 * half);
    EXPECT_NEAR(sample.value - sample.low, half, 1e-9 * half);
  }
}

INSTANTIATE_TEST_SUITE_P(CurveSamples, FarFromZeroTest,
                         testing::Values(IntervalChoice{}, IntervalChoice{IntervalKind::kConfidence, 0.5},
                                         IntervalChoice{IntervalKind::kPrediction, 0.99}),
                         [](const testing::TestParamInfo<IntervalChoice>& info) {
                           std::string name = IntervalName(info.param);
                           // gtest accepts only letters, digits and underscores in test names, so
                           // every other character of IntervalName becomes '_'.
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A fit through every point has no interval: the curve alone, whatever
// the kind.
TEST(CurveSamples, NoBandWithoutAnInterval) {
  PointReading points;
  points.x = {0, 1, 2};
  points.y = {1, 3, 4};
  points.weight = {1, 1, 1};
  // Three points and order 2 leave no degree of freedom; the parabola through (0,1), (1,3), (2,4)
  // is 1 + 2.5x - 0.5x^2.
  const PolynomialFitDouble fit = FitPolynomial(points.x.data(), points.y.data(), nullptr, 3, 2);
  ASSERT_TRUE(fit.fitted) << fit.error;
  const FitSummary summary{"accurate", fit.coefficients, false, &fit, fit.points_used};
  for (const IntervalKind kind : {IntervalKind::kConfidence, IntervalKind::kPrediction}) {
    const std::vector<CurveSample> samples = CurveSamples(points, summary, {kind, 0.95});
    ASSERT_GT(samples.size(), 2u);
    for (const CurveSample& sample : samples) {
      EXPECT_NEAR(sample.value, 1 + 2.5 * sample.x - 0.5 * sample.x * sample.x, 1e-14);
      // With no degree of freedom both bounds collapse onto the value for either kind.
      EXPECT_EQ(sample.low, sample.value);
      EXPECT_EQ(sample.high, sample.value);
    }
  }
}

// The normal equations give no uncertainties: the curve alone, from their
// coefficients.
TEST(CurveSamples, NoBandWithoutUncertainties) {
  PointReading points;
  points.x = {-1, 0, 2, 5};
  points.y = {0, 0, 0, 0};
  points.weight = {1, 1, 1, 0};
  // No fit is passed, only the coefficients 1, -2, 0.5, so there is no covariance from which a
  // band could come.
  const FitSummary summary{"normal-equations", Eigen::Vector3d(1, -2, 0.5), true, nullptr, 3};
  const std::vector<CurveSample> samples = CurveSamples(points, summary);
  ASSERT_GT(samples.size(), 2u);
  EXPECT_EQ(samples.front().x, -1);
  // The point at x = 5 has weight 0, so the range ends at 2.
  EXPECT_EQ(samples.back().x, 2);
  for (const CurveSample& sample : samples) {
    EXPECT_NEAR(sample.value, 1 - 2 * sample.x + 0.5 * sample.x * sample.x, 1e-14);
    EXPECT_EQ(sample.low, sample.value);
    EXPECT_EQ(sample.high, sample.value);
  }
}

// The --at values are drawn with the curve: its range takes in those beyond
// the data on either side, and leaves out what is not a number.
TEST(CurveSamples, ReachTheValuesAsked) {
  PointReading points;
  points.x = {0, 1, 2, 3};
  points.y = {1, 3, 5, 8};
  points.weight = {1, 1, 1, 1};
  const PolynomialFitDouble fit = FitPolynomial(points.x.data(), points.y.data(), nullptr, 4, 1);
  ASSERT_TRUE(fit.fitted) << fit.error;
  const FitSummary summary{"accurate", fit.coefficients, false, &fit, fit.points_used};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> at;
    double low, high;
  } cases[] = {
      {{}, 0, 3}, {{1.5}, 0, 3}, {{-4}, -4, 3}, {{10, 2}, 0, 10}, {{-2, 7}, -2, 7}, {{nan, 5}, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << " .. " << c.high);
    // Four points and order 1 leave two degrees of freedom, so the band here is strictly wider
    // than the curve.
    const std::vector<CurveSample> samples = CurveSamples(points, summary, {}, c.at);
    ASSERT_GT(samples.size(), 100u);
    EXPECT_EQ(samples.front().x, c.low);
    EXPECT_EQ(samples.back().x, c.high);
    for (const CurveSample& sample : samples) {
      EXPECT_LT(sample.low, sample.value);
      EXPECT_GT(sample.high, sample.value);
    }
  }
}

// The axes are named from the header row unless given, "x" and "y" without
// one, by the columns chosen.
TEST(LabelsOf, HeaderNamesUnlessGiven) {
  const std::vector<std::string> header = {"time", "value", "sigma"};
  const struct {
    std::vector<std::string> names;
    std::size_t x_column, y_column;
    std::string x_label, y_label, title;
    std::string want_x, want_y;
  } cases[] = {
      {header, 1, 2, "", "", "", "time", "value"},
      {header, 3, 1, "", "", "", "sigma", "time"},
      {header, 1, 2, "t [s]", "", "A run", "t [s]", "value"},
      {header, 1, 2, "", "counts", "", "time", "counts"},
      {{}, 1, 2, "", "", "", "x", "y"},
      {{}, 2, 1, "", "level", "", "x", "level"},
      {{"time"}, 1, 2, "", "", "", "time", "y"},
      {{"", "value"}, 1, 2, "", "", "", "x", "value"},
  };
  for (const auto& c : cases) {
    PlotChoice choice;
    choice.x_column = c.x_column;
    choice.y_column = c.y_column;
    choice.x_label = c.x_label;
    choice.y_label = c.y_label;
    choice.title = c.title;
    const PlotLabels labels = LabelsOf(c.names, choice);
    EXPECT_EQ(labels.x, c.want_x);
    EXPECT_EQ(labels.y, c.want_y);
    // The title is passed through as given, empty or not.
    EXPECT_EQ(labels.title, c.title);
  }
}

TEST(PictureFormatOf, ByTheNamesEnding) {
  // The ending is matched without regard to case; a name that is only ".svg", a dot in a folder's
  // name, or a further ending after ".svg" all give kUnknown.
  const std::pair<const char*, PictureFormat> cases[] = {
      {"fit.svg", PictureFormat::kSvg},      {"out/FIT.SVG", PictureFormat::kSvg},
      {"fit.png", PictureFormat::kPng},      {"a.b/fit.Png", PictureFormat::kPng},
      {"fit.pdf", PictureFormat::kUnknown},  {"fit", PictureFormat::kUnknown},
      {".svg", PictureFormat::kUnknown},     {"svg.d/fit", PictureFormat::kUnknown},
      {"fit.svg.txt", PictureFormat::kUnknown},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(PictureFormatOf(name), format) << name;
}

// What the picture may not replace, each with why; a new name or another
// regular file may be.
TEST(PictureTargetRefusal, OnlyARegularFileThatIsNotTheInput) {
  namespace fs = std::filesystem;
  std::string made = (fs::temp_directory_path() / "fit_plot_test_XXXXXX").string();
  // mkdtemp replaces the XXXXXX of the string in place and returns null on failure, so the string
  // then names the folder it made.
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const fs::path folder = made;
  const std::string input = (folder / "points.txt").string();
  std::ofstream(input) << "0 1\n1 2\n";
  std::ofstream(folder / "old.svg") << "<svg/>";
  fs::create_symlink(folder / "old.svg", folder / "link.svg");
  fs::create_symlink(folder / "nowhere.svg", folder / "dangling.svg");
  fs::create_symlink(input, folder / "input_link.txt");
  // The hard link shares the input's file under another name; the cases expect it to be refused as
  // the input.
  fs::create_hard_link(input, folder / "input_hard.txt");
  fs::create_directory(folder / "folder.svg");
  // A named pipe, next to the directory, the device /dev/null and the links, covers each kind of
  // path that is not a regular file.
  ASSERT_EQ(mkfifo((folder / "pipe.svg").c_str(), 0600), 0);
  const std::string link = "is a symbolic link, and polyfit replaces only regular files: give the path of the file "
                           "it points to.";
  const std::string is_input = "is the file the points are read from, and polyfit never writes over its input.";
  const struct {
    std::string target, input, refusal;
  } cases[] = {
      {(folder / "new.svg").string(), input, ""},
      {(folder / "old.svg").string(), input, ""},
      {(folder / "link.svg").string(), input, link},
      {(folder / "dangling.svg").string(), input, link},
      {(folder / "folder.svg").string(), input, "is a directory, and polyfit replaces only regular files."},
      {(folder / "pipe.svg").string(), input, "is a named pipe, and polyfit replaces only regular files."},
      {"/dev/null", input, "is a character device, and polyfit replaces only regular files."},
      {input, input, is_input},
      {(folder / "input_hard.txt").string(), input, is_input},
      {input, (folder / "input_link.txt").string(), is_input},
      {(folder / "input_hard.txt").string(), (folder / "input_link.txt").string(), is_input},
      {(folder / "input_link.txt").string(), input, link},
  };
  for (const auto& c : cases) EXPECT_EQ(PictureTargetRefusal(c.target, c.input), c.refusal) << c.target;
  fs::remove_all(folder);
}

}  // namespace
