// The polyfit command as a process: each input form and option, each error
// with its message and exit status, the text report's layout, JSON read back
// by Python's json against exact solutions of the doubles read and against
// NIST's certified values, and the picture read back as SVG.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exact_double.h"

#include "run_process.h"

namespace {

namespace fs = std::filesystem;

// Points on y = 1 + 2x, which every form of input below must give exactly.
const char kLine[] = "0 1\n1 3\n2 5\n3 7\n";

struct Case {
  const char* name;
  std::vector<std::string> arguments;  // "FILE" stands for the file holding `content`
  std::string content;
  int status;
  std::string out;  // exact
  std::string err;  // exact; FILE stands for the file's path
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    // Input forms.
    {"Spaces", {"-o", "1", "--format", "plain", "FILE"}, kLine, 0, "1 2\n", ""},
    {"Tabs", {"-o", "1", "--format", "plain", "FILE"}, "0\t1\n1\t3\n2\t\t5\n3\t7\n", 0, "1 2\n", ""},
    {"Commas", {"-o", "1", "--format", "plain", "FILE"}, "0,1\n1, 3\n2 ,5\n3,7\n", 0, "1 2\n", ""},
    {"CommentsAndBlankLines", {"-o", "1", "--format", "plain", "FILE"},
     "# measured today\n0 1  # the first\n\n   \n1 3\n2 5\n3 7\n", 0, "1 2\n", ""},
    {"Header", {"-o", "1", "--format", "plain", "FILE"}, std::string("x y\n") + kLine, 0, "1 2\n", ""},
    {"CsvHeader", {"-o", "1", "--format", "plain", "FILE"}, "time,value\n0,1\n1,3\n2,5\n3,7\n", 0, "1 2\n", ""},
    {"WindowsLineEndsNoFinalNewline", {"-o", "1", "--format", "plain", "FILE"}, "0 1\r\n1 3\r\n2 5\r\n3 7", 0,
     "1 2\n", ""},
    {"ExponentsAndSigns", {"-o", "1", "--format", "plain", "FILE"}, "0e0 +1\n1 3.0\n2e0 5E0\n3 0.7e1\n", 0, "1 2\n",
     ""},
    // Options.
    {"ChosenColumns", {"--order", "1", "--x", "3", "--y", "1", "--format", "plain", "FILE"},
     "1 a 0\n3 b 1\n5 c 2\n7 d 3\n", 0, "1 2\n", ""},
    {"WeightColumnZeroRemovesAPoint", {"-o", "1", "--weight", "3", "--format", "plain", "FILE"},
     "0 1 1\n1 3 2\n1.5 100 0\n2 5 1\n3 7 0.5\n", 0, "1 2\n", ""},
    {"SigmaColumn", {"-o", "1", "--sigma", "3", "--format", "plain", "FILE"}, "0 1 0.1\n1 3 1\n2 5 2\n3 7 0.5\n", 0,
     "1 2\n", ""},
    {"OrderZeroIsTheMean", {"-o", "0", "--format", "plain", "FILE"}, kLine, 0, "4\n", ""},
    // Each decimal is read as the double nearest it and each coefficient
    // printed with a double's digits.
    {"KeepsADoublesDigits", {"-o", "0", "--format", "plain", "FILE"}, "0 1.0000000001\n1 1.0000000001\n", 0,
     "1.0000000001\n", ""},
    // The single-precision normal equations round where FitPolynomial does
    // not, and print a float's digits.
    {"NormalEquations", {"-o", "1", "--method", "normal-equations", "--format", "plain", "FILE"}, kLine, 0,
     "1.0000006 1.9999998\n", ""},
    // They see the floats nearest the decimals: here 1, 3, 5 and 7, the same line.
    {"NormalEquationsRoundTheData", {"-o", "1", "--method", "normal-equations", "--format", "plain", "FILE"},
     "0 1.000000001\n1 3.000000001\n2 5.000000001\n3 7.000000001\n", 0, "1.0000006 1.9999998\n", ""},
    {"LastMethodCounts", {"-o", "1", "--method", "normal-equations", "--method", "accurate", "--format", "plain",
     "FILE"}, kLine, 0, "1 2\n", ""},
    // Weights beyond a float's range are doubles like any other.
    {"WeightsBeyondAFloat", {"-o", "1", "--weight", "3", "--format", "plain", "FILE"},
     "0 1 1e39\n1 3 1e39\n2 5 2e39\n3 7 1e39\n", 0, "1 2\n", ""},
    // Usage errors.
    {"UnknownOption", {"--bogus", "FILE"}, kLine, 2, "", "polyfit: unknown option \"--bogus\"; see polyfit --help\n"},
    {"OrderMissing", {"FILE"}, kLine, 2, "", "polyfit: the order is missing (--order N); see polyfit --help\n"},
    {"OrderTooLarge", {"-o", "256", "FILE"}, kLine, 2, "",
     "polyfit: the order must be 0 to 255, not \"256\"; see polyfit --help\n"},
    {"OrderWithoutValue", {"FILE", "--order"}, kLine, 2, "", "polyfit: --order needs a value; see polyfit --help\n"},
    {"ColumnNoLineHas", {"-o", "1", "--y", "5", "FILE"}, kLine, 2, "",
     "polyfit: FILE: no line has a column 5 (the widest has 2); see polyfit --help\n"},
    {"WeightAndSigma", {"-o", "1", "--weight", "3", "--sigma", "3", "FILE"}, kLine, 2, "",
     "polyfit: give a column of weights or of standard deviations, not both; see polyfit --help\n"},
    {"NoInput", {"-o", "1"}, "", 2, "", "polyfit: no input file (give - for standard input); see polyfit --help\n"},
    {"BadFormat", {"-o", "1", "--format", "xml", "FILE"}, kLine, 2, "",
     "polyfit: the format must be text, json or plain, not \"xml\"; see polyfit --help\n"},
    // Bad data.
    {"DecimalComma", {"-o", "1", "FILE"}, "1 2\n2 12,5.3\n3 4\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"12,5.3\".\n"},
    {"TooFewColumns", {"-o", "1", "FILE"}, "0 1\n# note\n1\n2 5\n", 1, "",
     "polyfit: FILE:3: expected 2 columns, found 1.\n"},
    {"NotFinite", {"-o", "1", "FILE"}, "0 1\n1 nan\n2 5\n", 1, "",
     "polyfit: FILE:2: expected a number in column 2, found \"nan\".\n"},
    {"TooLargeForADouble", {"-o", "1", "FILE"}, "0 1\n1e400 3\n", 1, "",
     "polyfit: FILE:2: the number \"1e400\" in column 1 does not fit in a double.\n"},
    {"TooSmallForADouble", {"-o", "1", "FILE"}, "0 1\n1 -1e-400\n", 1, "",
     "polyfit: FILE:2: the number \"-1e-400\" in column 2 does not fit in a double.\n"},
    {"TooLargeForTheNormalEquations", {"-o", "1", "--method", "normal-equations", "FILE"}, "0 1\n1e39 3\n", 1, "",
     "polyfit: FILE:2: the number \"1e39\" in column 1 does not fit in a float.\n"},
    {"WeightTooSmallForTheNormalEquations", {"-o", "1", "--weight", "3", "--method", "normal-equations", "FILE"},
     "0 1 1\n1 3 1e-50\n2 5 1\n", 1, "",
     "polyfit: FILE:2: the number \"1e-50\" in column 3 does not fit in a float.\n"},
    {"NegativeWeight", {"-o", "1", "--weight", "3", "FILE"}, "0 1 1\n1 3 -1\n2 5 1\n", 1, "",
     "polyfit: FILE:2: expected a weight (a finite number, 0 or more) in column 3, found \"-1\".\n"},
    {"InfiniteWeight", {"-o", "1", "--weight", "3", "FILE"}, "0 1 inf\n1 3 1\n2 5 1\n", 1, "",
     "polyfit: FILE:1: expected a number in column 3, found \"inf\".\n"},
    {"SigmaZero", {"-o", "1", "--sigma", "3", "FILE"}, "0 1 1\n1 3 0\n2 5 1\n", 1, "",
     "polyfit: FILE:2: expected a standard deviation (a finite number above 0) in column 3, found \"0\".\n"},
    // 1 / sigma^2 is 1e400 for sigma 1e-200, beyond a double; 1e-308 for
    // 1e154, subnormal; 1e40 for 1e-20, beyond a float.
    {"SigmaWeightOverflows", {"-o", "1", "--sigma", "3", "FILE"}, "0 1 1\n1 3 1e-200\n2 5 1\n", 1, "",
     "polyfit: FILE:2: the standard deviation in column 3, found \"1e-200\", gives a weight 1 / sigma^2 that a "
     "double cannot hold.\n"},
    {"SigmaWeightSubnormal", {"-o", "1", "--sigma", "3", "FILE"}, "0 1 1\n1 3 1\n2 5 1e154\n", 1, "",
     "polyfit: FILE:3: the standard deviation in column 3, found \"1e154\", gives a weight 1 / sigma^2 that a "
     "double cannot hold.\n"},
    {"SigmaWeightBeyondAFloat", {"-o", "1", "--sigma", "3", "--method", "normal-equations", "FILE"},
     "0 1 1\n1 3 1e-20\n2 5 1\n", 1, "",
     "polyfit: FILE:2: the standard deviation in column 3, found \"1e-20\", gives a weight 1 / sigma^2 that a "
     "float cannot hold.\n"},
    {"TooFewPoints", {"-o", "3", "FILE"}, "0 1\n1 3\n1 4\n", 1, "",
     "polyfit: FILE: a polynomial of order 3 needs 4 distinct x of positive weight, and there are 2.\n"},
    {"EmptyInput", {"-o", "0", "FILE"}, "# nothing yet\n", 1, "",
     "polyfit: FILE: a polynomial of order 0 needs 1 distinct x of positive weight, and there are 0.\n"},
    {"NormalEquationsRefusal", {"-o", "3", "--method", "normal-equations", "FILE"}, "0 1\n1 3\n", 1, "",
     "polyfit: FILE: Insufficient sampling points to fit a 3 order polynomial, please check it!\n"},
};

class CommandTest : public testing::TestWithParam<Case> {
 protected:
  std::string Substitute(std::string text, const std::string& file) const {
    for (std::size_t at; (at = text.find("FILE")) != std::string::npos;) text.replace(at, 4, file);
    return text;
  }

