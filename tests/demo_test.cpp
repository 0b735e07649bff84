// Runs the demonstration program as a process, from a folder beside a data
// folder, and checks the files it leaves, what it prints and its status.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "reference_fits.h"
#include "run_process.h"
#include "weighted_least_square.h"

namespace {

namespace fs = std::filesystem;

const char* const kCoefficientFiles[] = {"standard_least_square.txt", "weighted_least_square_1.txt",
                                         "weighted_least_square_2.txt"};

// The raw data file of one run: "x y" records in the stream's default format,
// newline-separated, with no newline after the last.
std::string ExpectedRawData() {
  std::ostringstream text;
  const std::vector<Point2D> points = DemoPoints();
  for (std::size_t i = 0; i < points.size(); ++i) {
    text << (i == 0 ? "" : "\n") << points[i].x << " " << points[i].y;
  }
  return text.str();
}

// One run's line in the coefficient file of the given weighting.
std::string ExpectedCoefficients(const HalfWeights& weighting) {
  const auto [fitted, c] = WeightedLeastSquare(WithHalfWeights(DemoPoints(), weighting), 3);
  std::ostringstream text;
  if (fitted) text << c(0) << " " << c(1) << " " << c(2) << " " << c(3);
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> FileNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class DemoRun : public testing::Test {
 protected:
  DemoRun() {
    fs::create_directory(run_);
    fs::create_directory(data_);
  }

  ProcessResult Run(std::vector<std::string> arguments = {}) {
    return RunProcess(DEMO_PATH, {run_, std::move(arguments), 0, "", "", false});
  }

  TemporaryFolder root_;
  const fs::path run_ = root_.path() / "run";
  const fs::path data_ = root_.path() / "data";
};

TEST_F(DemoRun, WritesTheDataAndThreeFitsSilently) {
  const ProcessResult result = Run({"--ignored", "arguments"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(FileNames(data_), (std::set<std::string>{"raw_data.txt", "standard_least_square.txt",
                                                     "weighted_least_square_1.txt", "weighted_least_square_2.txt"}));

  const std::string raw = ReadFile(data_ / "raw_data.txt");
  EXPECT_EQ(raw, ExpectedRawData());
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 49);
  // The generator's first output lies near the bottom of its range, so the
  // first noise draw is within 0.01 of -500: y(1) = 8.199 - 499.992.
  EXPECT_EQ(raw.substr(0, raw.find('\n')), "1 -491.793");
  EXPECT_EQ(raw.substr(raw.rfind('\n') + 1), "50 2965.41");

  for (std::size_t i = 0; i < 3; ++i) {
    const std::string line = ReadFile(data_ / kCoefficientFiles[i]);
    EXPECT_EQ(line, ExpectedCoefficients(kDemoWeightings[i])) << kCoefficientFiles[i];
    std::istringstream numbers(line);
    float c[4];
    std::string rest;
    EXPECT_TRUE(numbers >> c[0] >> c[1] >> c[2] >> c[3]) << line;
    EXPECT_FALSE(numbers >> rest) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// The bytes of one run into an empty folder, kept from the first release: every
// build writes exactly these.
TEST_F(DemoRun, WritesTheStoredBytes) {
  ASSERT_EQ(Run().exit_status, 0);
  for (const char* name : {"raw_data.txt", "standard_least_square.txt", "weighted_least_square_1.txt",
                           "weighted_least_square_2.txt"}) {
    const std::string stored = ReadFile(fs::path(DEMO_FIXTURES) / name);
    ASSERT_FALSE(stored.empty()) << "cannot read the stored " << name;
    EXPECT_EQ(ReadFile(data_ / name), stored) << name;
  }
}

TEST_F(DemoRun, EachRunStartsOnALineOfItsOwn) {
  // Earlier content as another run leaves it, ending mid-line; an empty file;
  // and content that already ends with a newline, which needs no separator.
  WriteFile(data_ / "raw_data.txt", "49 2800\n50 2965.41");
  WriteFile(data_ / kCoefficientFiles[1], "");
  WriteFile(data_ / kCoefficientFiles[2], "1 2 3 4\n");

  ASSERT_EQ(Run().exit_status, 0);
  EXPECT_EQ(ReadFile(data_ / "raw_data.txt"), "49 2800\n50 2965.41\n" + ExpectedRawData());
  EXPECT_EQ(ReadFile(data_ / kCoefficientFiles[1]), ExpectedCoefficients(kDemoWeightings[1]));
  EXPECT_EQ(ReadFile(data_ / kCoefficientFiles[2]), "1 2 3 4\n" + ExpectedCoefficients(kDemoWeightings[2]));

  const ProcessResult second = Run();
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(ReadFile(data_ / "raw_data.txt"), "49 2800\n50 2965.41\n" + ExpectedRawData() + "\n" + ExpectedRawData());
  const std::string once = ExpectedCoefficients(kDemoWeightings[0]);
  EXPECT_EQ(ReadFile(data_ / kCoefficientFiles[0]), once + "\n" + once);
}

TEST_F(DemoRun, WithoutDataFolderNamesEachFileAndFails) {
  fs::remove(data_);
  const ProcessResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "polyfit_demo: cannot write ../data/raw_data.txt: No such file or directory\n"
            "polyfit_demo: cannot write ../data/standard_least_square.txt: No such file or directory\n"
            "polyfit_demo: cannot write ../data/weighted_least_square_1.txt: No such file or directory\n"
            "polyfit_demo: cannot write ../data/weighted_least_square_2.txt: No such file or directory\n");
  EXPECT_FALSE(fs::exists(data_));
}

// A file the run cannot write, while the others hold an earlier run's records.
struct FileFault {
  const char* name;
  const char* file;  // in the data folder
  void (*make)(const fs::path& path);
  const char* reason;
};

void MakeFolder(const fs::path& path) { fs::create_directory(path); }
void LinkToFullDisk(const fs::path& path) { fs::create_symlink("/dev/full", path); }

const FileFault kFileFaults[] = {
    {"CoefficientFileIsAFolder", "weighted_least_square_1.txt", MakeFolder, "Is a directory"},
    {"RawDataFileIsAFolder", "raw_data.txt", MakeFolder, "Is a directory"},
    {"CoefficientDiskFull", "standard_least_square.txt", LinkToFullDisk, "No space left on device"},
    {"RawDataDiskFull", "raw_data.txt", LinkToFullDisk, "No space left on device"},
};

void PrintTo(const FileFault& fault, std::ostream* out) { *out << fault.name; }

class DemoFileFault : public DemoRun, public testing::WithParamInterface<FileFault> {};

TEST_P(DemoFileFault, NamesTheFileKeepsEveryOtherAndFails) {
  const FileFault& fault = GetParam();
  const std::string earlier = "an earlier run\n1 2 3 4";
  const std::vector<std::string> files = {"raw_data.txt", kCoefficientFiles[0], kCoefficientFiles[1],
                                          kCoefficientFiles[2]};
  const std::vector<std::string> new_content = {ExpectedRawData(), ExpectedCoefficients(kDemoWeightings[0]),
                                                ExpectedCoefficients(kDemoWeightings[1]),
                                                ExpectedCoefficients(kDemoWeightings[2])};
  for (const std::string& file : files) {
    if (file == fault.file) {
      fault.make(data_ / file);
    } else {
      WriteFile(data_ / file, earlier);
    }
  }

  const ProcessResult result = Run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, std::string("polyfit_demo: cannot write ../data/") + fault.file + ": " + fault.reason + "\n");
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i] == fault.file) continue;
    EXPECT_EQ(ReadFile(data_ / files[i]), earlier + "\n" + new_content[i]) << files[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Demo, DemoFileFault, testing::ValuesIn(kFileFaults),
                         [](const testing::TestParamInfo<FileFault>& info) { return info.param.name; });

}  // namespace
