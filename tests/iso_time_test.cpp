// ISO 8601 times read exactly and measured in days: against Python's
// calendar and exact rational arithmetic (tests/fixtures/time/days.tsv, from
// scripts/time_cases.py) for the days between two times, the time in UTC and
// the instant some days after an origin; every form the grammar refuses,
// with the reason; and the ticks of a time axis.

#include <cstdlib>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iso_time.h"

namespace {

// This keeps the rows of days.tsv whose first character is kind, split on tabs, so row[0] is
// always the kind itself. A missing file yields no rows, which the size checks in the tests catch.
std::vector<std::vector<std::string>> FixtureRows(char kind) {
  std::ifstream file(std::string(FIXTURES_PATH) + "time/days.tsv");
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(file, line);) {
    // Empty lines are skipped before line[0] is read.
    if (line.empty() || line[0] != kind) continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// A refusal records a failure but still returns time as it stood, so the calling test goes on.
IsoTime Parsed(const std::string& text) {
  IsoTime time;
  const std::string why = ParseIsoTime(text, time);
  EXPECT_EQ(why, "") << text;
  return time;
}

TEST(IsoTime, DaysBetweenAreTheNearestDoubleOfTheExactDays) {
  // D rows hold the kind, origin, time, exact days rounded to a double, and the time written in
  // UTC.
  const auto rows = FixtureRows('D');
  ASSERT_GT(rows.size(), 300u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const IsoTime origin = Parsed(row[1]), time = Parsed(row[2]);
    // strtod rounds the decimal text to the nearest double, so EXPECT_EQ asks DaysBetween for that
    // exact double.
    const double expected = std::strtod(row[3].c_str(), nullptr);
    EXPECT_EQ(DaysBetween(origin, time), expected) << row[2] << " from " << row[1];
    EXPECT_EQ(IsoTimeText(time), row[4]) << row[2];
    // The text written reads back as the same instant.
    EXPECT_EQ(Parsed(IsoTimeText(time)), time) << row[2];
  }
}

TEST(IsoTime, TimeAfterDaysIsTheNearestNanosecond) {
  // A rows hold the kind, origin, a number of days, and the expected instant as text.
  const auto rows = FixtureRows('A');
  ASSERT_GT(rows.size(), 50u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    IsoTime after;
    ASSERT_TRUE(TimeAfterDays(Parsed(row[1]), std::strtod(row[2].c_str(), nullptr), after)) << row[2];
    EXPECT_EQ(IsoTimeText(after), row[3]) << row[2] << " days after " << row[1];
  }
}

// Days that are not finite, or that reach past the calendar on either side, are refused. This is
// signalled by a false return.
TEST(IsoTime, TimeAfterDaysRefusesWhatTheCalendarDoesNotHold) {
  const IsoTime origin = Parsed("2024-01-15");
  IsoTime after;
  for (const double days : {1e7, -1e7, 1e300, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(TimeAfterDays(origin, days, after)) << days;
  }
  // Half a day after 9999-12-31 stays within that day and is accepted. A whole day would reach the
  // year after 9999 and is refused.
  EXPECT_TRUE(TimeAfterDays(Parsed("9999-12-31"), 0.5, after));
  EXPECT_FALSE(TimeAfterDays(Parsed("9999-12-31"), 1, after));
}

// One refused text, and a part of the sentence that must appear in the refusal.
struct Refusal {
  const char* text;
  const char* reason;  // a part of the sentence
};

class RefusesTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusesTest, SaysWhy) {
  // The time starts as a marker value, so the test can see whether a refusal wrote to it.
  IsoTime time{1, 2, 3};
  const std::string why = ParseIsoTime(GetParam().text, time);
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << GetParam().text << ": " << why;
  // The parentheses keep the braces' commas from splitting the macro's arguments.
  EXPECT_EQ(time, (IsoTime{1, 2, 3})) << "set on a refusal";
}

INSTANTIATE_TEST_SUITE_P(
    IsoTime, RefusesTest,
    testing::Values(Refusal{"2023-02-29", "2023-02 has 28 days"}, Refusal{"1900-02-29", "1900-02 has 28 days"},
                    Refusal{"2024-02-30", "2024-02 has 29 days"}, Refusal{"2024-04-31", "2024-04 has 30 days"},
                    Refusal{"2024-01-00", "2024-01 has 31 days"}, Refusal{"2024-13-01", "no month 13"},
                    Refusal{"2024-00-10", "no month 00"}, Refusal{"2024-01-15T24:00", "hour must be 00 to 23"},
                    Refusal{"2024-01-15T12:60", "minute must be 00 to 59"},
                    Refusal{"2024-01-15T12:00:60", "second must be 00 to 59"},
                    Refusal{"2024-01-15T12:00+24:00", "offset must be at most 23:59"},
                    Refusal{"2024-01-15T12:00+05:60", "offset must be at most 23:59"},
                    Refusal{"2024-01-15T08:30:00.1234567891Z", "more than 9 digits"},
                    // Not of the form: each a different way to miss it.
                    Refusal{"", "not of the form"}, Refusal{"2024-1-15", "not of the form"},
                    Refusal{"24-01-15", "not of the form"}, Refusal{"2024/01/15", "not of the form"},
                    Refusal{"20240115", "not of the form"}, Refusal{"2024-01-15T", "not of the form"},
                    Refusal{"2024-01-15T08", "not of the form"}, Refusal{"2024-01-15T8:30", "not of the form"},
                    Refusal{"2024-01-15t08:30", "not of the form"}, Refusal{"2024-01-15T08:30:00.", "not of the form"},
                    Refusal{"2024-01-15T08:30:00,5", "not of the form"},
                    Refusal{"2024-01-15T08:30.5", "not of the form"}, Refusal{"2024-01-15T08:30:00z", "not of the form"},
                    Refusal{"2024-01-15T08:30:00+5", "not of the form"},
                    Refusal{"2024-01-15T08:30:00+05:3", "not of the form"},
                    Refusal{"2024-01-15T08:30:00Z ", "not of the form"}, Refusal{" 2024-01-15", "not of the form"},
                    Refusal{"2024-01-15+01:00", "not of the form"}, Refusal{"+2024-01-15", "not of the form"}));

struct TickCase {
  const char* first;
  const char* last;
  const char* label_form;  // the label with each digit a 9
};

class TicksTest : public testing::TestWithParam<TickCase> {};

// This maps a label to its shape regardless of its digits. For example, "2024-01-15 08:30" becomes
// "9999-99-99 99:99".
std::string DigitsAsNines(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return text;
}

TEST_P(TicksTest, FallAtRoundInstantsWithinTheRange) {
  // The origin is at a fractional second, so the ticks fall at days that are not whole numbers.
  const IsoTime origin = Parsed("2001-05-06T07:08:09.25Z");
  const double first = DaysBetween(origin, Parsed(GetParam().first)),
               last = DaysBetween(origin, Parsed(GetParam().last));
  // Whatever TimeTicks does with the 6, the test asks for 2 to 7 ticks, strictly rising within
  // [first, last].
  const std::vector<TimeTick> ticks = TimeTicks(origin, first, last, 6);
  ASSERT_GE(ticks.size(), 2u) << GetParam().first;
  EXPECT_LE(ticks.size(), 7u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i].days, first);
    EXPECT_LE(ticks[i].days, last);
    if (i > 0) {
      EXPECT_GT(ticks[i].days, ticks[i - 1].days);
    }
    EXPECT_EQ(DigitsAsNines(ticks[i].label), GetParam().label_form) << ticks[i].label;
    // A label of a whole day or finer is the instant the tick stands at.
    if (ticks[i].label.size() >= 10) {
      std::string text = ticks[i].label;
      if (text.size() > 10) text[10] = 'T';
      EXPECT_EQ(DaysBetween(origin, Parsed(text)), ticks[i].days) << ticks[i].label;
    }
  }
}

