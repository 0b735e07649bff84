// ReadPoints reads every number as std::from_chars does, bit for bit: on
// random decimals of every length and exponent, and on decimals that round
// to a double exactly halfway between two floats, from either side.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "point_reader.h"
#include "run_process.h"

namespace {

std::string RandomDecimal(std::mt19937_64& random) {
  std::uniform_int_distribution<int> digits(1, 24), point(0, 25), power(-50, 50), coin(0, 3);
  std::string text = coin(random) == 0 ? "-" : "";
  const int count = digits(random), dot = point(random);
  for (int i = 0; i < count; ++i) {
    if (i == dot) text += '.';
    text += static_cast<char>('0' + random() % 10);
  }
  if (coin(random) == 0) text += "e" + std::to_string(power(random));
  return text;
}

TEST(PointReader, ReadsNumbersExactlyAsFromChars) {
  std::mt19937_64 random(42);
  std::vector<std::string> numbers = {"16777217",  "16777219",   "33554434", "0.1",      "1e22",       "1e-22",
                                      "3.4028235e38", "3.4028236e38", "1.17549435e-38", "1e-40", "-0", "0.000",
                                      "9007199254740993", "123456789012345678", "1.5e-45",
                                      // Each rounds to a double exactly halfway between two floats
                                      // (the first two from above, the third from below); the float
                                      // must be the neighbour on the decimal's side.
                                      "1.000000536441803", "-1.000001609325409", "1.000000774860382"};
  for (int i = 0; i < 200000; ++i) numbers.push_back(RandomDecimal(random));

  TemporaryFolder folder;
  const std::string path = (folder.path() / "numbers.txt").string();
  std::vector<float> expected;
  {
    std::ofstream file(path);
    file << "0 0\n";  // the first line is read apart, for column names
    expected.push_back(0);
    for (const std::string& number : numbers) {
      float value = 0;
      const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
      if (result.ec != std::errc() || result.ptr != number.data() + number.size()) continue;  // out of range
      if (!std::isfinite(value)) continue;
      file << number << " " << number << "\n";
      expected.push_back(value);
    }
  }
  const PointReading reading = ReadPoints(path, PointColumns{});
  ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << reading.line << ": " << reading.error;
  ASSERT_EQ(reading.points.size(), expected.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::memcmp(&reading.points[i].x, &expected[i], sizeof(float)) != 0) {
      if (++differing < 5) ADD_FAILURE() << "line " << i + 1 << ": " << reading.points[i].x << " for " << expected[i];
    }
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
