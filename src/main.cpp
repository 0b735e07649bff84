// Fits a cubic to a fixed noisy data set under three weightings and appends the
// data set and each fit's coefficients to files in ../data/.

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <random>
#include <string>
#include <vector>

#include "weighted_least_square.h"

namespace {

constexpr const char* kProgramName = "polyfit_demo";
constexpr const char* kDataDirectory = "../data/";

// True when the file exists, is not empty and its last byte is not a newline:
// appending to it as it is would glue the new content onto its last line.
bool EndsMidLine(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file || file.tellg() <= 0) return false;
  file.seekg(-1, std::ios::end);
  char last = '\n';
  return file.get(last) && last != '\n';
}

// Opens the file for appending, starting the new content on a line of its own.
// Records errno if the file did not open.
void OpenForAppend(std::ofstream& file, const std::string& path, int& error) {
  const bool needs_separator = EndsMidLine(path);
  errno = 0;
  file.open(path, std::ios::out | std::ios::app);
  if (!file) {
    error = errno;
    return;
  }
  file.imbue(std::locale::classic());
  if (needs_separator) file << '\n';
}

// Remembers the first error the stream met, while errno still tells it.
void NoteWriteError(const std::ofstream& file, int& error) {
  if (!file && error == 0) error = errno != 0 ? errno : EIO;
}

// Closes the file and reports on standard error if anything written to it was
// lost. Returns true when all of it landed.
bool CloseAndReport(std::ofstream& file, const std::string& path, int error) {
  if (file.is_open()) {
    errno = 0;
    file.close();
    NoteWriteError(file, error);
  }
  if (error == 0 && file) return true;
  std::cerr << kProgramName << ": cannot write " << path << ": "
            << std::strerror(error != 0 ? error : EIO) << std::endl;
  return false;
}

// Returns the 50 points of the demonstration, x = 1 ... 50 on the trend
// 4 + 3x + 1.2x^2 - 0.001x^3 plus uniform noise in [-500, 500), all of weight 1,
// the same on every run, and appends them to ../data/raw_data.txt as "x y"
// records, one a line, the last without a newline. Sets recorded to whether
// every record landed in the file.
std::vector<Point2D> GenData(bool& recorded) {
  const std::string path = std::string(kDataDirectory) + "raw_data.txt";
  std::ofstream file;
  int error = 0;
  OpenForAppend(file, path, error);

  std::linear_congruential_engine<unsigned long, 16807ul, 0ul, 2147483647ul>
      generator;
  std::uniform_real_distribution<float> noise(-500, 500);

  const std::size_t n = 50;
  std::vector<Point2D> points;
  points.reserve(n);
  for (float x = 1; x <= static_cast<float>(n); x += 1) {
    const float base = 3 * x + 4;
    const double trend = base + double{1.2f} * std::pow(double{x}, 2) -
                         double{0.001f} * std::pow(double{x}, 3);
    const float y = static_cast<float>(trend + double{noise(generator)});
    points.emplace_back(x, y, 1.f);

    errno = 0;
    file << x << " " << y;
    if (x < static_cast<float>(n)) file << std::endl;
    NoteWriteError(file, error);
  }
  recorded = CloseAndReport(file, path, error);
  return points;
}

// Fits a cubic to the points and appends its four coefficients, constant term
// first, to ../data/<file_name>. Returns true when the fit succeeded and its
// coefficients landed in the file; a refused fit writes nothing.
bool FitData(const std::vector<Point2D>& points, const std::string& file_name) {
  std::ofstream file;
  const auto [fitted, coefficients] = WeightedLeastSquare(points, 3);
  if (!fitted) return false;

  const std::string path = kDataDirectory + file_name;
  int error = 0;
  OpenForAppend(file, path, error);
  errno = 0;
  file << coefficients(0) << " " << coefficients(1) << " " << coefficients(2)
       << " " << coefficients(3);
  NoteWriteError(file, error);
  return CloseAndReport(file, path, error);
}

// Gives the points of the first half (index below n / 2) one weight and the
// rest another.
void SetHalfWeights(std::vector<Point2D>& points, float first_half,
                    float second_half) {
  const std::size_t half = points.size() / 2;
  for (std::size_t i = 0; i < points.size(); ++i) {
    points.at(i).weight = i < half ? first_half : second_half;
  }
}

}  // namespace

int main() {
  bool all_done = true;
  std::vector<Point2D> points = GenData(all_done);

  SetHalfWeights(points, 1, 1);
  all_done &= FitData(points, "standard_least_square.txt");
  SetHalfWeights(points, 100, 0.5f);
  all_done &= FitData(points, "weighted_least_square_1.txt");
  SetHalfWeights(points, 0.5f, 100);
  all_done &= FitData(points, "weighted_least_square_2.txt");

  return all_done ? 0 : 1;
}
