// Written by hand rather than with std::get_time, strptime or the date
// library packaged for Debian: the first two follow the locale and accept
// what ISO 8601 does not (one-digit fields, a day 31 in any month), and the
// third parses through streams and keeps time in one duration, where the
// days and the nanoseconds of the day must stay apart for x to be the double
// nearest the exact number of days. The calendar itself is the well-known
// days-from-civil algorithm (the proleptic Gregorian calendar, exact for
// every year).

#include "iso_time.h"

#include <cmath>
#include <cstdio>

namespace {

// 128 bits hold a distance of twenty thousand years in nanoseconds times the
// 2^56 the rounding below needs; __extension__ keeps -Wpedantic quiet about
// a type every compiler the project supports has.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
constexpr std::int64_t kNanosecondsPerDay = kSecondsPerDay * kNanosecondsPerSecond;

// Both within a double's 53 bits: the quotient of two such is one rounding.
constexpr UInt128 kExactInDouble = static_cast<UInt128>(1) << 53;

struct Civil {
  std::int64_t year;
  int month, day;  // 1-based
};

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

Civil CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The number of `count` digits at text[at], or -1 when they are not all digits.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string TwoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string YearText(std::int64_t year) {
  char text[32];
  std::snprintf(text, sizeof text, year < 0 ? "-%04lld" : "%04lld", static_cast<long long>(year < 0 ? -year : year));
  return text;
}

std::string DateText(const Civil& civil) {
  return YearText(civil.year) + "-" + TwoDigits(civil.month) + "-" + TwoDigits(civil.day);
}

const char kForm[] = "not of the form YYYY-MM-DD, YYYY-MM-DDThh:mm or YYYY-MM-DDThh:mm:ss, each optionally "
                     "followed by Z or an offset such as +01:00";

unsigned BitLength(UInt128 value) {
  unsigned bits = 0;
  for (; value != 0; value >>= 1) ++bits;
  return bits;
}

// a / d rounded to the nearest double, ties to even, for 0 < a < 2^110 and
// 0 < d < 2^53: 55 bits of the quotient and whether anything is left below
// them decide the rounding once.
double RoundedQuotient(UInt128 a, UInt128 d) {
  if (a < kExactInDouble && d < kExactInDouble) return static_cast<double>(a) / static_cast<double>(d);
  const int shift = 56 + static_cast<int>(BitLength(d)) - static_cast<int>(BitLength(a));
  UInt128 q = 0;
  bool sticky = false;
  if (shift >= 0) {
    q = (a << shift) / d;
    sticky = (a << shift) % d != 0;
  } else {
    q = a / (d << -shift);
    sticky = a % (d << -shift) != 0;
  }
  int exponent = -shift;
  for (; q >= (static_cast<UInt128>(1) << 55); ++exponent) {
    sticky = sticky || (q & 1) != 0;
    q >>= 1;
  }
  auto mantissa = static_cast<std::uint64_t>(q >> 2);
  const bool guard = ((q >> 1) & 1) != 0;
  const bool below = (q & 1) != 0 || sticky;
  if (guard && (below || (mantissa & 1) != 0)) ++mantissa;
  return std::ldexp(static_cast<double>(mantissa), exponent + 2);
}

Int128 TotalNanoseconds(const IsoTime& time) {
  return static_cast<Int128>(time.day) * kNanosecondsPerDay +
         static_cast<Int128>(time.second) * kNanosecondsPerSecond + time.nanosecond;
}

IsoTime FromTotalNanoseconds(Int128 total) {
  Int128 day = total / kNanosecondsPerDay;
  Int128 rest = total % kNanosecondsPerDay;
  if (rest < 0) {
    rest += kNanosecondsPerDay;
    --day;
  }
  return {static_cast<std::int64_t>(day), static_cast<std::int32_t>(rest / kNanosecondsPerSecond),
          static_cast<std::int32_t>(rest % kNanosecondsPerSecond)};
}

const std::int64_t kFirstDay = DaysFromCivil(-9999, 1, 1);
const std::int64_t kLastDay = DaysFromCivil(9999, 12, 31);

// days * 86400e9 rounded to the nearest integer, ties to even: the double
// is m 2^e exactly, and m times the nanoseconds of a day fits in 128 bits.
Int128 NanosecondsOfDays(double days) {
  int exponent = 0;
  const double fraction = std::frexp(days, &exponent);
  const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  const Int128 scaled = static_cast<Int128>(mantissa) * kNanosecondsPerDay;
  if (exponent >= 0) return scaled << exponent;
  if (exponent < -120) return 0;
  const UInt128 magnitude = scaled < 0 ? -static_cast<UInt128>(scaled) : scaled;
  const unsigned drop = static_cast<unsigned>(-exponent);
  UInt128 whole = magnitude >> drop;
  const UInt128 rest = magnitude & ((static_cast<UInt128>(1) << drop) - 1);
  const UInt128 half = static_cast<UInt128>(1) << (drop - 1);
  if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
  return scaled < 0 ? -static_cast<Int128>(whole) : static_cast<Int128>(whole);
}

}  // namespace

