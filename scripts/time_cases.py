#!/usr/bin/env python3
"""Writes tests/fixtures/time/days.tsv: ISO 8601 times with the exact days
between them, as Python's calendar (datetime's proleptic Gregorian ordinals)
and exact rational arithmetic (fractions) give them, for tests/iso_time_test.

Each line is tab-separated, one of

  D  origin  time  days  utc
     the double nearest (time - origin) in days, and time in UTC as
     "YYYY-MM-DDThh:mm:ss[.f]Z";
  A  origin  days  utc
     the instant `days` (a double) after origin, to the nearest nanosecond
     (ties to even), in UTC.

Run from the top of the checkout: scripts/time_cases.py > tests/fixtures/time/days.tsv
"""

import datetime
import random
from fractions import Fraction

NS_PER_SECOND = 10**9
NS_PER_DAY = 86400 * NS_PER_SECOND
EPOCH = datetime.date(1970, 1, 1).toordinal()


def instant(year, month, day, hour=0, minute=0, second=0, ns=0, offset_minutes=0):
    """Nanoseconds since 1970-01-01T00:00:00Z of a local time `offset_minutes` ahead of UTC."""
    days = datetime.date(year, month, day).toordinal() - EPOCH
    seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60
    return seconds * NS_PER_SECOND + ns


def utc_text(total_ns):
    days, rest = divmod(total_ns, NS_PER_DAY)
    date = datetime.date.fromordinal(days + EPOCH)
    seconds, ns = divmod(rest, NS_PER_SECOND)
    text = "%04d-%02d-%02dT%02d:%02d:%02d" % (date.year, date.month, date.day, seconds // 3600,
                                               seconds // 60 % 60, seconds % 60)
    if ns:
        text += ("." + "%09d" % ns).rstrip("0")
    return text + "Z"


def offset_text(minutes, short):
    sign = "-" if minutes < 0 else "+"
    hours, rest = divmod(abs(minutes), 60)
    return sign + "%02d" % hours if short else sign + "%02d:%02d" % (hours, rest)


def written(year, month, day, hour, minute, second, ns, digits, offset, style):
    """The text of a time; style picks what is written: date, minutes, seconds, fraction, and how the
    offset is (none, Z, +hh:mm, +hh) and the separator (T or a space)."""
    text = "%04d-%02d-%02d" % (year, month, day)
    if style["date_only"]:
        return text
    text += style["separator"] + "%02d:%02d" % (hour, minute)
    if style["seconds"]:
        text += ":%02d" % second
        if digits:
            text += "." + ("%09d" % ns)[:digits]
    if style["zone"] == "Z":
        text += "Z"
    elif style["zone"] == "offset":
        text += offset_text(offset, short=offset % 60 == 0 and style["short"])
    return text


def parsed(text_parts):
    (year, month, day, hour, minute, second, ns, digits, offset, style) = text_parts
    if style["date_only"]:
        return instant(year, month, day)
    if not style["seconds"]:
        second, ns = 0, 0
    elif digits:
        ns = int(("%09d" % ns)[:digits].ljust(9, "0"))
    else:
        ns = 0
    return instant(year, month, day, hour, minute, second, ns, offset if style["zone"] == "offset" else 0)


def random_time(rng):
    year = rng.choice([rng.randint(1, 9999), rng.randint(1900, 2100)])
    month = rng.randint(1, 12)
    last = (datetime.date(year + (month == 12), month % 12 + 1, 1) - datetime.timedelta(days=1)).day if year < 9999 or month < 12 else 31
    day = rng.randint(1, last)
    style = {
        "date_only": rng.random() < 0.15,
        "separator": rng.choice(["T", "T", " "]),
        "seconds": rng.random() < 0.8,
        "zone": rng.choice(["none", "Z", "offset"]),
        "short": rng.random() < 0.3,
    }
    offset = rng.choice([0, rng.randint(-23 * 60 - 59, 23 * 60 + 59), 60 * rng.randint(-12, 14)])
    parts = (year, month, day, rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
             rng.randint(0, NS_PER_SECOND - 1), rng.randint(0, 9), offset, style)
    return written(*parts), parsed(parts)


# Times written by hand, each with its instant: the calendar's corners.
CHOSEN = [
    ("2024-01-15", instant(2024, 1, 15)),
    ("2024-01-15T08:30:00Z", instant(2024, 1, 15, 8, 30)),
    ("2024-01-15T08:30", instant(2024, 1, 15, 8, 30)),
    ("2024-01-15 08:30:00", instant(2024, 1, 15, 8, 30)),
    ("2024-02-29T12:00:00Z", instant(2024, 2, 29, 12)),
    ("2000-02-29", instant(2000, 2, 29)),
    ("1900-02-28T23:59:59Z", instant(1900, 2, 28, 23, 59, 59)),
    ("1900-03-01", instant(1900, 3, 1)),
    ("1969-12-31T23:59:59.999999999Z", instant(1969, 12, 31, 23, 59, 59, 999999999)),
    ("1970-01-01T00:00:00.000000001Z", instant(1970, 1, 1, 0, 0, 0, 1)),
    ("2038-01-19T03:14:08Z", instant(2038, 1, 19, 3, 14, 8)),
    ("2106-02-07T06:28:16Z", instant(2106, 2, 7, 6, 28, 16)),
    ("0001-01-01", instant(1, 1, 1)),
    ("1582-10-15T00:00:00Z", instant(1582, 10, 15)),
    ("9999-12-31T23:59:59.999999999Z", instant(9999, 12, 31, 23, 59, 59, 999999999)),
    ("2024-01-01T00:30:00+01:00", instant(2023, 12, 31, 23, 30)),
    ("2023-12-31T23:30:00-01:00", instant(2024, 1, 1, 0, 30)),
    ("2024-03-10T05:00:00+14:00", instant(2024, 3, 9, 15)),
    ("2024-03-10T05:00:00-23:59", instant(2024, 3, 11, 4, 59)),
    ("2024-03-10T05:00:00+05", instant(2024, 3, 10, 0)),
    ("2024-01-15T08:30:00.5Z", instant(2024, 1, 15, 8, 30, 0, 500000000)),
    ("2024-01-15T08:30:00.123456789+00:00", instant(2024, 1, 15, 8, 30, 0, 123456789)),
]


def main():
    rng = random.Random(20240115)
    times = CHOSEN + [random_time(rng) for _ in range(160)]
    origins = [CHOSEN[1], CHOSEN[8], CHOSEN[12], CHOSEN[14]] + [random_time(rng) for _ in range(4)]
    lines = []
    for k, (text, ns) in enumerate(times):
        # Each time from two origins: a fixed one and one that turns with k.
        for origin_text, origin_ns in (origins[0], origins[k % len(origins)]):
            days = float(Fraction(ns - origin_ns, NS_PER_DAY))
            lines.append("D\t%s\t%s\t%r\t%s" % (origin_text, text, days, utc_text(ns)))
    for origin_text, origin_ns in origins:
        for days in [0.0, 0.5, -0.25, 1 / 3, 1e-9, -1e-15, 45.645833333333336, 36524.25, -719162.0,
                     rng.uniform(-1e5, 1e5), rng.uniform(-1, 1), rng.uniform(-1e6, 1e6)]:
            target = origin_ns + round(Fraction(days) * NS_PER_DAY)
            if datetime.date(1, 1, 1).toordinal() - EPOCH <= target // NS_PER_DAY <= datetime.date(9999, 12, 31).toordinal() - EPOCH:
                lines.append("A\t%s\t%r\t%s" % (origin_text, days, utc_text(target)))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
