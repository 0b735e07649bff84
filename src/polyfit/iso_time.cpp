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

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
constexpr std::int64_t kNanosecondsPerDay = kSecondsPerDay * kNanosecondsPerSecond;
// 86400e9 = 2^16 times this.
constexpr std::uint64_t kOddPartOfADay = 1318359375;
static_assert(kOddPartOfADay << 16 == static_cast<std::uint64_t>(kNanosecondsPerDay), "a day's nanoseconds");
constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;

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

const std::int64_t kFirstDay = DaysFromCivil(-9999, 1, 1);
const std::int64_t kLastDay = DaysFromCivil(9999, 12, 31);

std::int64_t NanosecondOfDay(const IsoTime& time) {
  return time.second * kNanosecondsPerSecond + time.nanosecond;
}

bool Before(const IsoTime& a, const IsoTime& b) {
  return a.day != b.day ? a.day < b.day : NanosecondOfDay(a) < NanosecondOfDay(b);
}

// whole + part / 86400e9 days (0 <= part < 86400e9, whole >= 0) rounded
// to the nearest double, ties to even. The quotient is computed exactly in
// 64-bit integers, a bit at a time, to 55 bits and whether anything is left
// below them, which decide the rounding once; where the whole fits in a
// double's 53 bits one division of two exact doubles rounds alike, faster.
double RoundedDays(std::uint64_t whole, std::uint64_t part) {
  const auto day = static_cast<std::uint64_t>(kNanosecondsPerDay);
  if (part == 0) return static_cast<double>(whole);
  if (whole < (kExactInDouble - part) / day) {
    return static_cast<double>(whole * day + part) / static_cast<double>(day);
  }
  if (part % kNanosecondsPerSecond == 0) {  // whole seconds: below 2^53 for any year of the calendar
    return static_cast<double>(whole * kSecondsPerDay + part / kNanosecondsPerSecond) /
           static_cast<double>(kSecondsPerDay);
  }
  std::uint64_t q = whole, rest = part;
  int exponent = 0;
  for (; q < (std::uint64_t{1} << 54); --exponent) {
    rest <<= 1;  // below 2^48
    q <<= 1;
    if (rest >= day) {
      rest -= day;
      q |= 1;
    }
  }
  std::uint64_t mantissa = q >> 2;
  const bool guard = ((q >> 1) & 1) != 0, below = (q & 1) != 0 || rest != 0;
  if (guard && (below || (mantissa & 1) != 0)) ++mantissa;
  return std::ldexp(static_cast<double>(mantissa), exponent + 2);
}

// fraction * 86400e9 (0 <= fraction < 1) rounded to the nearest integer,
// ties to even: the fraction is m 2^e exactly, m below 2^53, so the product
// is m 1318359375 (below 2^84, held in two 64-bit words) shifted right by
// -(e + 16) places, 37 at least.
std::int64_t NanosecondsOfFraction(double fraction) {
  if (fraction == 0) return 0;
  int exponent = 0;
  const auto m = static_cast<std::uint64_t>(std::ldexp(std::frexp(fraction, &exponent), 53));
  const int shift = -(exponent - 53 + 16);
  if (shift > 90) return 0;  // below a hundredth of a nanosecond
  const std::uint64_t high_product = (m >> 32) * kOddPartOfADay, low_product = (m & 0xffffffffu) * kOddPartOfADay;
  const std::uint64_t low = (high_product << 32) + low_product;
  const std::uint64_t high = (high_product >> 32) + (low < low_product ? 1 : 0);
  const auto bit = [&](int i) { return ((i >= 64 ? high >> (i - 64) : low >> i) & 1) != 0; };
  const auto any_below = [&](int i) {  // bits 0 to i - 1
    if (i <= 0) return false;
    if (i < 64) return (low & ((std::uint64_t{1} << i) - 1)) != 0;
    return low != 0 || (i > 64 && (high & ((std::uint64_t{1} << (i - 64)) - 1)) != 0);
  };
  std::uint64_t q = shift >= 64 ? high >> (shift - 64) : (low >> shift) | (high << (64 - shift));
  if (bit(shift - 1) && (any_below(shift - 1) || (q & 1) != 0)) ++q;
  return static_cast<std::int64_t>(q);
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
  const bool negative = Before(time, origin);
  const IsoTime& from = negative ? time : origin;
  const IsoTime& to = negative ? origin : time;
  auto whole = static_cast<std::uint64_t>(to.day - from.day);
  std::int64_t part = NanosecondOfDay(to) - NanosecondOfDay(from);
  if (part < 0) {
    part += kNanosecondsPerDay;
    --whole;
  }
  const double days = RoundedDays(whole, static_cast<std::uint64_t>(part));
  return negative ? -days : days;
}

bool TimeAfterDays(const IsoTime& origin, double days, IsoTime& time) {
  // Past the calendar's span from any origin in it, whatever the fraction.
  if (!std::isfinite(days) || std::abs(days) > 2.0 * static_cast<double>(kLastDay - kFirstDay)) return false;
  // Rounded as a distance, alike before and after the origin.
  const double magnitude = std::abs(days), whole = std::floor(magnitude);
  const std::int64_t nanoseconds = NanosecondsOfFraction(magnitude - whole);  // the difference is exact
  const std::int64_t sign = days < 0 ? -1 : 1;
  std::int64_t day = origin.day + sign * static_cast<std::int64_t>(whole);
  std::int64_t of_day = NanosecondOfDay(origin) + sign * nanoseconds;
  for (; of_day >= kNanosecondsPerDay; ++day) of_day -= kNanosecondsPerDay;
  for (; of_day < 0; --day) of_day += kNanosecondsPerDay;
  if (day < kFirstDay || day > kLastDay) return false;
  time = {day, static_cast<std::int32_t>(of_day / kNanosecondsPerSecond),
          static_cast<std::int32_t>(of_day % kNanosecondsPerSecond)};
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
  if (step->unit == StepUnit::kSecond) {
    // Whole multiples of the step since 1970-01-01T00:00:00Z: midnights for a
    // day, the hour for an hour.
    const std::int64_t from = begin.day * kSecondsPerDay + begin.second + (begin.nanosecond != 0);
    for (std::int64_t s = FloorDivide(from + step->count - 1, step->count) * step->count;; s += step->count) {
      const IsoTime tick{FloorDivide(s, kSecondsPerDay), static_cast<std::int32_t>(s - FloorDivide(s, kSecondsPerDay) * kSecondsPerDay), 0};
      if (Before(end, tick)) break;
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
    if (Before(end, tick)) break;
    if (!Before(tick, begin)) add(tick);
  }
  return ticks;
}