// The spans run from 20 seconds to millennia, and the label shape coarsens with them, from seconds
// down to years alone.
INSTANTIATE_TEST_SUITE_P(
    IsoTime, TicksTest,
    testing::Values(TickCase{"2024-01-15T08:30:00.5Z", "2024-01-15T08:30:20Z", "9999-99-99 99:99:99"},
                    TickCase{"2024-01-15T08:30:00Z", "2024-01-15T09:10:00Z", "9999-99-99 99:99"},
                    TickCase{"2024-01-15T08:30:00Z", "2024-01-16T20:00:00Z", "9999-99-99 99:99"},
                    TickCase{"2024-01-15T08:30:00Z", "2024-02-01T20:00:00Z", "9999-99-99"},
                    TickCase{"2023-11-20", "2024-05-02", "9999-99"},
                    TickCase{"1965-03-01", "2031-07-01", "9999"},
                    TickCase{"0900-01-01", "9999-01-01", "9999"}));

// A reversed range (2 to 1), an infinite end, and days far past the calendar (1e9 to 2e9) all give
// no ticks.
TEST(IsoTime, NoTicksForAnEmptyOrReversedRange) {
  const IsoTime origin = Parsed("2024-01-15");
  EXPECT_TRUE(TimeTicks(origin, 2, 1).empty());
  EXPECT_TRUE(TimeTicks(origin, std::numeric_limits<double>::infinity(), 1).empty());
  EXPECT_TRUE(TimeTicks(origin, 1e9, 2e9).empty());
}

}  // namespace
