#!/usr/bin/env python3
"""Writes the cases of tests/fixtures/exact_zero/: data whose exact
least-squares coefficients include zeros, with their exact solutions.

Regenerate (from the top of the checkout, with Debian's Python):

    /usr/bin/python3 scripts/make_exact_zero_cases.py

The cases are what other projects' own tests fit and what users try first:
a line whose intercept is exactly 0, y = 3x at random x, |x| and cos(3x) on
grids symmetric about 0 (every odd coefficient 0), exact polynomials with
zero terms up to order 20, a line far from 0 through the origin, and fits
with a coefficient held. For each data set NAME it writes NAME.txt (a line
of column names, then every number by repr(), so that a reader rounding
correctly gets back these very doubles); for each fit listed in cases.txt
(one line a fit: "NAME ORDER [K=V ...]", K=V a coefficient held) it writes
NAME.oORDER[.held].exact, the output of scripts/exact_fit.py --double, and
NAME.oORDER[.held].float.exact, the same for the data rounded to float. The
draws use random.Random with fixed seeds, so a run writes the same bytes
every time; rerunning it must leave `git status` clean.
"""
import math
import pathlib
import random
import sys
from fractions import Fraction

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import exact_fit  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "exact_zero"


def polynomial(coefficients, x):
    """The double nearest the exact value of the polynomial at x."""
    return float(sum(c * Fraction(x) ** k for k, c in enumerate(coefficients)))


def data_sets():
    # The least-squares line through these has intercept exactly 0.
    yield "four_points", "x y", [(1.0, 1.0), (2.0, 3.0), (3.0, 2.0), (4.0, 5.0)]
    rng = random.Random(1)
    yield "three_x", "x y", [(x, 3 * x) for x in (rng.random() for _ in range(50))]
    rng = random.Random(2)
    yield "three_x_weighted", "x y weight", [(x, 3 * x, rng.uniform(0.1, 10))
                                             for x in (rng.uniform(-100, 300) for _ in range(50))]
    yield "abs_x", "x y", [(float(x), float(abs(x))) for x in range(-5, 6)]
    yield "x3_minus_x", "x y", [(float(x), float(x ** 3 - x)) for x in range(10)]
    # numpy.linspace(0, 2) and x (x - 1) (x - 2) on it.
    xs = [2 * i / 49 for i in range(50)]
    yield "product_0_1_2", "x y", [(x, polynomial([0, 2, -3, 1], x)) for x in xs]
    # i / 10 is symmetric about 0 to the bit, as numpy.linspace(-1, 1, 21) is not.
    yield "cos3x_symmetric", "x y", [(i / 10, math.cos(3 * i / 10)) for i in range(-10, 11)]
    yield "x_plus_x2", "x y", [(float(x), float(x + x * x)) for x in range(10)]
    # Every value exact: x = i / 8 and small integer coefficients.
    yield "poly10_exact", "x y", [(i / 8, polynomial([0, -3, 0, 0, 5, 0, 0, 0, 0, 0, 1], i / 8))
                                  for i in range(-16, 17)]
    # Order 20 on [-2, 2]: y rounded, so the zero terms of the polynomial are
    # the rounding's small coefficients, far below what the powers reach.
    yield "poly20_rounded", "x y", [(i / 8, polynomial([0, -3, 9] + [0] * 9 + [7] + [0] * 6 + [8, 1], i / 8))
                                    for i in range(-16, 17)]
    yield "line_far_from_0", "x y", [(1e6 + i, 1e6 + i) for i in range(11)]
    rng = random.Random(3)
    weights = [rng.uniform(0.5, 2) for _ in range(11)]
    yield "square_symmetric_weights", "x y weight", [(float(x), float(x * x), w) for x, w in
                                                     zip(range(-5, 6), weights + weights[::-1])]


def fits():
    yield "four_points", 1, {}
    yield "three_x", 1, {}
    yield "three_x_weighted", 2, {}
    yield "abs_x", 1, {}
    yield "abs_x", 2, {}
    yield "x3_minus_x", 3, {}
    yield "product_0_1_2", 3, {}
    for order in range(1, 10):
        yield "cos3x_symmetric", order, {}
    yield "x_plus_x2", 2, {}
    yield "x_plus_x2", 2, {1: 1.0}
    yield "poly10_exact", 10, {}
    yield "poly10_exact", 11, {}
    yield "poly20_rounded", 20, {}
    yield "line_far_from_0", 1, {}
    yield "line_far_from_0", 1, {0: 0.0}
    yield "square_symmetric_weights", 4, {}


def write(path, lines):
    path.write_text("".join(line + "\n" for line in lines))


def reference_name(name, order, held):
    held_part = "".join(f".fix{k}" for k in sorted(held))
    return f"{name}.o{order}{held_part}"


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, header, points in data_sets():
        write(OUT / f"{name}.txt", [header] + [" ".join(repr(float(v)) for v in point) for point in points])
    table = []
    for name, order, held in fits():
        data = OUT / f"{name}.txt"
        reference = reference_name(name, order, held)
        table.append(" ".join([name, str(order)] + [f"{k}={v!r}" for k, v in sorted(held.items())]))
        for double, suffix in ((True, ".exact"), (False, ".float.exact")):
            number = exact_fit.to_double if double else exact_fit.to_float32
            values = {k: number(repr(v)) for k, v in held.items()} or None
            lines = exact_fit.report(exact_fit.read_points(data, double), order, double, values)
            write(OUT / f"{reference}{suffix}", lines)
    write(OUT / "cases.txt", ["# NAME ORDER [K=V ...]: the data NAME.txt fitted at ORDER with x^K held at V;",
                              "# the exact solutions are NAME.oORDER[.fixK...].exact and .float.exact"] + table)


if __name__ == "__main__":
    main()
