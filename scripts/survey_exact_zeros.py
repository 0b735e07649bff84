#!/usr/bin/env python3
"""Fits data whose exact least-squares coefficients include zeros, or are
far smaller than the powers' reach, with wlsfit, and checks every
coefficient against the exact solution (scripts/exact_fit.py, rational
arithmetic) under the double fit's promise (include/wlsfit/polynomial_fit.h).

Usage: survey_exact_zeros.py [DRAWS]   (default 200 random draws a family)

Needs the package installed (see docs/python.md). Prints a Markdown table,
a row per family of cases: how many were fitted, how many coefficients were
within one unit in the last place of the exact one, how many needed the
clause for a negligible term, how many the clause for the reach of double-
double's rounding, how many broke the promise, and the largest error as a
power of two of the reach among the coefficients that needed that clause.
docs/accuracy.md shows its output.
"""
import math
import pathlib
import random
import sys
from collections import defaultdict
from fractions import Fraction

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import exact_fit  # noqa: E402
import wlsfit  # noqa: E402


def ulps(a, b):
    ia, ib = (int(np.array(v, np.float64).view(np.int64)) for v in (a, b))
    ia, ib = (v if v >= 0 else -(v & 0x7FFFFFFFFFFFFFFF) for v in (ia, ib))
    return abs(ia - ib)


def reach_of(fit, y):
    """sum_j |M_kj| (sum |a| + max |y|), as the header defines it."""
    terms = len(fit.chebyshev)
    slope, offset = 1 / Fraction(fit.half_width), -Fraction(fit.center) / Fraction(fit.half_width)
    t = [[Fraction(1)], [offset, slope]][:terms]
    while len(t) < terms:
        previous, before = t[-1] + [Fraction(0)], t[-2] + [Fraction(0)] * 2
        t.append([2 * offset * previous[k] + (2 * slope * previous[k - 1] if k else 0) - before[k]
                  for k in range(len(t[-1]) + 1)])
    size = sum(abs(Fraction(float(a))) for a in fit.chebyshev) + max(abs(Fraction(float(v))) for v in y)
    return [sum(abs(row[k]) for row in t if k < len(row)) * size for k in range(terms)]


def families(draws):
    yield "four points, intercept 0", [([1.0, 2, 3, 4], [1.0, 3, 2, 5], None, 1, {})]
    rows = []
    for d in range(draws):
        r = random.Random(d)
        x = [r.random() for _ in range(50)]
        rows.append((x, [3 * v for v in x], None, 1, {}))
    yield "y = 3x, 50 random x", rows
    rows = []
    for d in range(draws):
        r = random.Random(10_000 + d)
        x = [r.uniform(-100, 300) for _ in range(50)]
        w = [r.uniform(0.1, 10) for _ in range(50)]
        rows.append((x, [3 * v for v in x], w, 2, {}))
    yield "y = 3x weighted, order 2", rows
    rows = []
    for d in range(draws):
        r = random.Random(20_000 + d)
        x = [r.uniform(-100, 300) for _ in range(50)]
        rows.append((x, [3 * v + r.gauss(0, 1) for v in x], None, 1, {0: 0.0}))
    yield "y = 3x + noise, intercept held at 0", rows
    grid = [float(i) for i in range(-5, 6)]
    yield "abs(x) on -5 ... 5, orders 1 to 4", [(grid, [abs(v) for v in grid], None, o, {}) for o in range(1, 5)]
    rows = []
    for n in (21, 100):
        x = [(2 * i - (n - 1)) / (n - 1) for i in range(n)]
        rows += [(x, [math.cos(3 * v) for v in x], None, o, {}) for o in range(1, 10)]
    yield "cos(3x) on symmetric grids, orders 1 to 9", rows
    rows = []
    for n in (7, 50):
        x = [2 * i / (n - 1) for i in range(n)]
        rows.append((x, [float(Fraction(v) * (Fraction(v) - 1) * (Fraction(v) - 2)) for v in x], None, 3, {}))
    x = [float(v) for v in range(10)]
    rows.append((x, [v ** 3 - v for v in x], None, 3, {}))
    rows += [([float(v) for v in range(n)], [float(v + v * v) for v in range(n)], None, 2, {}) for n in (5, 10, 30)]
    yield "x(x-1)(x-2), x^3 - x, x + x^2", rows
    rows = []
    for o in range(0, 21):
        r = random.Random(100 + o)
        c = [r.choice([0, 0, r.randint(-9, 9)]) for _ in range(o + 1)]
        c[-1] = c[-1] or 1
        for x in ([i / 8 for i in range(-16, 17)], [r.uniform(-2, 2) for _ in range(60)]):
            y = [float(sum(ck * Fraction(v) ** k for k, ck in enumerate(c))) for v in x]
            rows.append((x, y, None, o, {}))
    yield "polynomials with zero terms, orders 0 to 20", rows
    x = [1e6 + i for i in range(11)]
    yield "y = x and y = x^2 near 1e6", [(x, x, None, 1, {}), (x, [v * v for v in x], None, 2, {})]


def survey(draws):
    print("| cases | fitted | coefficients | within 1 ulp | negligible term | within 2^-100 of the reach | broken "
          "| largest error / reach there |")
    print("|---|---|---|---|---|---|---|---|")
    for name, rows in families(draws):
        counts = defaultdict(int)
        worst = -math.inf
        for x, y, w, order, held in rows:
            points = [(Fraction(a), Fraction(b), Fraction(1 if w is None else c))
                      for a, b, c in zip(x, y, w or [1] * len(x))]
            exact = (exact_fit.exact_fit_held(points, order, {k: Fraction(v) for k, v in held.items()}) if held
                     else exact_fit.exact_fit(points, order))[0]
            try:
                fit = wlsfit.fit(np.array(x), np.array(y), order, weights=None if w is None else np.array(w),
                                 fixed=held or None)
            except ValueError:
                counts["refused"] += 1
                continue
            counts["fitted"] += 1
            curve = max(abs(sum(c * a ** k for k, c in enumerate(exact))) for a, _, _ in points)
            reach_x = max(abs(a) for a, _, _ in points)
            reach = reach_of(fit, y)
            for k, (c, got) in enumerate(zip(exact, fit.coefficients)):
                counts["coefficients"] += 1
                error = abs(Fraction(float(got)) - c)
                negligible = curve / 2 ** 53 / reach_x ** k if reach_x else curve / 2 ** 53
                if ulps(float(got), float(c)) <= 1 or k in held:
                    counts["ulp"] += 1
                elif abs(c) < negligible and error <= negligible:
                    counts["negligible"] += 1
                elif error <= reach[k] / 2 ** 100:
                    counts["reach"] += 1
                    worst = max(worst, math.log2(error / reach[k]))
                else:
                    counts["broken"] += 1
        print(f"| {name} | {counts['fitted']} of {len(rows)} | {counts['coefficients']} | {counts['ulp']} "
              f"| {counts['negligible']} | {counts['reach']} | {counts['broken']} | {f'2^{worst:.1f}' if counts['reach'] else '–'} |")


if __name__ == "__main__":
    survey(int(sys.argv[1]) if len(sys.argv) > 1 else 200)
