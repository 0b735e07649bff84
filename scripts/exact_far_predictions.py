#!/usr/bin/env python3
"""The exact fitted value and standard error of small fits far from their
data, where T_k(x)^2 leaves the range of a double though the value and its
standard error do not, in rational arithmetic.

Usage: exact_far_predictions.py [FILE]
       (default tests/fixtures/exact_double/far_predictions.exact)

Each case is written as "case NAME ORDER", its points as "point X Y W" and
each x to predict at as "at X VALUE SE UNIT TINY": the exact value, the
standard error s |L^-1 T|, |L^-1 T| alone (the standard error for a known
sigma of 1) and 1e-100 |L^-1 T| (for a known sigma of 1e-100, finite where
|L^-1 T| is not), each rounded to double, inf beyond its range. The cases
named float_* are for the float fit: their x to predict at are floats. x is
shifted by the middle of its range (exactly) so that the powers stay small;
the results do not depend on the shift.
"""
import math
import pathlib
import struct
import sys
from fractions import Fraction

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from exact_predictions import centered_fit, solve  # noqa: E402  (the same exact fit in fractions)

# (name, order, points as (x, y, w), x to predict at)
CASES = [
    ("line", 1, [(0, 1, 1), (1, 3, 1), (2, 5, 1), (3, 8, 1)], [1.5, 1e155, 1e200, -1e300]),
    ("quadratic", 2, [(0, 1, 1), (1, 2, 1), (2, 5, 1), (3, 9, 1), (4, 18, 1)], [1e120, -1e140, 1e150, 1e160]),
    ("weighted_cubic", 3,
     [(0, 0.5, 1), (1, 0.75, 2), (2, 1.5, 3), (3, 3.25, 1), (4, 6.5, 2), (5, 12.75, 3), (6, 22, 1)],
     [1e80, -1e95, 1e100]),
    ("float_line", 1, [(0, 1, 1), (1, 3, 1), (2, 5, 1), (3, 8, 1)], [1e38, -1e38, 1.4e38]),
    ("float_quadratic", 2, [(0, 1, 1), (1, 2, 1), (2, 5, 1), (3, 9, 1), (4, 18, 1)], [1e19, -1e19]),
]


def square_root(value):
    """sqrt of a nonnegative fraction to 80 bits, whatever its size (a float
    start would overflow far from the data)."""
    if value == 0:
        return Fraction(0)
    shift = max(0, 80 - (value.numerator.bit_length() - value.denominator.bit_length()) // 2)
    return Fraction(math.isqrt(value.numerator * 4 ** shift // value.denominator), 2 ** shift)


def rounded(value):
    """A fraction as the nearest double, or an infinity of its sign."""
    try:
        return repr(float(value))
    except OverflowError:
        return "inf" if value > 0 else "-inf"


def as_float(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def lines_of(name, order, points, at):
    x = [Fraction(p[0]) for p in points]
    y = [Fraction(p[1]) for p in points]
    w = [Fraction(p[2]) for p in points]
    center, gram, coefficients, residuals = centered_fit(x, y, w, order)
    variance = residuals / (len(x) - order - 1)
    out = [f"case {name} {order}"]
    out += [f"point {p[0]!r} {p[1]!r} {p[2]!r}" for p in points]
    for x0 in at:
        x0 = as_float(x0) if name.startswith("float_") else x0
        basis = [(Fraction(x0) - center) ** k for k in range(order + 1)]
        value = sum(c * b for c, b in zip(coefficients, basis))
        unit = sum(b * z for b, z in zip(basis, solve(gram, basis)))
        root = square_root(unit)
        out.append(f"at {x0!r} {rounded(value)} {rounded(square_root(variance * unit))} {rounded(root)} "
                   f"{rounded(Fraction(1e-100) * root)}")
    return out


def main():
    path = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/exact_double/far_predictions.exact")
    out = ["# exact values and standard errors far from the data (scripts/exact_far_predictions.py)"]
    for case in CASES:
        out += lines_of(*case)
    path.write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
