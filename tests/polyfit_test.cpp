// The polyfit command as a process: each input form and option, each error
// with its message and exit status, JSON read back by Python's json, the
// picture read back as SVG, and the NIST Pontius set through the command.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    {"Text", {"-o", "1", "FILE"}, "0 1\n1 3\n2 5\n3 8\n", 0,
     // Residuals 0.2, -0.1, -0.4, 0.3: s^2 = 0.3 / 2; sd of the slope s / sqrt(5),
     // of the intercept s sqrt(1/4 + 1.5^2 / 5); R^2 = 1 - 0.3 / 26.75.
     "y = 0.8 + 2.3 x\n\n"
     "power   coefficient       standard deviation\n"
     "x^0     0.8               0.32403705\n"
     "x^1     2.3               0.17320508\n\n"
     "points                          4\n"
     "degrees of freedom              2\n"
     "residual standard deviation     0.38729835\n"
     "R^2                             0.988785\n",
     ""},
    // The single-precision normal equations round where FitPolynomial does not.
    {"NormalEquations", {"-o", "1", "--method", "normal-equations", "--format", "plain", "FILE"}, kLine, 0,
     "1.0000006 1.9999998\n", ""},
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
     "polyfit: FILE:2: expected a finite number in column 2, found \"nan\".\n"},
    {"TooLargeForAFloat", {"-o", "1", "FILE"}, "0 1\n1e39 3\n", 1, "",
     "polyfit: FILE:2: the number \"1e39\" in column 1 does not fit in a float.\n"},
    {"NegativeWeight", {"-o", "1", "--weight", "3", "FILE"}, "0 1 1\n1 3 -1\n2 5 1\n", 1, "",
     "polyfit: FILE:2: expected a weight (a finite number, 0 or more) in column 3, found \"-1\".\n"},
    {"InfiniteWeight", {"-o", "1", "--weight", "3", "FILE"}, "0 1 inf\n1 3 1\n2 5 1\n", 1, "",
     "polyfit: FILE:1: expected a weight (a finite number, 0 or more) in column 3, found \"inf\".\n"},
    {"SigmaZero", {"-o", "1", "--sigma", "3", "FILE"}, "0 1 1\n1 3 0\n2 5 1\n", 1, "",
     "polyfit: FILE:2: expected a standard deviation (a finite number above 0) in column 3, found \"0\".\n"},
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
  const ProcessResult version = Polyfit({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("polyfit ", 0), 0u) << version.out;
}

ProcessResult Python(const std::string& program, const std::string& input) {
  return RunProcess("python3", {{}, {"-c", program}, 0, input, "", true});
}

// The JSON read back by Python's json: every member, and Pontius through the
// command against NIST's certified values. The data rounded to float leave
// the best float result 6 correct digits in the coefficients and 5 in the
// uncertainties.
TEST(Polyfit, JsonReadsBackAndPontiusMatchesNist) {
  const ProcessResult fit = Polyfit({"-o", "2", "--format", "json", std::string(FIXTURES_PATH) + "nist/Pontius.dat"});
  ASSERT_EQ(fit.exit_status, 0) << fit.err;
  const ProcessResult read = Python(
      "import json, sys\n"
      "d = json.load(sys.stdin)\n"
      "assert d['method'] == 'accurate' and d['order'] == 2 and d['points'] == 40 and d['degrees_of_freedom'] == 37\n"
      "assert len(d['covariance']) == 3 and all(len(row) == 3 for row in d['covariance'])\n"
      "print(*d['coefficients'], *d['standard_deviations'], d['residual_standard_deviation'], d['r_squared'])\n",
      fit.out);
  ASSERT_EQ(read.exit_status, 0) << read.err;
  std::istringstream numbers(read.out);
  // B0, B1, B2, their standard deviations, the residual standard deviation, R^2.
  const double certified[] = {0.673565789473684e-03, 0.732059160401003e-06, -0.316081871345029e-14,
                              0.107938612033077e-03, 0.157817399981659e-09, 0.486652849992036e-16,
                              0.205177424076185e-03, 0.999999900178537};
  for (std::size_t i = 0; i < std::size(certified); ++i) {
    double actual = 0;
    ASSERT_TRUE(numbers >> actual) << read.out;
    const double tolerance = i < 3 ? 2e-6 : 1e-5;
    EXPECT_LT(std::abs(actual - certified[i]) / std::abs(certified[i]), tolerance) << actual << " against "
                                                                                   << certified[i];
  }
}

// The picture read back as SVG: the curve, the band and the points are
// there; a failed fit leaves an existing picture as it was.
TEST(Polyfit, DrawsAPictureOnlyWhenTheFitSucceeds) {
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