  TemporaryFolder folder_;
};

TEST_P(CommandTest, PrintsAndExitsAsExpected) {
  const Case& c = GetParam();
  const std::string file = (folder_.path() / "points.txt").string();
  std::ofstream(file, std::ios::binary) << c.content;
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(argument == "FILE" ? file : argument);

  const ProcessResult result = RunProcess(POLYFIT_PATH, {{}, arguments, 0, "", "", false});
  EXPECT_EQ(result.exit_status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, Substitute(c.err, file));
}

INSTANTIATE_TEST_SUITE_P(Polyfit, CommandTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

ProcessResult Polyfit(std::vector<std::string> arguments, std::string input = "") {
  return RunProcess(POLYFIT_PATH, {{}, std::move(arguments), 0, std::move(input), "", false});
}

TEST(Polyfit, ReadsStandardInput) {
  const ProcessResult result = Polyfit({"-o", "1", "--format", "plain", "-"}, kLine);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "1 2\n");
  const ProcessResult bad = Polyfit({"-o", "1", "-"}, "0 1\n1 x\n");
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.err, "polyfit: stdin:2: expected a number in column 2, found \"x\".\n");
}

TEST(Polyfit, ReportsReadAndWriteErrors) {
  TemporaryFolder folder;
  const ProcessResult directory = Polyfit({"-o", "1", folder.path().string()});
  EXPECT_EQ(directory.exit_status, 1);
  EXPECT_EQ(directory.err, "polyfit: " + folder.path().string() + ": cannot read: Is a directory\n");
  const std::string missing = (folder.path() / "missing.txt").string();
  const ProcessResult absent = Polyfit({"-o", "1", missing});
  EXPECT_EQ(absent.exit_status, 1);
  EXPECT_EQ(absent.err, "polyfit: " + missing + ": cannot read: No such file or directory\n");

  const ProcessResult full = RunProcess(POLYFIT_PATH, {{}, {"-o", "1", "-"}, 0, kLine, "/dev/full", false});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err, "polyfit: cannot write standard output: No space left on device\n");
}

