// Dates and times of ISO 8601 as x: read exactly, and measured in days from
// an origin so that each x is the double nearest the true number of days.
//
// The text read: YYYY-MM-DD (years 0000 to 9999), optionally followed by T
// (or one space) and hh:mm, hh:mm:ss or hh:mm:ss.f with 1 to 9 digits of
// fraction, then optionally Z or an offset +hh:mm, -hh:mm, +hh or -hh. A
// time without an offset is UTC; a date alone is its midnight UTC. Hours run
// 00 to 23 and seconds 00 to 59 (no leap second, no 24:00).

#ifndef ISO_TIME_H_
#define ISO_TIME_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An instant in UTC on the proleptic Gregorian calendar.
struct IsoTime {
  std::int64_t day = 0;         // days since 1970-01-01
  std::int32_t second = 0;      // of the day, 0 to 86399
  std::int32_t nanosecond = 0;  // 0 to 999999999
};

inline bool operator==(const IsoTime& a, const IsoTime& b) {
  return a.day == b.day && a.second == b.second && a.nanosecond == b.nanosecond;
}

// Reads the whole of text as a date or time. Returns an empty string, or why
// it is not one, as a phrase to follow the text quoted ("has no day 29 in
// February 2023"); time is set only on success.
std::string ParseIsoTime(std::string_view text, IsoTime& time);

// (time - origin) in days: the double nearest the exact quotient, whatever
// the distance.
double DaysBetween(const IsoTime& origin, const IsoTime& time);

// The instant `days` after origin, to the nearest nanosecond; false when it
// lies beyond the years -9999 to 9999, or days is not finite.
bool TimeAfterDays(const IsoTime& origin, double days, IsoTime& time);

// "2024-01-15T08:30:00Z", with as many digits of fraction as the time needs
// ("…:00.25Z"); a year before 0000 gets its sign.
std::string IsoTimeText(const IsoTime& time);

// A tick of a time axis: where it is, in days from the origin, and its label.
struct TimeTick {
  double days;
  std::string label;
};

// Ticks at round instants (whole seconds, minutes, hours, days, months or
// years, about `wanted` of them) between first and last days from origin,
// labelled as finely as their step needs ("2024-03", "2024-03-01 12:00").
std::vector<TimeTick> TimeTicks(const IsoTime& origin, double first, double last, int wanted = 6);

#endif  // ISO_TIME_H_