std::string ParseIsoTime(std::string_view text, IsoTime& time) {
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') return kForm;
  if (month < 1 || month > 12) return "there is no month " + TwoDigits(month);
  const int days_in_month = DaysInMonth(year, month);
  if (day < 1 || day > days_in_month) {
    return YearText(year) + "-" + TwoDigits(month) + " has " + std::to_string(days_in_month) + " days";
  }
  int hour = 0, minute = 0, second = 0, nanosecond = 0, offset_minutes = 0;
  std::size_t at = 10;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return kForm;
    hour = Digits(text, at + 1, 2);
    minute = Digits(text, at + 4, 2);
    if (hour < 0 || minute < 0 || text[at + 3] != ':') return kForm;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      second = Digits(text, at + 1, 2);
      if (second < 0) return kForm;
      at += 3;
      if (at < text.size() && text[at] == '.') {
        const std::size_t first = ++at;
        for (; at < text.size() && IsDigit(text[at]); ++at) {
          if (at - first == 9) return "its seconds have more than 9 digits after the point";
          nanosecond = nanosecond * 10 + (text[at] - '0');
        }
        if (at == first) return kForm;
        for (std::size_t k = at - first; k < 9; ++k) nanosecond *= 10;
      }
    }
    if (hour > 23) return "the hour must be 00 to 23";
    if (minute > 59) return "the minute must be 00 to 59";
    if (second > 59) return "the second must be 00 to 59";
    if (at < text.size() && text[at] == 'Z') {
      ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const int sign = text[at] == '-' ? -1 : 1;
      const int offset_hours = Digits(text, at + 1, 2);
      if (offset_hours < 0) return kForm;
      at += 3;
      int offset_minute = 0;
      if (at < text.size() && text[at] == ':') {
        offset_minute = Digits(text, at + 1, 2);
        if (offset_minute < 0) return kForm;
        at += 3;
      }
      if (offset_hours > 23 || offset_minute > 59) return "the offset must be at most 23:59";
      offset_minutes = sign * (offset_hours * 60 + offset_minute);
    }
    if (at != text.size()) return kForm;
  }
  // The offset is the local time's lead on UTC.
  const std::int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  const std::int64_t utc = local - std::int64_t{offset_minutes} * 60;
  std::int64_t utc_day = utc / kSecondsPerDay, utc_second = utc % kSecondsPerDay;
  if (utc_second < 0) {
    utc_second += kSecondsPerDay;
    --utc_day;
  }
  time = {utc_day, static_cast<std::int32_t>(utc_second), nanosecond};
  return "";
}

double DaysBetween(const IsoTime& origin, const IsoTime& time) {
  const Int128 difference = TotalNanoseconds(time) - TotalNanoseconds(origin);
  if (difference == 0) return 0;
  const UInt128 magnitude =
      difference < 0 ? -static_cast<UInt128>(difference) : static_cast<UInt128>(difference);
  const double days = RoundedQuotient(magnitude, kNanosecondsPerDay);
  return difference < 0 ? -days : days;
}

bool TimeAfterDays(const IsoTime& origin, double days, IsoTime& time) {
  // Past twice the calendar's span the sum below could overflow; any such
  // instant is beyond it anyway.
  if (!std::isfinite(days) || std::abs(days) > 2.0 * static_cast<double>(kLastDay - kFirstDay)) return false;
  const IsoTime after = FromTotalNanoseconds(TotalNanoseconds(origin) + NanosecondsOfDays(days));
  if (after.day < kFirstDay || after.day > kLastDay) return false;
  time = after;
  return true;
}