TEST(Polyfit, HelpListsEveryOptionAndVersionPrintsOne) {
  const ProcessResult help = Polyfit({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* option : {"--order", "--x", "--y", "--weight", "--sigma", "--format", "--plot", "--method",
                             "--help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // Which method works in which precision.
  for (const char* phrase : {"accurate (default): the double-precision", "normal-equations: the\n"
                             "                      single-precision routine"}) {
    EXPECT_NE(help.out.find(phrase), std::string::npos) << phrase;
  }
  const ProcessResult version = Polyfit({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("polyfit ", 0), 0u) << version.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Where the index-th word of a line, counted from 0, starts.
std::size_t WordStart(const std::string& line, int index) {
  std::size_t at = line.find_first_not_of(' ');
  for (int i = 0; i < index && at != std::string::npos; ++i) at = line.find_first_not_of(' ', line.find(' ', at));
  return at;
}

// The text report: its words line by line, "#" for each number, the numbers
// against the least-squares line worked by hand, and the standard deviations
// in line under their heading whatever the coefficients' length.
TEST(Polyfit, TextReportsTheFitWithItsUncertainties) {
  // Residuals 0.2, -0.1, -0.4, 0.3: s^2 = 0.3 / 2; sd of the slope s / sqrt(5),
  // of the intercept s sqrt(1/4 + 1.5^2 / 5); R^2 = 1 - 0.3 / 26.75.
  const ProcessResult fit = Polyfit({"-o", "1", "-"}, "0 1\n1 3\n2 5\n3 8\n");
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  const std::vector<std::string> expected = {"y = # + # x",
                                             "",
                                             "power coefficient standard deviation",
                                             "x^0 # #",
                                             "x^1 # #",
                                             "",
                                             "points 4",
                                             "degrees of freedom 2",
                                             "residual standard deviation #",
                                             "R^2 #"};
  const double s = std::sqrt(0.15);
  const double numbers[] = {0.8, 2.3, 0.8, s * std::sqrt(0.7), 2.3, s / std::sqrt(5.0), s, 1 - 0.3 / 26.75};
  const std::vector<std::string> lines = Lines(fit.out);
  ASSERT_EQ(lines.size(), expected.size()) << fit.out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::istringstream words(lines[i]), expected_words(expected[i]);
    for (std::string word, expected_word; expected_words >> expected_word;) {
      ASSERT_TRUE(words >> word) << lines[i];
      if (expected_word != "#") {
        EXPECT_EQ(word, expected_word) << lines[i];
        continue;
      }
      ASSERT_LT(next, std::size(numbers));
      const double number = std::stod(word);
      // 12 digits, what the fit promises of its uncertainties; a float has 7.
      EXPECT_NEAR(number, numbers[next], 1e-12 * std::abs(numbers[next])) << lines[i];
      ++next;
    }
    std::string extra;
    EXPECT_FALSE(words >> extra) << lines[i];
  }
  EXPECT_EQ(next, std::size(numbers));

  // A coefficient of a double's full length (here -1/6) widens its column.
  const ProcessResult wide = Polyfit({"-o", "1", "-"}, "0 0\n1 0\n2 1\n");
  ASSERT_EQ(wide.exit_status, 0) << wide.err;
  const std::vector<std::string> table = Lines(wide.out);
  ASSERT_GE(table.size(), 5u) << wide.out;
  EXPECT_EQ(table[3].rfind("x^0     -0.1666666666666666", 0), 0u) << wide.out;
  const std::size_t column = table[2].find("standard deviation");
  for (const std::size_t row : {3, 4}) EXPECT_EQ(WordStart(table[row], 2), column) << wide.out;
}

// Reading JSON and SVG back takes python3, the picture gnuplot: without
// them the tests that need them skip, saying so.
#define SKIP_WITHOUT(have, program) \
  if (!(have)) GTEST_SKIP() << "needs " program ", which this build did not find"

ProcessResult Python(const std::string& program, const std::string& input) {
  return RunProcess("python3", {{}, {"-c", program}, 0, input, "", true});
}

// The numbers of a JSON report, each printed by Python's repr, which reads
// back as the same double.
struct JsonFit {
  std::vector<double> coefficients, standard_deviations;
  double residual_standard_deviation = 0, r_squared = 0;
  std::size_t degrees_of_freedom = 0, points = 0;
};

JsonFit ReadJson(const ProcessResult& fit) {
  JsonFit read;
  EXPECT_EQ(fit.exit_status, 0) << fit.err;
  const ProcessResult numbers = Python(
      "import json, sys\n"
      "d = json.load(sys.stdin)\n"
      "n = d['order'] + 1\n"
      "assert d['method'] == 'accurate', d['method']\n"
      "assert len(d['coefficients']) == n and len(d['standard_deviations']) == n\n"
      "assert len(d['covariance']) == n and all(len(row) == n for row in d['covariance'])\n"
      "assert all(abs(d['covariance'][k][k] ** 0.5 - d['standard_deviations'][k]) <=\n"
      "           1e-12 * d['standard_deviations'][k] for k in range(n))\n"
      "print(n, d['degrees_of_freedom'], d['points'], *map(repr, d['coefficients']),\n"
      "      *map(repr, d['standard_deviations']), repr(d['residual_standard_deviation']), repr(d['r_squared']))\n",
      fit.out);
  EXPECT_EQ(numbers.exit_status, 0) << numbers.err << fit.out;
  std::istringstream in(numbers.out);
  std::size_t terms = 0;
  in >> terms >> read.degrees_of_freedom >> read.points;
  read.coefficients.resize(terms);
  read.standard_deviations.resize(terms);
  for (double& c : read.coefficients) in >> c;
  for (double& sd : read.standard_deviations) in >> sd;
  in >> read.residual_standard_deviation >> read.r_squared;
  EXPECT_TRUE(in) << numbers.out;
  return read;
}

// Pontius through the command against NIST's certified values, worked from
// the exact decimals: the doubles nearest them move the solution by about
// 3e-14 of itself, and the fit keeps every digit beyond that.
TEST(Polyfit, PontiusMatchesNist) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const JsonFit fit = ReadJson(Polyfit({"-o", "2", "--format", "json", std::string(FIXTURES_PATH) + "nist/Pontius.dat"}));
  EXPECT_EQ(fit.points, 40u);
  EXPECT_EQ(fit.degrees_of_freedom, 37u);
  ASSERT_EQ(fit.coefficients.size(), 3u);
  // B0, B1, B2, their standard deviations, the residual standard deviation, R^2.
  const double certified[] = {0.673565789473684e-03, 0.732059160401003e-06, -0.316081871345029e-14,
                              0.107938612033077e-03, 0.157817399981659e-09, 0.486652849992036e-16,
                              0.205177424076185e-03, 0.999999900178537};
  const double actual[] = {fit.coefficients[0],         fit.coefficients[1],         fit.coefficients[2],
                           fit.standard_deviations[0],  fit.standard_deviations[1],  fit.standard_deviations[2],
                           fit.residual_standard_deviation, fit.r_squared};
  for (std::size_t i = 0; i < std::size(certified); ++i) {
    EXPECT_LT(std::abs(actual[i] - certified[i]) / std::abs(certified[i]), 2e-13)
        << i << ": " << actual[i] << " against " << certified[i];
  }
}

struct ExactCase {
  const char* name;
  const char* data;   // under the fixtures; its line of column names says what the third is
  const char* exact;  // under the fixtures
};

void PrintTo(const ExactCase& c, std::ostream* out) { *out << c.name; }

class ExactDoubleTest : public testing::TestWithParam<ExactCase> {};

// Through the reader, the fit and the report: every coefficient within one
// unit in the last place of the exact one, the standard deviations, the
// residual standard deviation and R^2 to 12 digits.
TEST_P(ExactDoubleTest, MatchesTheExactSolution) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  const std::string data = std::string(FIXTURES_PATH) + GetParam().data;
  const ExactFit exact = ReadExactFit(std::string(FIXTURES_PATH) + GetParam().exact);
  ASSERT_FALSE(exact.coefficients.empty());
  std::string header;
  for (std::ifstream file(data); std::getline(file, header) && header.rfind('#', 0) == 0;) {
  }
  ASSERT_TRUE(header == "x y" || header == "x y weight" || header == "x y sigma") << header;
  std::vector<std::string> arguments = {"-o", std::to_string(exact.coefficients.size() - 1), "--format", "json"};
  if (header == "x y weight") arguments.insert(arguments.end(), {"--weight", "3"});
  if (header == "x y sigma") arguments.insert(arguments.end(), {"--sigma", "3"});
  arguments.push_back(data);

  const JsonFit fit = ReadJson(Polyfit(arguments));
  ASSERT_EQ(fit.coefficients.size(), exact.coefficients.size());
  EXPECT_EQ(fit.degrees_of_freedom, exact.degrees_of_freedom);
  for (std::size_t k = 0; k < exact.coefficients.size(); ++k) {
    EXPECT_LE(UlpsApart(fit.coefficients[k], exact.coefficients[k]), 1)
        << "x^" << k << ": " << fit.coefficients[k] << " for " << exact.coefficients[k];
    EXPECT_NEAR(fit.standard_deviations[k], exact.standard_deviations[k], 1e-12 * exact.standard_deviations[k])
        << "x^" << k;
  }
  EXPECT_NEAR(fit.residual_standard_deviation, exact.residual_standard_deviation,
              1e-12 * exact.residual_standard_deviation);
  EXPECT_NEAR(fit.r_squared, exact.r_squared, 1e-12 * exact.r_squared);
}

// Unix times a minute apart and modified Julian dates with a sigma each: x
// far from 0, where the powers of x leave a naive double fit nothing; a cubic
// on [1000, 1010] with weights; and Pontius read as doubles.
INSTANTIATE_TEST_SUITE_P(
    Polyfit, ExactDoubleTest,
    testing::Values(ExactCase{"Timestamps", "exact_double/timestamps.txt", "exact_double/timestamps.exact"},
                    ExactCase{"MjdSigma", "exact_double/mjd_sigma.txt", "exact_double/mjd_sigma.exact"},
                    ExactCase{"CubicFarFromZero", "exact_double/cubic_x1000_1010.txt",
                              "exact_double/cubic_x1000_1010.exact"},
                    ExactCase{"Pontius", "nist/Pontius.dat", "exact_double/nist/Pontius.exact"}),
    [](const testing::TestParamInfo<ExactCase>& info) { return info.param.name; });

// The picture read back as SVG: the curve, the band and the points are
// there; a failed fit leaves an existing picture as it was.
TEST(Polyfit, DrawsAPictureOnlyWhenTheFitSucceeds) {
  SKIP_WITHOUT(HAVE_PYTHON3, "python3");
  SKIP_WITHOUT(HAVE_GNUPLOT, "gnuplot");
  TemporaryFolder folder;
  const std::string picture = (folder.path() / "fit.svg").string();
  const std::string points = "0 1 0.5\n1 3.2 0.5\n2 4.8 0.5\n3 7.1 0.5\n4 9 0.5\n";
  const ProcessResult fit = Polyfit({"-o", "1", "--sigma", "3", "--plot", picture, "-"}, points);
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  const ProcessResult svg = Python(
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1] if len(sys.argv) > 1 else sys.stdin).getroot()\n"
      "assert root.tag == '{http://www.w3.org/2000/svg}svg', root.tag\n"
      "paths = sum(1 for e in root.iter() if e.tag.endswith('path'))\n"
      "print(paths)\n",
      ReadFile(picture));
  ASSERT_EQ(svg.exit_status, 0) << svg.err;
  EXPECT_GT(std::stoi(svg.out), 5) << "curve, band, axes and error bars";

  const std::string before = ReadFile(picture);
  const ProcessResult refused = Polyfit({"-o", "3", "--plot", picture, "-"}, "0 1\n1 2\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(ReadFile(picture), before);
  const ProcessResult fresh = Polyfit({"-o", "3", "--plot", (folder.path() / "new.svg").string(), "-"}, "0 1\n");
  EXPECT_EQ(fresh.exit_status, 1);
  EXPECT_FALSE(fs::exists(folder.path() / "new.svg"));
}

}  // namespace
