// ReadPoints reads every number as std::from_chars<double> does, bit for bit,
// through its quick path for plain decimals (lines separated by blanks) and its
// general one (commas): on random decimals of every length and exponent, on
// decimals at the quick path's bounds (2^53, 10^±22, 19 digits), and on those
// that are hard to round. It refuses every field that is not a number by its
// grammar, and fills the slots and weights as the columns ask, alike on both
// paths. It refuses a line too long or holding a NUL, in any piece and from a
// pipe; a file that changes while it is read; compressed input it does not
// read; and reads gzip as the bytes it holds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gzip_text.h"
#include "point_reader.h"
#include "run_process.h"

namespace {

std::string Digits(std::mt19937_64& random, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
  return text;
}

// Any length, point and exponent.
std::string RandomDecimal(std::mt19937_64& random) {
  std::uniform_int_distribution<int> digits(1, 24), point(0, 25), power(-50, 50), coin(0, 3);
  std::string text = coin(random) == 0 ? "-" : "";
  std::string significand = Digits(random, digits(random));
  const auto dot = static_cast<std::size_t>(point(random));
  if (dot < significand.size()) significand.insert(dot, ".");
  text += significand;
  if (coin(random) == 0) text += "e" + std::to_string(power(random));
  return text;
}

// Where the quick path decides: 15 to 20 significant digits or a significand
// a few units from 2^53, with powers of ten around 10^±22.
std::string BoundaryDecimal(std::mt19937_64& random) {
  std::uniform_int_distribution<int> digits(15, 20), offset(-4, 4), power(-26, 26), coin(0, 3);
  std::string significand = coin(random) == 0
                                ? std::to_string((std::int64_t{1} << 53) + offset(random))
                                : std::to_string(1 + random() % 9) + Digits(random, digits(random) - 1);
  int exponent = power(random);
  // A point inside the digits moves the power by as many places.
  if (coin(random) == 0) {
    const std::size_t dot = 1 + random() % significand.size();
    if (dot < significand.size()) {
      significand.insert(dot, ".");
      exponent += static_cast<int>(significand.size() - dot - 1);
    }
  }
  return (coin(random) == 0 ? "-" : "") + significand + "e" + std::to_string(exponent);
}

const char* const kTricky[] = {
    "9007199254740992", "9007199254740993", "9007199254740991", "-9007199254740993", "9007199254740992e22",
    "9007199254740992e-22", "9007199254740993e-22", "9007199254740992e23", "9007199254740993.0",
    "900719925474099.3e1", "1e22", "1e23", "1e-22", "1e-23", "4.5e22", "4.5e-22", "123456789e-30",
    "1234567890123456789", "12345678901234567890", "0.1", "0.3", "-0", "-0.0", "-0e-5", "0.000", "0e400",
    "+2.5", "+0", "3.", ".5", "-.5e1",
    // Halfway between 1 and the next double, and a hair either side of it.
    "1.00000000000000011102230246251565404236316680908203125",
    "1.00000000000000011102230246251565404236316680908203124",
    "1.00000000000000011102230246251565404236316680908203126",
    // The extremes of the range, subnormals included.
    "1.7976931348623157e308", "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9e-324", "5e-324",
    // Decimals the classic fast paths and strtod have got wrong.
    "2.2250738585072012e-308", "9214843084008499", "30078505129381147446200", "1777820000000000000001",
    "0.500000000000000166533453693773481063544750213623046875", "3.518437208883201171875e13",
    "62.5364939768271845828", "8.10109172351e-10", "1.50000000000000011102230246251565404236316680908203125",
    "9007199254740991.4999999999999999999999999999999995",
};

struct Layout {
  const char* name;
  const char* separator;  // blanks take the quick path, commas the general one
};

class ReadsAsFromChars : public testing::TestWithParam<Layout> {};

TEST_P(ReadsAsFromChars, BitForBit) {
  std::mt19937_64 random(42);
  std::vector<std::string> numbers(std::begin(kTricky), std::end(kTricky));
  for (int i = 0; i < 100000; ++i) {
    numbers.push_back(RandomDecimal(random));
    numbers.push_back(BoundaryDecimal(random));
  }

  TemporaryFolder folder;
  const std::string path = (folder.path() / "numbers.txt").string();
  std::vector<double> expected;
  {
    std::ofstream file(path);
    file << "0" << GetParam().separator << "0\n";  // the first line is read apart, for column names
    expected.push_back(0);
    for (const std::string& number : numbers) {
      // std::from_chars takes no '+'.
      const char* const first = number.data() + (number[0] == '+');
      const char* const last = number.data() + number.size();
      double value = 0;
      const auto result = std::from_chars(first, last, value);
      if (result.ec != std::errc() || result.ptr != last) continue;  // out of range
      file << number << GetParam().separator << number << "\n";
      expected.push_back(value);
    }
  }
  // Nearly all are in range; the few beyond it are the general path's to refuse.
  ASSERT_GT(expected.size(), numbers.size() * 99 / 100);

  const PointReading reading = ReadPoints(path, PointColumns{});
  ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << reading.line << ": " << reading.error;
  ASSERT_EQ(reading.x.size(), expected.size());
  ASSERT_EQ(reading.y.size(), expected.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (const double read : {reading.x[i], reading.y[i]}) {
      if (std::memcmp(&read, &expected[i], sizeof(double)) == 0) continue;
      if (++differing < 5) {
        ADD_FAILURE() << "line " << i + 1 << ": " << std::hexfloat << read << " for " << expected[i];
      }
    }
  }
  EXPECT_EQ(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(PointReader, ReadsAsFromChars,
                         testing::Values(Layout{"Blanks", " "}, Layout{"Commas", ","}),
                         [](const testing::TestParamInfo<Layout>& info) { return info.param.name; });

// The weight column is always filled: 1 without one, the column's value, or
// 1 / sigma^2 in double. For sigma 0.1 that is 99.99999999999999, where the
// same rule in float would give 100.
struct WeightCase {
  const char* name;
  PointColumns columns;
  std::vector<double> weight;
};

void PrintTo(const WeightCase& c, std::ostream* out) { *out << c.name; }

class FillsWeights : public testing::TestWithParam<WeightCase> {};

TEST_P(FillsWeights, AsTheColumnsAsk) {
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt").string();
  std::ofstream(path) << "x y s\n0 1 0.5\n1 3 0.1\n2 5 2\n";
  for (const bool single_precision : {false, true}) {
    PointColumns columns = GetParam().columns;
    columns.single_precision = single_precision;
    const PointReading reading = ReadPoints(path, columns);
    ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << reading.error;
    EXPECT_EQ(reading.x, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(reading.y, (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(reading.weight, GetParam().weight);
  }
}

INSTANTIATE_TEST_SUITE_P(PointReader, FillsWeights,
                         testing::Values(WeightCase{"None", {1, 2, 0, 0, false}, {1, 1, 1}},
                                         WeightCase{"WeightColumn", {1, 2, 3, 0, false}, {0.5, 0.1, 2}},
                                         WeightCase{"SigmaColumn", {1, 2, 0, 3, false}, {4, 99.99999999999999, 0.25}}),
                         [](const testing::TestParamInfo<WeightCase>& info) { return info.param.name; });

// Every field in a file with blanks is read by the quick path (after the
// first line) and the same field with commas by the general one: both take a
// number by one grammar, and refuse anything else on its line with exit 1.
struct FieldCase {
  const char* name;
  std::string field;
  std::optional<double> value;  // none: refused
  // Zeros put where the field has '@': ten-megabyte fields are made in the
  // test that reads them, since every test process builds this table.
  std::size_t zeros = 0;
};

std::string FieldText(const FieldCase& c) {
  std::string text = c.field;
  if (const std::size_t at = text.find('@'); c.zeros > 0 && at != std::string::npos) {
    text.replace(at, 1, std::string(c.zeros, '0'));
  }
  return text;
}

void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t kTenMegabytes = 10 << 20;

const FieldCase kFieldCases[] = {
    {"PlusMinus", "+-5", {}},
    {"MinusPlus", "-+5", {}},
    {"MinusMinus", "--5", {}},
    {"ExponentWithoutDigits", "1e", {}},
    {"ExponentSignWithoutDigits", "1e+", {}},
    {"Hex", "0x10", {}},
    {"DigitSeparator", "1_000", {}},
    {"TwoPoints", "1.5.2", {}},
    {"OnlyExponent", "e5", {}},
    {"OnlyPoint", ".", {}},
    {"OnlyMinus", "-", {}},
    {"OnlyPlus", "+", {}},
    {"TrailingSign", "5-", {}},
    {"TrailingLetter", "1e5x", {}},
    {"PointPoint", "1..5", {}},
    {"SignPointExponent", "+.e3", {}},
    {"ArabicIndicDigit", "\xd9\xa5", {}},
    {"FullwidthDigit", "\xef\xbc\x95", {}},
    {"NulAfterDigit", std::string("1\0" "2", 3), {}},
    {"Nul", std::string(1, '\0'), {}},
    {"Infinity", "inf", {}},
    {"NotANumber", "nan", {}},
    {"BeyondADouble", "1e400", {}},
    {"LongAndNotANumber", "1@x", {}, kTenMegabytes},
    {"Plus", "+5", 5},
    {"Minus", "-5", -5},
    {"PointLast", "5.", 5},
    {"PointFirst", "-.5", -0.5},
    {"SignedExponent", "+.5E+1", 5},
    {"ExponentZeros", "25e-0001", 2.5},
    {"ZeroWithHugeExponent", "0e99999999999999999999", 0},
    // A line of the most bytes a line may hold ("1 1." and the zeros) is
    // read, digit by digit; a byte more and it is refused, unread.
    {"LongestLine", "1.@", 1, kMostLineBytes - 4},
    {"ByteBeyondTheLongestLine", "1.@", {}, kMostLineBytes - 3},
};

struct FieldForm {
  const char* name;
  char separator;
  bool last_line;  // the field on the last line, which has no newline
};

class ReadsAField : public testing::TestWithParam<std::tuple<FieldForm, FieldCase>> {};

TEST_P(ReadsAField, ByOneGrammar) {
  const auto& [form, field] = GetParam();
  const std::string separator(1, form.separator);
  const std::string field_line = "1" + separator + FieldText(field), other_line = "2" + separator + "4";
  const std::string text = "0" + separator + "0\n" + (form.last_line ? other_line + "\n" + field_line
                                                                      : field_line + "\n" + other_line);
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt").string();
  std::ofstream(path, std::ios::binary) << text;

  const PointReading reading = ReadPoints(path, PointColumns{});
  const std::size_t line_number = form.last_line ? 3 : 2;
  if (!field.value) {
    EXPECT_EQ(reading.outcome, PointReading::Outcome::kBadData);
    EXPECT_EQ(reading.line, line_number);
  } else {
    ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << reading.line << ": " << reading.error.substr(0, 80);
    const double y = *field.value;
    EXPECT_EQ(reading.y, form.last_line ? std::vector<double>({0, 4, y}) : std::vector<double>({0, y, 4}));
  }
  // Text in memory is read as the file of its bytes.
  const PointReading parsed = ParsePoints(text, PointColumns{});
  EXPECT_EQ(parsed.outcome, reading.outcome);
  EXPECT_EQ(parsed.line, reading.line);
  EXPECT_EQ(parsed.error, reading.error);
  EXPECT_EQ(parsed.y, reading.y);
}

INSTANTIATE_TEST_SUITE_P(PointReader, ReadsAField,
                         testing::Combine(testing::Values(FieldForm{"Blanks", ' ', false}, FieldForm{"Commas", ',', false},
                                                          FieldForm{"BlanksLastLine", ' ', true},
                                                          FieldForm{"CommasLastLine", ',', true}),
                                          testing::ValuesIn(kFieldCases)),
                         [](const testing::TestParamInfo<ReadsAField::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A column may fill several slots, on both paths alike; comments, blank
// lines and a line of names are passed over alike too.
struct SlotCase {
  const char* name;
  PointColumns columns;
  std::vector<double> x, y, weight;
};

void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }

class FillsSlots : public testing::TestWithParam<SlotCase> {};

TEST_P(FillsSlots, AlikeWithBlanksAndCommas) {
  const std::string rows[][3] = {{"x", "y", "s"}, {"1", "2", "4"}, {"3", "0.5", "8"}, {"5", "4", "2"}};
  for (const char separator : {' ', ','}) {
    std::string text;
    for (const auto& row : rows) text += "  " + row[0] + separator + row[1] + separator + row[2] + " # note\n\n";
    const PointReading reading = ParsePoints(text, GetParam().columns);
    ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << separator << " " << reading.error;
    EXPECT_EQ(reading.x, GetParam().x) << separator;
    EXPECT_EQ(reading.y, GetParam().y) << separator;
    EXPECT_EQ(reading.weight, GetParam().weight) << separator;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PointReader, FillsSlots,
    testing::Values(SlotCase{"XIsY", {1, 1, 0, 0, false}, {1, 3, 5}, {1, 3, 5}, {1, 1, 1}},
                    SlotCase{"WeightIsY", {1, 2, 2, 0, false}, {1, 3, 5}, {2, 0.5, 4}, {2, 0.5, 4}},
                    SlotCase{"SigmaIsX", {1, 3, 0, 1, false}, {1, 3, 5}, {4, 8, 2}, {1, 1.0 / 9, 1.0 / 25}},
                    SlotCase{"AllOneColumn", {2, 2, 2, 0, false}, {2, 0.5, 4}, {2, 0.5, 4}, {2, 0.5, 4}}),
    [](const testing::TestParamInfo<SlotCase>& info) { return info.param.name; });

// A line without the columns asked for is bad data when another line has
// them, wherever that line is and whichever path read it; a usage error when
// none has.
struct ShortCase {
  const char* name;
  std::vector<std::string> rows;  // fields separated by blanks
  PointReading::Outcome outcome;
  std::size_t line;
};

void PrintTo(const ShortCase& c, std::ostream* out) { *out << c.name; }

class RefusesShortLines : public testing::TestWithParam<ShortCase> {};

TEST_P(RefusesShortLines, AlikeWithBlanksAndCommas) {
  for (const char separator : {' ', ','}) {
    std::string text;
    for (std::string row : GetParam().rows) {
      std::replace(row.begin(), row.end(), ' ', separator);
      text += row + "\n";
    }
    const PointReading reading = ParsePoints(text, PointColumns{1, 2, 3, 0, false});
    EXPECT_EQ(reading.outcome, GetParam().outcome) << separator << " " << reading.error;
    EXPECT_EQ(reading.line, GetParam().line) << separator;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PointReader, RefusesShortLines,
    testing::Values(ShortCase{"AfterAWideLine", {"x y", "1 2 3", "4 5"}, PointReading::Outcome::kBadData, 3},
                    ShortCase{"BeforeAWideLine", {"1 2", "3 4 5", "6 7 8"}, PointReading::Outcome::kBadData, 1},
                    ShortCase{"NoLineWideEnough", {"x y", "1 2", "4 5"}, PointReading::Outcome::kMissingColumn, 0}),
    [](const testing::TestParamInfo<ShortCase>& info) { return info.param.name; });

// Names, comments and blank lines take line numbers too: a report names
// the point by the line a reader finds it on. Without keep_lines, nothing.
TEST(PointReader, KeepsEachPointsLineWhenAsked) {
  const std::string text = "x y\n# a comment\n1 2\n\n3 4\n5 6 # and another\n\n\n7 8";
  PointColumns columns;
  columns.keep_lines = true;
  const PointReading reading = ParsePoints(text, columns);
  ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << reading.error;
  EXPECT_EQ(reading.lines, std::vector<std::size_t>({3, 5, 6, 9}));
  EXPECT_TRUE(ParsePoints(text, PointColumns{}).lines.empty());
}

}  // namespace

namespace {

// ---- reading in pieces

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// What a reading in pieces must give as the serial one gives it: the same
// outcome, line and sentence, and the same points with the same lines.
void ExpectSameReading(const PointReading& got, const PointReading& want, const std::string& what) {
  EXPECT_EQ(got.outcome, want.outcome) << what << ": " << got.error;
  EXPECT_EQ(got.line, want.line) << what;
  EXPECT_EQ(got.error, want.error) << what;
  EXPECT_TRUE(SameBits(got.x, want.x)) << what << ": " << got.x.size() << " x for " << want.x.size();
  EXPECT_TRUE(SameBits(got.y, want.y)) << what;
  EXPECT_TRUE(SameBits(got.weight, want.weight)) << what;
  EXPECT_EQ(got.lines, want.lines) << what;
}

ReadOptions InPieces(unsigned pieces, unsigned threads = 0) {
  ReadOptions options;
  options.pieces = pieces;
  options.threads = threads;
  return options;
}

// Three thousand lines of "x y s" with bad lines of several kinds spread
// through the file: with each one, from the first on, mended in turn, every
// kind comes first once, in a different piece for each piece count.
TEST(PointReaderInPieces, FindsTheFirstBadLineOfTheSerialRead) {
  std::vector<std::string> lines = {"# a run", "x y s"};
  for (int i = 0; i < 3000; ++i) lines.push_back(std::to_string(i) + " " + std::to_string(i % 17) + ".5 0.25");
  const std::vector<std::pair<std::size_t, std::string>> bad = {
      {40, "40 12,5 0.25"},   // not a number
      {700, "700 3"},         // too few columns: bad data, since other lines have three
      {1200, "1200 3 0"},     // a standard deviation of 0
      {1800, "1800 1e400 1"}, // beyond a double
      {2500, "2500 2 -1"},    // a negative standard deviation
      {2999, "2999 2 1e-200"},  // its weight beyond a double
  };
  for (const auto& [at, line] : bad) lines[at] = line;
  PointColumns columns;
  columns.sigma = 3;
  columns.keep_lines = true;
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt").string();
  for (std::size_t mended = 0; mended <= bad.size(); ++mended) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    std::ofstream(path, std::ios::binary) << text;
    const PointReading serial = ParsePoints(text, columns);
    if (mended < bad.size()) {
      EXPECT_EQ(serial.outcome, PointReading::Outcome::kBadData);
      EXPECT_EQ(serial.line, bad[mended].first + 1);
    } else {
      EXPECT_EQ(serial.outcome, PointReading::Outcome::kRead);
    }
    for (const unsigned pieces : {1u, 2u, 3u, 8u}) {
      const std::string what = "mended " + std::to_string(mended) + ", " + std::to_string(pieces) + " pieces";
      ExpectSameReading(ReadPoints(path, columns, InPieces(pieces, pieces)), serial, what + " of the file");
      ExpectSameReading(ParsePoints(text, columns, InPieces(pieces, 2)), serial, what + " in memory");
    }
    if (mended < bad.size()) lines[bad[mended].first] = std::to_string(bad[mended].first) + " 1 1";
  }
}

// A column of sigma_x (PointColumns::x_sigma) as the one further column,
// three thousand lines with bad ones spread through them, in blanks (the
// quick path) and commas (the general one): the first bad line is the
// serial read's in any pieces, and once every line is mended each point's
// sigma_x is read beside it, a missing one leaving its line out.
TEST(PointReaderInPieces, FindsTheFirstBadSigmaOfXOfTheSerialRead) {
  const std::vector<std::pair<std::size_t, std::string>> bad = {
      {90, "90 1 x"},         // not a number
      {800, "800 1 -0.5"},    // a negative standard deviation
      {1500, "1500 x 0.5"},   // a bad y before the bad sigma_x after it
      {1501, "1501 1 -1"},
      {2200, "2200 1 1e300"}, // its weight rounds to 0
      {2999, "2999 1 1e-170"}, // its weight beyond a double
  };
  PointColumns columns;
  columns.more_y = {3};
  columns.more_y_names = {""};
  columns.x_sigma = true;
  columns.omit_missing = true;
  columns.keep_lines = true;
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt").string();
  for (const char separator : {' ', ','}) {
    std::vector<std::string> lines = {"x y sx"};
    // Every seventh sigma_x 0, an exact x; line 1001 without one.
    for (int i = 0; i < 3000; ++i) {
      lines.push_back(std::to_string(i) + " " + std::to_string(i % 17) + " " + (i % 7 ? "0.25" : "0"));
    }
    lines[1001] = "1000 3 NA";
    for (const auto& [at, line] : bad) lines[at] = line;
    for (std::size_t mended = 0; mended <= bad.size(); ++mended) {
      std::string text;
      for (const std::string& line : lines) text += line + "\n";
      if (separator == ',') std::replace(text.begin(), text.end(), ' ', ',');
      std::ofstream(path, std::ios::binary) << text;
      const PointReading serial = ParsePoints(text, columns);
      if (mended < bad.size()) {
        EXPECT_EQ(serial.outcome, PointReading::Outcome::kBadData) << bad[mended].second;
        EXPECT_EQ(serial.line, bad[mended].first + 1) << serial.error;
      } else {
        ASSERT_EQ(serial.outcome, PointReading::Outcome::kRead) << serial.error;
        EXPECT_EQ(serial.missing_omitted, 1u);
        ASSERT_EQ(serial.more_y.size(), 1u);
        ASSERT_EQ(serial.more_y[0].size(), serial.x.size());
        for (std::size_t i = 0; i < serial.x.size(); ++i) {
          const std::size_t line = serial.lines[i];
          ASSERT_NE(line, 1002u);
          EXPECT_EQ(serial.more_y[0][i], (line - 2) % 7 ? 0.25 : 0.0) << "line " << line;
        }
      }
      for (const unsigned pieces : {1u, 2u, 3u, 8u}) {
        const std::string what = std::string("separator '") + separator + "', mended " + std::to_string(mended) +
                                 ", " + std::to_string(pieces) + " pieces";
        const PointReading from_file = ReadPoints(path, columns, InPieces(pieces, pieces));
        ExpectSameReading(from_file, serial, what + " of the file");
        EXPECT_EQ(from_file.more_y, serial.more_y) << what;
        ExpectSameReading(ParsePoints(text, columns, InPieces(pieces, 2)), serial, what + " in memory");
      }
      if (mended < bad.size()) {
        const std::size_t at = bad[mended].first;
        lines[at] = std::to_string(at - 1) + " 1 " + ((at - 1) % 7 ? "0.25" : "0");
      }
    }
  }
}

// Texts whose splits fall on what a piece decides from the top of the file
// or across what a line holds.
struct SplitCase {
  const char* name;
  std::string text;
  PointColumns columns;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

std::string Repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

const std::string kLongLine = "1 " + std::string(5000, '2') + "\n";

const SplitCase kSplitCases[] = {
    {"WindowsLineEnds", "x y\r\n" + Repeated("1 2\r\n3.5 4\r\n", 40), {}},
    {"CommentsFirst", Repeated("# note\n\n", 30) + Repeated("1,2\n3,4\n", 30), {}},
    {"OnlyComments", Repeated("# note\n  \n", 30), {}},
    {"HeaderThenCommas", "time,value\n" + Repeated("1, 2\n3 ,4 # c\n", 30), {}},
    {"HeaderWiderThanAnyLine", "a b c d\n" + Repeated("1 2\n", 50), {1, 2, 3, 0, false, false}},
    {"NoLineWideEnough", "a b\n" + Repeated("1 2\n", 50), {1, 2, 3, 0, false, false}},
    {"ShortLineThenAWideOne", "1 2\n" + Repeated("1\n", 60) + "1 2\n", {}},
    {"ShortLineThenBadData", "1 2\n1\n" + Repeated("1 2\n", 60) + "1 x\n", {}},
    {"LineLongerThanAPiece", "1 2\n" + kLongLine + "3 4\n" + kLongLine, {}},
    {"NoFinalNewline", Repeated("1 2\n", 40) + "5 6", {}},
    {"FinalLineBad", Repeated("1 2\n", 40) + "5 y", {}},
    {"EmptyPieces", "1 2\n3 4", {}},
    {"OneLine", "1 2", {}},
    {"Empty", "", {}},
    {"LinesKept", "x y\n# c\n" + Repeated("1 2\n\n", 40), {1, 2, 0, 0, false, true}},
    {"NegativeZeros", Repeated("-0 -0.0 -.0e5\n", 40), {1, 2, 3, 0, false, false}},
};

class ReadsInPieces : public testing::TestWithParam<SplitCase> {};

TEST_P(ReadsInPieces, AsTheSerialRead) {
  const SplitCase& c = GetParam();
  const PointReading serial = ParsePoints(c.text, c.columns);
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt").string();
  std::ofstream(path, std::ios::binary) << c.text;
  ExpectSameReading(ReadPoints(path, c.columns), serial, "the file");
  for (const unsigned pieces : {2u, 3u, 5u, 8u, 64u}) {
    ExpectSameReading(ParsePoints(c.text, c.columns, InPieces(pieces, 3)), serial,
                      std::to_string(pieces) + " pieces in memory");
    ExpectSameReading(ReadPoints(path, c.columns, InPieces(pieces, 3)), serial,
                      std::to_string(pieces) + " pieces of the file");
  }
}

INSTANTIATE_TEST_SUITE_P(PointReader, ReadsInPieces, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// Past most_points the reading holds nothing, counts the points, and its
// stream gives each point once with its index, as the reading that holds
// them all has them, however many pieces and threads.
TEST(PointReaderInPieces, StreamsWhatItCannotHold) {
  std::string text = "# header next\nx y w\n";
  for (int i = 0; i < 50000; ++i) {
    text += std::to_string(i * 0.25) + " " + std::to_string(i % 13) + " " + std::to_string(1 + i % 3) + "\n";
  }
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt").string();
  std::ofstream(path, std::ios::binary) << text;
  const PointColumns columns{1, 2, 3, 0, false, false};
  const PointReading held = ReadPoints(path, columns);
  ASSERT_EQ(held.outcome, PointReading::Outcome::kRead) << held.error;
  ASSERT_TRUE(held.held);
  for (const unsigned pieces : {1u, 3u, 8u}) {
    ReadOptions options = InPieces(pieces, pieces);
    options.most_points = 20000;
    options.stream_beyond = true;
    const PointReading beyond = ReadPoints(path, columns, options);
    ASSERT_EQ(beyond.outcome, PointReading::Outcome::kRead) << beyond.error;
    EXPECT_FALSE(beyond.held);
    EXPECT_TRUE(beyond.x.empty());
    ASSERT_EQ(beyond.points, held.x.size());
    ASSERT_NE(beyond.stream, nullptr);
    for (const unsigned threads : {1u, 2u}) {
      std::vector<double> x(beyond.points, -1), y(beyond.points, -1), w(beyond.points, -1);
      std::vector<int> seen(beyond.points, 0);
      const std::string failure =
          ForEachBatch(*beyond.stream, threads,
                       [&](unsigned, const double* bx, const double* by, const double* bw, std::size_t n,
                           std::size_t first) {
                         for (std::size_t i = 0; i < n; ++i) {
                           x[first + i] = bx[i], y[first + i] = by[i], w[first + i] = bw[i];
                           ++seen[first + i];
                         }
                       });
      EXPECT_EQ(failure, "");
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
      EXPECT_TRUE(SameBits(x, held.x) && SameBits(y, held.y) && SameBits(w, held.weight))
          << pieces << " pieces, " << threads << " threads";
    }
    // A file that has changed between passes is refused, not read as it
    // is: lines added, or a digit changed in place.
    const auto pass = [&] {
      return ForEachBatch(*beyond.stream, 2,
                          [](unsigned, const double*, const double*, const double*, std::size_t, std::size_t) {});
    };
    std::ofstream(path, std::ios::binary | std::ios::app) << "1 2 3\n";
    EXPECT_NE(pass(), "");
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_NE(pass(), "");  // the same bytes, but written again
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).seekp(40) << "9";
    EXPECT_NE(pass(), "");
    std::ofstream(path, std::ios::binary) << text;
  }
}

// ---- lines that are not read, from a file, in pieces and from a pipe

// Reads text as standard input read from a pipe, a thread writing it.
PointReading ReadThroughPipe(const std::string& text, const PointColumns& columns, const ReadOptions& options) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  const int saved = dup(STDIN_FILENO);
  dup2(ends[0], STDIN_FILENO);
  close(ends[0]);
  std::thread writer([&] {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t wrote = write(ends[1], text.data() + done, text.size() - done);
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    close(ends[1]);
  });
  const PointReading reading = ReadPoints("-", columns, options);
  // A reading that stops early leaves the writer blocked: drain it.
  char sink[4096];
  while (read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  writer.join();
  dup2(saved, STDIN_FILENO);
  close(saved);
  return reading;
}

struct UnreadLineCase {
  const char* name;
  std::string text;
  std::size_t line;  // of the refusal; 0: read
  const char* error;
};

void PrintTo(const UnreadLineCase& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t kTestLineBytes = 16;
const char kTooLong[] = "a line longer than 16 bytes, the most a line may hold: is the input text?";
const char kNul[] = "a NUL byte, which no line of text holds.";

const std::string kSixteen = "1 2            3";  // 16 bytes
const std::string kSeventeen = kSixteen + " ";

const UnreadLineCase kUnreadLineCases[] = {
    {"LongestLineIsRead", "1 2\n" + kSixteen + "\n" + kSixteen, 0, ""},
    {"LineTooLong", "1 2\n3 4\n" + kSeventeen + "\n5 6\n", 3, kTooLong},
    {"LastLineTooLong", "1 2\n3 4\n" + kSeventeen, 3, kTooLong},
    {"NoNewlineAtAll", std::string(5000, '7'), 1, kTooLong},
    {"CommentTooLong", "1 2\n# " + std::string(20, 'c') + "\n3 4\n", 2, kTooLong},
    {"BlankLineTooLong", "1 2\n" + std::string(40, ' ') + "\n3 4\n", 2, kTooLong},
    // Past a line too short the reading looks only for one wide enough,
    // and stops at whichever of that and a line it cannot read comes first.
    {"TooLongAfterAShortLine", "1 2\n3\n\n" + kSeventeen + "\n4 5\n", 4, kTooLong},
    {"WideLineDecidesBeforeTooLong", "1 2\n3\n4 5\n" + kSeventeen + "\n", 2, "expected 2 columns, found 1."},
    {"WideLineDecidesBeforeNul", "1 2\n3\n" + Repeated("4 5\n", 200) + std::string("6 \0\n", 4), 2,
     "expected 2 columns, found 1."},
    {"ManyLinesThenTooLong", Repeated("1 2\n", 300) + std::string(3000, '9') + "\n" + Repeated("1 2\n", 300), 301,
     kTooLong},
    {"NulInTheHeader", std::string("x\0 y\n1 2\n3 4\n", 12), 1, kNul},
    {"NulAfterTheColumnsRead", std::string("1 2\n3 4 \0\n5 6\n", 15), 2, kNul},
    {"NulInAComment", std::string("1 2\n3 4 #\0\n5 6\n", 15), 2, kNul},
    {"NulAlone", std::string("1 2\n3 4\n\0", 9), 3, kNul},
    {"AllNul", std::string(4000, '\0'), 1, kTooLong},
};

class RefusesUnreadLines : public testing::TestWithParam<UnreadLineCase> {};

TEST_P(RefusesUnreadLines, AlikeFromEverySource) {
  const UnreadLineCase& c = GetParam();
  ReadOptions limited;
  limited.most_line_bytes = kTestLineBytes;
  const PointReading serial = ParsePoints(c.text, PointColumns{}, limited);
  if (c.line == 0) {
    ASSERT_EQ(serial.outcome, PointReading::Outcome::kRead) << serial.error;
    EXPECT_EQ(serial.x, std::vector<double>({1, 1, 1}));
  } else {
    EXPECT_EQ(serial.outcome, PointReading::Outcome::kBadData);
    EXPECT_EQ(serial.line, c.line);
    EXPECT_EQ(serial.error, c.error);
  }
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt").string();
  std::ofstream(path, std::ios::binary) << c.text;
  for (const unsigned pieces : {1u, 2u, 5u}) {
    ReadOptions options = InPieces(pieces, 2);
    options.most_line_bytes = kTestLineBytes;
    const std::string what = std::to_string(pieces) + " pieces";
    ExpectSameReading(ParsePoints(c.text, PointColumns{}, options), serial, what + " in memory");
    ExpectSameReading(ReadPoints(path, PointColumns{}, options), serial, what + " of the file");
  }
  ExpectSameReading(ReadThroughPipe(c.text, PointColumns{}, limited), serial, "through a pipe");
}

INSTANTIATE_TEST_SUITE_P(PointReader, RefusesUnreadLines, testing::ValuesIn(kUnreadLineCases),
                         [](const testing::TestParamInfo<UnreadLineCase>& info) { return info.param.name; });

// The most a line holds by default, through a pipe as from a file: a line
// of it read, one a byte longer refused after that many bytes, however much
// more of it follows.
TEST(PointReader, RefusesALineLongerThanTheMostByDefault) {
  const std::string longest = "1 1." + std::string(kMostLineBytes - 4, '0');
  const PointReading read = ReadThroughPipe("0 0\n" + longest + "\n", PointColumns{}, {});
  ASSERT_EQ(read.outcome, PointReading::Outcome::kRead) << read.error.substr(0, 80);
  EXPECT_EQ(read.y, std::vector<double>({0, 1}));
  const PointReading refused = ReadThroughPipe("0 0\n" + longest + std::string(3 << 20, '0'), PointColumns{}, {});
  EXPECT_EQ(refused.outcome, PointReading::Outcome::kBadData);
  EXPECT_EQ(refused.line, 2u);
  EXPECT_EQ(refused.error, "a line longer than 1 MiB, the most a line may hold: is the input text?");
}

// ---- a file that changes while it is read

std::string NumberedLines(int count) {
  std::string text = "x y\n";
  for (int i = 0; i < count; ++i) text += std::to_string(i) + " " + std::to_string(i % 7) + "\n";
  return text;
}

// Its time of change a second later than it was, whatever the clock's grain.
void MarkChanged(const std::string& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec + 1, status.st_mtim.tv_nsec}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct ChangeCase {
  const char* name;
  std::size_t after_piece;  // the change is made once this piece is read
  void (*change)(const std::string& path, const std::string& text);
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

void CutInHalf(const std::string& path, const std::string& text) {
  if (truncate(path.c_str(), static_cast<off_t>(text.size() / 2)) != 0) ADD_FAILURE() << "cannot truncate";
}
void Lengthen(const std::string& path, const std::string&) { std::ofstream(path, std::ios::app) << "7 7\n"; }
void DigitChanged(const std::string& path, const std::string&) {
  std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).seekp(10) << "9";
  MarkChanged(path);
}

const ChangeCase kChangeCases[] = {
    {"CutWhileLaterPiecesAreToBeRead", 0, CutInHalf},
    {"CutAfterTheLastPiece", 3, CutInHalf},
    {"LengthenedWhileRead", 1, Lengthen},
    {"ChangedInPlace", 2, DigitChanged},
};

class RefusesAFileChangedWhileRead : public testing::TestWithParam<ChangeCase> {};

TEST_P(RefusesAFileChangedWhileRead, WhateverPieceItIsFoundIn) {
  const ChangeCase& c = GetParam();
  const std::string text = NumberedLines(3000);
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt").string();
  for (const bool streamed : {false, true}) {
    std::ofstream(path, std::ios::binary) << text;
    ReadOptions options = InPieces(4, 1);
    if (streamed) {
      options.most_points = 100;
      options.stream_beyond = true;
    }
    bool changed = false;
    options.after_piece = [&](std::size_t piece) {
      if (piece != c.after_piece) return;
      c.change(path, text);
      changed = true;
    };
    const PointReading reading = ReadPoints(path, PointColumns{}, options);
    ASSERT_TRUE(changed);
    EXPECT_EQ(reading.outcome, PointReading::Outcome::kReadError) << reading.points << " points";
    EXPECT_EQ(reading.error, "the file changed while it was read: read it again once it is written.");
    EXPECT_TRUE(reading.x.empty());
    EXPECT_EQ(reading.stream, nullptr);
  }
  // Unchanged, it reads whole.
  std::ofstream(path, std::ios::binary) << text;
  const PointReading whole = ReadPoints(path, PointColumns{}, InPieces(4, 1));
  ASSERT_EQ(whole.outcome, PointReading::Outcome::kRead) << whole.error;
  EXPECT_EQ(whole.x.size(), 3000u);
}

INSTANTIATE_TEST_SUITE_P(PointReader, RefusesAFileChangedWhileRead, testing::ValuesIn(kChangeCases),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// ---- compressed input

struct CompressedCase {
  const char* name;
  std::string start;
  const char* error;  // "": not taken for compressed
};

void PrintTo(const CompressedCase& c, std::ostream* out) { *out << c.name; }

const CompressedCase kCompressedCases[] = {
    {"Xz", std::string("\xfd" "7zXZ\0\0\x04", 8),
     "the input is compressed by xz, which polyfit does not read: decompress it first (xz -d)."},
    {"Bzip2", "BZh91AY&SY\x01\x02",
     "the input is compressed by bzip2, which polyfit does not read: decompress it first (bzip2 -d)."},
    {"Bzip2Empty", "BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0",
     "the input is compressed by bzip2, which polyfit does not read: decompress it first (bzip2 -d)."},
    {"Zstd", "\x28\xb5\x2f\xfd\x04\x00",
     "the input is compressed by zstd, which polyfit does not read: decompress it first (zstd -d)."},
#ifndef POLYFIT_HAVE_ZLIB
    {"GzipWithoutZlib", "\x1f\x8b\x08\x00\x00\x00",
     "the input is compressed by gzip, and this build of polyfit has no zlib to read it: decompress it first "
     "(gzip -d)."},
#endif
    {"TextStartingAsBzip2", "BZh9 y\n1 2\n3 4\n", ""},
};

class KnowsCompressedInput : public testing::TestWithParam<CompressedCase> {};

TEST_P(KnowsCompressedInput, ByItsFirstBytes) {
  const CompressedCase& c = GetParam();
  TemporaryFolder folder;
  // The name says nothing: a ".txt" is looked into as any other.
  const std::string path = (folder.path() / "points.txt").string();
  std::ofstream(path, std::ios::binary) << c.start;
  for (const bool piped : {false, true}) {
    const PointReading reading =
        piped ? ReadThroughPipe(c.start, PointColumns{}, {}) : ReadPoints(path, PointColumns{});
    if (*c.error == '\0') {
      EXPECT_EQ(reading.outcome, PointReading::Outcome::kRead) << reading.error;
      EXPECT_EQ(reading.x, std::vector<double>({1, 3}));
    } else {
      EXPECT_EQ(reading.outcome, PointReading::Outcome::kReadError) << piped;
      EXPECT_EQ(reading.error, c.error) << piped;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PointReader, KnowsCompressedInput, testing::ValuesIn(kCompressedCases),
                         [](const testing::TestParamInfo<CompressedCase>& info) { return info.param.name; });

#ifdef POLYFIT_HAVE_ZLIB
// Reads gzip from a file and from a pipe, held or streamed, as the
// decompressed file reads: the same points to the bit, the same lines.
TEST(PointReader, ReadsGzipAsTheBytesItHolds) {
  const std::string first = "# two members\nx y w\n" + NumberedLines(20000).substr(4);
  const std::string second = "0.5 1e-3\n2 3\n";
  struct {
    const char* name;
    std::string compressed, text;
  } cases[] = {
      {"one member", Gzip(first), first},
      {"members one after another", Gzip(first) + Gzip("") + Gzip(second), first + second},
  };
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.txt.gz").string();
  PointColumns columns;
  columns.keep_lines = true;
  for (const auto& c : cases) {
    const PointReading want = ParsePoints(c.text, columns);
    ASSERT_EQ(want.outcome, PointReading::Outcome::kRead);
    std::ofstream(path, std::ios::binary) << c.compressed;
    ExpectSameReading(ReadPoints(path, columns, InPieces(3, 2)), want, std::string(c.name) + " from a file");
    ExpectSameReading(ReadThroughPipe(c.compressed, columns, {}), want, std::string(c.name) + " through a pipe");
    ReadOptions beyond;
    beyond.most_points = 1000;
    beyond.stream_beyond = true;
    beyond.temporary_folder = folder.path().string();
    const PointReading streamed = ReadPoints(path, PointColumns{}, beyond);
    ASSERT_EQ(streamed.outcome, PointReading::Outcome::kRead) << streamed.error;
    EXPECT_FALSE(streamed.held);
    ASSERT_NE(streamed.stream, nullptr);
    std::vector<double> x(streamed.points), y(streamed.points);
    EXPECT_EQ(ForEachBatch(*streamed.stream, 2,
                           [&](unsigned, const double* bx, const double* by, const double*, std::size_t n,
                               std::size_t at) {
                             std::copy(bx, bx + n, x.begin() + static_cast<std::ptrdiff_t>(at));
                             std::copy(by, by + n, y.begin() + static_cast<std::ptrdiff_t>(at));
                           }),
              "");
    EXPECT_TRUE(SameBits(x, want.x) && SameBits(y, want.y)) << c.name << " streamed";
  }
}

// Bad gzip is a read error with zlib's reason; bad text inside it is bad data
// on its line, as in the decompressed file.
TEST(PointReader, RefusesBadGzipWithItsReason) {
  const std::string text = NumberedLines(500);
  const std::string good = Gzip(text);
  std::string wrong_check = good;
  wrong_check[wrong_check.size() - 6] ^= 0x55;  // in the CRC-32 of the trailer
  const struct {
    const char* name;
    std::string bytes;
    PointReading::Outcome outcome;
    std::size_t line;
    std::string error;
  } cases[] = {
      {"cut short", good.substr(0, good.size() / 2), PointReading::Outcome::kReadError, 0,
       "the gzip data ends early: the file is cut short."},
      {"trailer cut", good.substr(0, good.size() - 3), PointReading::Outcome::kReadError, 0,
       "the gzip data ends early: the file is cut short."},
      {"wrong check", wrong_check, PointReading::Outcome::kReadError, 0,
       "the gzip data is corrupt: incorrect data check."},
      {"text after the member", good + "1 2\n", PointReading::Outcome::kReadError, 0,
       "the gzip data is corrupt: incorrect header check."},
      {"bad data inside", Gzip("1 2\n3 x\n"), PointReading::Outcome::kBadData, 2,
       "expected a number in column 2, found \"x\"."},
      {"too long a line inside", Gzip("1 2\n" + std::string(2 << 20, '3')), PointReading::Outcome::kBadData, 2,
       "a line longer than 1 MiB, the most a line may hold: is the input text?"},
  };
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.gz").string();
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary) << c.bytes;
    for (const bool piped : {false, true}) {
      const PointReading reading =
          piped ? ReadThroughPipe(c.bytes, PointColumns{}, {}) : ReadPoints(path, PointColumns{});
      EXPECT_EQ(reading.outcome, c.outcome) << c.name << (piped ? " piped" : "");
      EXPECT_EQ(reading.line, c.line) << c.name;
      EXPECT_EQ(reading.error, c.error) << c.name;
      EXPECT_TRUE(reading.x.empty()) << c.name;
    }
  }
}
#endif

}  // namespace

namespace {

// ---- x read as times

// Lines of "time y" with the times in no order, written in every form the
// grammar has; the first point's time (not the earliest) is the origin.
std::vector<std::string> TimeLines(int count) {
  const char* const forms[] = {"2024-01-15T08:30:00Z", "2023-12-31", "2024-02-29T23:59:59.999999999+01:00",
                               "1969-07-20T20:17:40Z", "2040-06-01T00:00-05:00", "2024-01-15T08:30:00.5",
                               "2024-03-01T12:00:00+05"};
  std::vector<std::string> times;
  for (int i = 0; i < count; ++i) {
    std::string time = forms[i % 7];
    // A different year for each pass over the forms, so that no two are alike.
    const int year = std::stoi(time.substr(0, 4)) + (i / 7) % 50 * (i % 2 ? 1 : -1);
    time.replace(0, 4, std::to_string(year));
    if (time.substr(5, 5) == "02-29" && !(year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) time[9] = '8';
    times.push_back(time);
  }
  return times;
}

IsoTime TimeOf(const std::string& text) {
  IsoTime time;
  EXPECT_EQ(ParseIsoTime(text, time), "") << text;
  return time;
}

// Every piece count, either separator, the file, memory and the stream of
// what is not held: the same x, the days from the first point's time.
TEST(PointReaderTimes, CountDaysFromTheFirstPointInAnyPieces) {
  const std::vector<std::string> times = TimeLines(3000);
  std::vector<double> want;
  for (const std::string& time : times) want.push_back(DaysBetween(TimeOf(times[0]), TimeOf(time)));
  PointColumns columns;
  columns.x_time = true;
  TemporaryFolder folder;
  const std::string path = (folder.path() / "times.txt").string();
  for (const bool commas : {false, true}) {
    std::string text = commas ? "# readings\ntime, level\n" : "# readings\ntime level\n";
    for (std::size_t i = 0; i < times.size(); ++i) {
      std::string time = times[i];
      if (commas && i % 3 == 0) time[10] = ' ';  // a space for the T, where a comma separates the fields
      text += time + (commas ? ", " : " ") + std::to_string(i % 10) + "\n";
    }
    std::ofstream(path, std::ios::binary) << text;
    const std::string what = commas ? "commas" : "blanks";
    for (const unsigned pieces : {1u, 2u, 3u, 8u, 64u}) {
      for (const PointReading& reading :
           {ParsePoints(text, columns, InPieces(pieces, 3)), ReadPoints(path, columns, InPieces(pieces, 3))}) {
        ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << what << ": " << reading.error;
        EXPECT_TRUE(SameBits(reading.x, want)) << what << ", " << pieces << " pieces";
        ASSERT_TRUE(reading.x_origin.has_value());
        EXPECT_EQ(*reading.x_origin, TimeOf(times[0]));
      }
      ReadOptions options = InPieces(pieces, 3);
      options.most_points = 1000;
      options.stream_beyond = true;
      const PointReading beyond = ReadPoints(path, columns, options);
      ASSERT_NE(beyond.stream, nullptr) << beyond.error;
      ASSERT_TRUE(beyond.x_origin.has_value());
      EXPECT_EQ(*beyond.x_origin, TimeOf(times[0]));
      std::vector<double> x(beyond.points, -1);
      EXPECT_EQ(ForEachBatch(*beyond.stream, 2,
                             [&](unsigned, const double* bx, const double*, const double*, std::size_t n,
                                 std::size_t first) { std::copy(bx, bx + n, x.begin() + first); }),
                "");
      EXPECT_TRUE(SameBits(x, want)) << what << ", " << pieces << " pieces streamed";
    }
  }
  // An origin given is kept, whatever the first point.
  columns.time_origin = TimeOf("2000-01-01");
  const PointReading given = ParsePoints("2000-01-02T06:00 1\n1999-12-31 2\n", columns, InPieces(2));
  EXPECT_EQ(given.x, (std::vector<double>{1.25, -1}));
  EXPECT_EQ(*given.x_origin, TimeOf("2000-01-01"));
}

struct TimeRefusal {
  const char* name;
  std::string text;
  std::size_t y_column;
  std::size_t line;
  std::string error;
};

void PrintTo(const TimeRefusal& c, std::ostream* out) { *out << c.name; }

class RefusesTimes : public testing::TestWithParam<TimeRefusal> {};

TEST_P(RefusesTimes, NamingTheLineAndColumn) {
  const TimeRefusal& c = GetParam();
  PointColumns columns;
  columns.x_time = true;
  columns.y = c.y_column;
  std::string commas = c.text;
  std::replace(commas.begin(), commas.end(), ' ', ',');
  for (const std::string& text : {c.text, commas}) {
    for (const unsigned pieces : {1u, 3u}) {
      const PointReading reading = ParsePoints(text, columns, InPieces(pieces));
      EXPECT_EQ(reading.outcome, PointReading::Outcome::kBadData) << text;
      EXPECT_EQ(reading.line, c.line) << text;
      EXPECT_EQ(reading.error, c.error) << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    PointReader, RefusesTimes,
    testing::Values(
        TimeRefusal{"NoSuchDay", "2024-01-15 1\n2023-02-29 2\n", 2, 2,
                    "expected an ISO 8601 date or time in column 1, found \"2023-02-29\": 2023-02 has 28 days."},
        TimeRefusal{"NoSuchMonth", "date value\n2024-13-01 1\n", 2, 2,
                    "expected an ISO 8601 date or time in column 1, found \"2024-13-01\": there is no month 13."},
        TimeRefusal{"ANumber", "2024-01-15 1\n45.5 2\n", 2, 2,
                    "expected an ISO 8601 date or time in column 1, found \"45.5\": not of the form YYYY-MM-DD, "
                    "YYYY-MM-DDThh:mm or YYYY-MM-DDThh:mm:ss, each optionally followed by Z or an offset such as "
                    "+01:00."},
        // A time is x alone: as y it is no number.
        TimeRefusal{"TimeAsY", "2024-01-15T08:30Z 1\n", 1, 1,
                    "expected a number in column 1, found \"2024-01-15T08:30Z\"."}),
    [](const testing::TestParamInfo<TimeRefusal>& info) { return info.param.name; });

// ---- files as spreadsheets and R write them

// Reads text every way there is (serially, in pieces in memory and from a
// file, and again in passes from the file's stream) and expects each to give
// what the serial reading gives; returns that.
PointReading ReadEveryWay(const std::string& text, const PointColumns& columns) {
  const PointReading serial = ParsePoints(text, columns);
  TemporaryFolder folder;
  const std::string path = (folder.path() / "points.csv").string();
  std::ofstream(path, std::ios::binary) << text;
  for (const unsigned pieces : {1u, 2u, 3u, 8u}) {
    const std::string what = std::to_string(pieces) + " pieces";
    ExpectSameReading(ParsePoints(text, columns, InPieces(pieces, 2)), serial, what + " in memory");
    const PointReading file = ReadPoints(path, columns, InPieces(pieces, 2));
    ExpectSameReading(file, serial, what + " of the file");
    EXPECT_EQ(file.missing_omitted, serial.missing_omitted) << what;
    EXPECT_EQ(file.column_names, serial.column_names) << what;
    if (serial.outcome != PointReading::Outcome::kRead || serial.x.empty()) continue;
    ReadOptions passes = InPieces(pieces, 2);
    passes.most_points = 0;
    passes.stream_beyond = true;
    const PointReading beyond = ReadPoints(path, columns, passes);
    EXPECT_EQ(beyond.missing_omitted, serial.missing_omitted) << what;
    if (beyond.stream == nullptr) {
      ADD_FAILURE() << what << ": no stream: " << beyond.error;
      continue;
    }
    std::vector<double> x(beyond.points), y(beyond.points), w(beyond.points);
    EXPECT_EQ(ForEachBatch(*beyond.stream, 2,
                           [&](unsigned, const double* bx, const double* by, const double* bw, std::size_t n,
                               std::size_t first) {
                             std::copy(bx, bx + n, x.begin() + static_cast<std::ptrdiff_t>(first));
                             std::copy(by, by + n, y.begin() + static_cast<std::ptrdiff_t>(first));
                             std::copy(bw, bw + n, w.begin() + static_cast<std::ptrdiff_t>(first));
                           }),
              "");
    EXPECT_TRUE(SameBits(x, serial.x) && SameBits(y, serial.y) && SameBits(w, serial.weight)) << what << " streamed";
  }
  return serial;
}

PointColumns Columns(std::size_t x, std::size_t y, std::size_t weight = 0) {
  PointColumns columns;
  columns.x = x;
  columns.y = y;
  columns.weight = weight;
  return columns;
}

PointColumns Omitting(PointColumns columns) {
  columns.omit_missing = true;
  return columns;
}

PointColumns Delimited(char delimiter, PointColumns columns = {}) {
  columns.delimiter = delimiter;
  return columns;
}

PointColumns Timed(PointColumns columns) {
  columns.x_time = true;
  return columns;
}

PointColumns Named(const char* x, const char* y, const char* weight = "") {
  PointColumns columns;
  columns.x_name = x;
  columns.y_name = y;
  columns.weight_name = weight;
  if (*weight != '\0') columns.weight = 1;
  return columns;
}

struct ReadCase {
  const char* name;
  std::string head;  // the lines before the points: a header row, comments
  std::string body;  // the points
  PointColumns columns;
  std::vector<double> x, y, weight;
  std::size_t missing;              // lines left out
  std::vector<std::string> names;  // of the header row
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

const ReadCase kReadCases[] = {
    {"QuotedNumbers", "\"x\",\"y\"\n", "\"1\",\"2\"\n\"3\",4\n", {}, {1, 3}, {2, 4}, {1, 1}, 0, {"x", "y"}},
    {"QuotedDelimiterAndQuote", "name,x,y\n", "\"Smith, J\",1,2\n\"O\"\"Neil; \"\"#2\"\"\" , 3,4\n", Columns(2, 3),
     {1, 3}, {2, 4}, {1, 1}, 0, {"name", "x", "y"}},
    {"QuotedBlanks", "", "\"a b\" 1 2\n  \"c # d\"   3 4 # a comment\n", Columns(2, 3), {1, 3}, {2, 4}, {1, 1}, 0, {}},
    {"QuotedNames", "\"the \"\"x\"\"\",\"y, in m\"\n", "1,2\n", {}, {1}, {2}, {1}, 0, {"the \"x\"", "y, in m"}},
    {"Semicolons", "x;y\n", "1.5;2\n\"3\";4\n", Delimited(';'), {1.5, 3}, {2, 4}, {1, 1}, 0, {"x", "y"}},
    {"SingleTabsLeaveEmptyFields", "", "1\t2\n3\t\t4\n\t7\n5\t6\t\n", Delimited('\t', Omitting({})), {1, 5},
     {2, 6}, {1, 1}, 2, {}},
    {"MissingOnlyInColumnsRead", "x,y,z\n", "1,2,NA\n3,NA,4\nNaN,5,6\n7,8,\n\"\",9,9\n", Omitting(Columns(1, 2)),
     {1, 7}, {2, 8}, {1, 1}, 3, {"x", "y", "z"}},
    {"EveryMissingText", "", "0 1\nNA 1\nnan 1\nNAN 1\n1 nAn\n\"NA\" 1\n\"\" 1\n2 3\n", Omitting({}), {0, 2}, {1, 3},
     {1, 1}, 6, {}},
    {"MissingWeight", "", "1 2 NA\n3 4 0.5\n", Omitting(Columns(1, 2, 3)), {3}, {4}, {0.5}, 1, {}},
    // A line with a missing value goes without its weight being judged.
    {"MissingBesideANegativeWeight", "", "1 NA -1\n2 3 1\n", Omitting(Columns(1, 2, 3)), {2}, {3}, {1}, 1, {}},
    {"ByteOrderMark", "\xEF\xBB\xBFx,y\n", "1,2\n", {}, {1}, {2}, {1}, 0, {"x", "y"}},
    {"ByteOrderMarkThenAComment", "\xEF\xBB\xBF# made today\nx y\n", "1 2\n", {}, {1}, {2}, {1}, 0, {"x", "y"}},
    {"ByName", "speed dist\n", "4 2\n7 4\n", Named("dist", "speed"), {2, 4}, {4, 7}, {1, 1}, 0, {"speed", "dist"}},
    {"ByQuotedNameWithWeights", "\"\",\"Ozone\",\"Temp\",\"w\"\n", "\"1\",41,67,2\n\"2\",NA,72,1\n",
     Omitting(Named("Temp", "Ozone", "w")), {67}, {41}, {2}, 1, {"", "Ozone", "Temp", "w"}},
    // Times quoted as spreadsheets write them, and a missing time left out.
    {"QuotedAndMissingTimes", "date,v\n", "\"2024-01-01\",1\nNA,2\n\"2024-01-03T12:00Z\",3\n",
     Timed(Omitting({})), {0, 2.5}, {1, 3}, {1, 1}, 1, {"date", "v"}},
};

class ReadsSpreadsheetFiles : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadsSpreadsheetFiles, AlikeEveryWay) {
  const ReadCase& c = GetParam();
  const PointReading reading = ReadEveryWay(c.head + c.body, c.columns);
  ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << reading.error;
  EXPECT_EQ(reading.x, c.x);
  EXPECT_EQ(reading.y, c.y);
  EXPECT_EQ(reading.weight, c.weight);
  EXPECT_EQ(reading.missing_omitted, c.missing);
  EXPECT_EQ(reading.column_names, c.names);
  // Many times over, so that pieces start inside the lines that matter.
  constexpr int kTimes = 300;
  const PointReading many = ReadEveryWay(c.head + Repeated(c.body, kTimes), c.columns);
  ASSERT_EQ(many.outcome, PointReading::Outcome::kRead) << many.error;
  ASSERT_EQ(many.x.size(), kTimes * c.x.size());
  for (std::size_t i = 0; i < many.x.size(); ++i) {
    ASSERT_EQ(many.x[i], c.x[i % c.x.size()]) << i;
    ASSERT_EQ(many.y[i], c.y[i % c.y.size()]) << i;
  }
  EXPECT_EQ(many.missing_omitted, kTimes * c.missing);
}

INSTANTIATE_TEST_SUITE_P(PointReader, ReadsSpreadsheetFiles, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// What is refused, with its line and sentence, alike every way.
struct RefusalCase {
  const char* name;
  std::string text;
  PointColumns columns;
  PointReading::Outcome outcome;
  std::size_t line;
  std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const RefusalCase kRefusalCases[] = {
    {"QuoteOpenAtTheLineEnd", "1,2\n\"3,4\n5,6\n", {}, PointReading::Outcome::kBadData, 2,
     "a quoted field is still open at the end of the line (a field cannot hold a newline)."},
    {"QuoteOpenInAColumnNotRead", "1,2\n3,4,\"a\n5,6\n", {}, PointReading::Outcome::kBadData, 2,
     "a quoted field is still open at the end of the line (a field cannot hold a newline)."},
    {"QuoteOpenAfterTheColumnsRead", "1 2\n3 4 \"a b\n5 6\n", {}, PointReading::Outcome::kBadData, 2,
     "a quoted field is still open at the end of the line (a field cannot hold a newline)."},
    // After a line too short only the widths count: an open quote in a piece
    // of its own is no first bad line.
    {"ShortLineThenOpenQuotes", "1\n" + Repeated("\"a b\n", 60) + "1 2\n", {}, PointReading::Outcome::kBadData, 1,
     "expected 2 columns, found 1."},
    {"TextAfterTheClosingQuote", "1,2\n\"3\"4,5\n", {}, PointReading::Outcome::kBadData, 2,
     "expected a number in column 1, found \"\\\"3\\\"4\"."},
    // Without --missing omit a missing value is bad data, as it always was.
    {"MissingIsBadDataByDefault", "1,2\n3,NA\n", {}, PointReading::Outcome::kBadData, 2,
     "expected a number in column 2, found \"NA\"."},
    {"EmptyIsBadDataByDefault", "1,2\n3,\n", {}, PointReading::Outcome::kBadData, 2,
     "expected a number in column 2, found \"\"."},
    // A missing value excuses a line only when the rest of it can be read.
    {"MissingBesideABadField", "1 2 1\nNA 2 x\n", Omitting(Columns(1, 2, 3)), PointReading::Outcome::kBadData, 2,
     "expected a number in column 3, found \"x\"."},
    {"DecimalCommaWithSemicolons", "1,5;2\n", Delimited(';'), PointReading::Outcome::kBadData, 1,
     "expected a number in column 1, found \"1,5\"."},
    {"ABlankIsNoSeparatorForCommas", "1, 2\n3 4\n", Delimited(',', {}), PointReading::Outcome::kBadData, 2,
     "expected 2 columns, found 1."},
    {"SemicolonsGuessedAsOneColumn", "x;y\n1;2\n3;4\n", {}, PointReading::Outcome::kMissingColumn, 0,
     "no line has a column 2 (the widest has 1): for columns separated by ';', give --delimiter semicolon."},
    {"NoSuchName", "speed dist\n4 2\n", Named("speed", "time"), PointReading::Outcome::kMissingColumn, 0,
     "no column of the header row is named \"time\" (its names: \"speed\", \"dist\")."},
    {"NameTwice", "a,b,a\n1,2,3\n", Named("a", "b"), PointReading::Outcome::kMissingColumn, 0,
     "columns 1 and 3 of the header row are both named \"a\": give the column's number instead."},
    {"NameWithoutAHeader", "# no names\n1 2\n3 4\n", Named("x", "y"), PointReading::Outcome::kMissingColumn, 0,
     "a column is asked for by its name, \"x\", but the first line holds numbers, not a header row of names."},
};

class RefusesSpreadsheetFiles : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusesSpreadsheetFiles, AlikeEveryWay) {
  const RefusalCase& c = GetParam();
  const PointReading reading = ReadEveryWay(c.text, c.columns);
  EXPECT_EQ(reading.outcome, c.outcome) << reading.error;
  EXPECT_EQ(reading.line, c.line);
  EXPECT_EQ(reading.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(PointReader, RefusesSpreadsheetFiles, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---- several y columns, each a series with its own gaps

// Columns x a b w c, with a missing value now in one column, now in
// another, in x too; blank-separated lines take the quick path, commas
// the general one.
std::string SeriesText(char separator) {
  std::string text = "x a b w c\n";
  for (int i = 0; i < 300; ++i) {
    const auto field = [&](int column, const std::string& value) {
      return (i * 7 + column * 3) % 23 == 0 ? std::string(i % 2 ? "NA" : "nan") : value;
    };
    const std::string fields[] = {i % 41 == 5 ? "" : std::to_string(i) + "e-2", field(2, std::to_string(i % 13)),
                                  field(3, std::to_string(i * i % 17) + ".5"), std::to_string(1 + i % 3),
                                  field(5, "-" + std::to_string(i % 5) + "e1")};
    for (int k = 0; k < 5; ++k) {
      text += (k ? std::string(1, separator) : "") + (fields[k].empty() && separator == ' ' ? "NA" : fields[k]);
    }
    text += "\n";
  }
  if (separator == ',') {
    for (char& c : text) c = c == ' ' ? ',' : c;
  }
  return text;
}

struct SeriesColumnsCase {
  const char* name;
  std::size_t y;
  std::vector<std::size_t> more;
  std::vector<std::string> names;  // beside y and more: "" where by number
  std::size_t y_from;
  std::size_t weight;
  std::vector<std::size_t> read;  // the columns each series is, in order
};

void PrintTo(const SeriesColumnsCase& c, std::ostream* out) { *out << c.name; }

const SeriesColumnsCase kSeriesColumnsCases[] = {
    {"ByNumber", 2, {3, 5}, {}, 0, 0, {2, 3, 5}},
    {"ByName", 1, {1}, {"c", "a"}, 0, 0, {5, 2}},
    {"ToTheLast", 3, {}, {}, 4, 0, {3, 4, 5}},
    {"WeightedOneAlsoASeries", 2, {4, 5}, {}, 0, 4, {2, 4, 5}},
};

class ReadsSeries : public testing::TestWithParam<SeriesColumnsCase> {};

// Each series holds, where it is not NaN, the points a reading of its
// column alone holds, in any number of pieces; its NaN are the lines that
// reading leaves out beyond those every series leaves out.
TEST_P(ReadsSeries, AsEachColumnAlone) {
  const SeriesColumnsCase& c = GetParam();
  for (const char separator : {' ', ','}) {
    const std::string text = SeriesText(separator);
    PointColumns columns;
    columns.omit_missing = true;
    columns.series = true;
    columns.weight = c.weight;
    columns.y = c.y;
    columns.more_y = c.more;
    columns.y_from = c.y_from;
    columns.more_y_names.assign(c.more.size(), "");
    if (!c.names.empty()) {
      columns.y_name = c.names[0];
      for (std::size_t s = 1; s < c.names.size(); ++s) columns.more_y_names[s - 1] = c.names[s];
    }
    for (const unsigned pieces : {1u, 3u, 7u}) {
      SCOPED_TRACE(std::string("separator '") + separator + "', pieces " + std::to_string(pieces));
      ReadOptions options;
      options.pieces = pieces;
      const PointReading reading = ParsePoints(text, columns, options);
      ASSERT_EQ(reading.outcome, PointReading::Outcome::kRead) << reading.error;
      ASSERT_EQ(reading.more_y.size(), c.read.size() - 1);
      ASSERT_EQ(reading.columns.y, c.read[0]);
      EXPECT_EQ(reading.columns.more_y, std::vector<std::size_t>(c.read.begin() + 1, c.read.end()));
      for (std::size_t s = 0; s < c.read.size(); ++s) {
        PointColumns alone;
        alone.omit_missing = true;
        alone.weight = c.weight;
        alone.y = c.read[s];
        const PointReading single = ParsePoints(text, alone, options);
        ASSERT_EQ(single.outcome, PointReading::Outcome::kRead) << single.error;
        const std::vector<double>& y = s == 0 ? reading.y : reading.more_y[s - 1];
        ASSERT_EQ(y.size(), reading.x.size());
        std::vector<double> x, kept, weight;
        for (std::size_t i = 0; i < y.size(); ++i) {
          if (std::isnan(y[i])) continue;
          x.push_back(reading.x[i]);
          kept.push_back(y[i]);
          weight.push_back(reading.weight[i]);
        }
        EXPECT_EQ(x, single.x) << "column " << c.read[s];
        EXPECT_EQ(kept, single.y) << "column " << c.read[s];
        EXPECT_EQ(weight, single.weight) << "column " << c.read[s];
        EXPECT_EQ(reading.missing_omitted + (y.size() - kept.size()), single.missing_omitted) << "column " << c.read[s];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PointReader, ReadsSeries, testing::ValuesIn(kSeriesColumnsCases),
                         [](const testing::TestParamInfo<SeriesColumnsCase>& info) { return info.param.name; });

}  // namespace