std::string IsoTimeText(const IsoTime& time) {
  std::string text = DateText(CivilFromDays(time.day)) + "T" + TwoDigits(time.second / 3600) + ":" +
                     TwoDigits(time.second / 60 % 60) + ":" + TwoDigits(time.second % 60);
  if (time.nanosecond != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", static_cast<int>(time.nanosecond));
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + "Z";
}

namespace {

enum class StepUnit { kSecond, kMonth, kYear };

struct TickStep {
  StepUnit unit;
  std::int64_t count;  // of seconds, months or years
  double seconds;      // about how long the step is
};

constexpr double kMonthSeconds = 30.436875 * 86400, kYearSeconds = 365.2425 * 86400;

const TickStep kSteps[] = {
    {StepUnit::kSecond, 1, 1},           {StepUnit::kSecond, 2, 2},
    {StepUnit::kSecond, 5, 5},           {StepUnit::kSecond, 10, 10},
    {StepUnit::kSecond, 15, 15},         {StepUnit::kSecond, 30, 30},
    {StepUnit::kSecond, 60, 60},         {StepUnit::kSecond, 120, 120},
    {StepUnit::kSecond, 300, 300},       {StepUnit::kSecond, 600, 600},
    {StepUnit::kSecond, 900, 900},       {StepUnit::kSecond, 1800, 1800},
    {StepUnit::kSecond, 3600, 3600},     {StepUnit::kSecond, 7200, 7200},
    {StepUnit::kSecond, 10800, 10800},   {StepUnit::kSecond, 21600, 21600},
    {StepUnit::kSecond, 43200, 43200},   {StepUnit::kSecond, 86400, 86400},
    {StepUnit::kSecond, 172800, 172800}, {StepUnit::kSecond, 604800, 604800},
    {StepUnit::kSecond, 1209600, 1209600}, {StepUnit::kMonth, 1, kMonthSeconds},
    {StepUnit::kMonth, 2, 2 * kMonthSeconds}, {StepUnit::kMonth, 3, 3 * kMonthSeconds},
    {StepUnit::kMonth, 6, 6 * kMonthSeconds}, {StepUnit::kYear, 1, kYearSeconds},
    {StepUnit::kYear, 2, 2 * kYearSeconds}, {StepUnit::kYear, 5, 5 * kYearSeconds},
    {StepUnit::kYear, 10, 10 * kYearSeconds}, {StepUnit::kYear, 20, 20 * kYearSeconds},
    {StepUnit::kYear, 50, 50 * kYearSeconds}, {StepUnit::kYear, 100, 100 * kYearSeconds},
    {StepUnit::kYear, 200, 200 * kYearSeconds}, {StepUnit::kYear, 500, 500 * kYearSeconds},
    {StepUnit::kYear, 1000, 1000 * kYearSeconds}, {StepUnit::kYear, 2000, 2000 * kYearSeconds},
    {StepUnit::kYear, 5000, 5000 * kYearSeconds},
};

std::string TickLabel(const IsoTime& time, const TickStep& step) {
  const Civil civil = CivilFromDays(time.day);
  if (step.unit == StepUnit::kYear) return YearText(civil.year);
  if (step.unit == StepUnit::kMonth) return YearText(civil.year) + "-" + TwoDigits(civil.month);
  std::string label = DateText(civil);
  if (step.count % kSecondsPerDay == 0) return label;
  label += " " + TwoDigits(time.second / 3600) + ":" + TwoDigits(time.second / 60 % 60);
  if (step.count % 60 != 0) label += ":" + TwoDigits(time.second % 60);
  return label;
}

// Floor division, for instants before 1970.
std::int64_t FloorDivide(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

std::vector<TimeTick> TimeTicks(const IsoTime& origin, double first, double last, int wanted) {
  std::vector<TimeTick> ticks;
  IsoTime begin, end;
  if (!(first <= last) || wanted < 1 || !TimeAfterDays(origin, first, begin) || !TimeAfterDays(origin, last, end)) {
    return ticks;
  }
  const double span = (last - first) * kSecondsPerDay;
  const TickStep* step = &kSteps[0];
  for (const TickStep& candidate : kSteps) {
    step = &candidate;
    if (span / candidate.seconds <= wanted) break;
  }
  const auto add = [&](const IsoTime& tick) { ticks.push_back({DaysBetween(origin, tick), TickLabel(tick, *step)}); };
  const Int128 low = TotalNanoseconds(begin), high = TotalNanoseconds(end);
  if (step->unit == StepUnit::kSecond) {
    // Whole multiples of the step since 1970-01-01T00:00:00Z: midnights for a
    // day, the hour for an hour.
    const std::int64_t from = begin.day * kSecondsPerDay + begin.second + (begin.nanosecond != 0);
    for (std::int64_t s = FloorDivide(from + step->count - 1, step->count) * step->count;; s += step->count) {
      const IsoTime tick{FloorDivide(s, kSecondsPerDay), static_cast<std::int32_t>(s - FloorDivide(s, kSecondsPerDay) * kSecondsPerDay), 0};
      if (TotalNanoseconds(tick) > high) break;
      add(tick);
    }
    return ticks;
  }
  // The first of a month (month index 12 year + month - 1) that is a
  // multiple of the step, at midnight.
  const std::int64_t months = step->unit == StepUnit::kYear ? 12 * step->count : step->count;
  const Civil civil = CivilFromDays(begin.day);
  for (std::int64_t index = FloorDivide(12 * civil.year + civil.month - 1 + months - 1, months) * months;;
       index += months) {
    const std::int64_t year = FloorDivide(index, 12);
    const IsoTime tick{DaysFromCivil(year, static_cast<int>(index - 12 * year) + 1, 1), 0, 0};
    if (TotalNanoseconds(tick) > high) break;
    if (TotalNanoseconds(tick) >= low) add(tick);
  }
  return ticks;
}
