#!/usr/bin/env python3
"""Writes the double-precision reference cases in tests/fixtures/exact_double/.

Regenerate (from the top of the checkout, with Debian's Python):

    /usr/bin/python3 scripts/make_double_cases.py

For each case NAME it writes NAME.txt: a line of column names ("x y",
"x y weight" or "x y sigma", which says what the third column is), then one
point a line, every number printed by repr() so that a reader rounding
correctly (std::from_chars) gets back the very doubles drawn here; and NAME.exact, the output of
`scripts/exact_fit.py --double [--sigma] ORDER NAME.txt`: the exact
least-squares solution of those doubles, with --unscaled (the lines of
(A^T W A)^-1 at the end). It also writes nist/NAME.exact for the
NIST sets of tests/fixtures/nist/, read as doubles. The draws use
random.Random with fixed seeds, so a run writes the same bytes every time;
rerunning it must leave `git status` clean.

The cases are where a double fit is easy to get wrong: x far from zero
(timestamps, modified Julian dates, [1000, 1010]), weights so unequal that a
few points carry nearly everything (1e13, 1e15 against 1), a high order on few
points, and weights across four decades.

It also writes fixed_NAME.exact, fits with some coefficients held, each the
output of `scripts/exact_fit.py --double --fix K=V... ORDER DATA` for the
DATA and held values of HELD below: R's data sets whose held fits
scripts/r_reference.R also writes (NAME.fixed there, to compare with), a cubic
through the origin with x in [1000, 1010], where holding the constant moves
every other coefficient a long way, and the timestamps with the slope held
near its free value, an x^2 term of 3e18 left to absorb the difference.
"""
import math
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import exact_fit  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "tests" / "fixtures" / "exact_double"
NIST = ROOT / "tests" / "fixtures" / "nist"
NIST_ORDERS = {"Norris": 1, "Pontius": 2, "Wampler1": 5, "Wampler2": 5, "Wampler3": 5, "Wampler4": 5,
               "Wampler5": 5, "Filip": 10}


def timestamps():
    # A day of Unix-time readings, one a minute: x^2 ~ 3e18 leaves a naive
    # power basis nothing, and the quadratic term is small against the noise.
    rng = random.Random(1)
    x0 = 1733000000
    points = []
    for i in range(1440):
        x = float(x0 + 60 * i)
        t = x - x0
        points.append((x, 20 + 3e-5 * t - 4e-10 * t * t + rng.gauss(0, 0.1)))
    return points


def mjd_sigma():
    # Dates as modified Julian days, with each point's own standard deviation.
    rng = random.Random(2)
    points = []
    for i in range(200):
        x = 60000.12345 + i * 0.01
        t = x - 60001.1
        sigma = rng.uniform(0.05, 0.5)
        points.append((x, 12 + 0.8 * t - 0.3 * t * t + 0.05 * t ** 3 + rng.gauss(0, sigma), sigma))
    return points


def heavy(weight):
    # Three points carry all but 60/(3 weight) of the weight: the fit all but
    # passes through them, and the rest only decides what is left.
    rng = random.Random(3)
    xs = sorted(rng.uniform(-1, 3) for _ in range(60))
    heavy_points = {7, 31, 52}
    return [(x, 1 - 2 * x + 0.5 * x * x + 0.25 * x ** 3 + rng.gauss(0, 0.05), weight if i in heavy_points else 1.0)
            for i, x in enumerate(xs)]


def cubic_x1000_1010():
    rng = random.Random(4)
    points = []
    for _ in range(50):
        x = rng.uniform(1000, 1010)
        t = x - 1005
        points.append((x, 2 + 0.5 * t - 0.1 * t * t + 0.02 * t ** 3 + rng.gauss(0, 0.1), rng.uniform(0.5, 1.5)))
    return points


def order12_n20():
    # Seven degrees of freedom left: the Gram matrix of 1 ... x^12 on [-1, 2]
    # has a condition number near 1e16.
    rng = random.Random(5)
    xs = sorted(rng.uniform(-1, 2) for _ in range(20))
    return [(x, math.exp(x) * math.sin(3 * x) + rng.gauss(0, 1e-3)) for x in xs]


def random_weighted_cubic():
    # Weights over four decades; each point's noise matches its weight.
    rng = random.Random(6)
    points = []
    for _ in range(500):
        x = rng.uniform(0, 100)
        weight = 10 ** rng.uniform(-2, 2)
        y = 4 + 3 * x + 1.2 * x * x - 0.001 * x ** 3 + rng.gauss(0, 5 / math.sqrt(weight))
        points.append((x, y, weight))
    return points


def through_every_point():
    # As many points as coefficients: no degree of freedom, a residual of 0,
    # and yet (A^T W A)^-1 is all there, here with weights far from 1 and x
    # far from 0.
    return [(2000.5, 3.25, 4e6), (2001.0, -1.5, 2.5e6), (2003.25, 0.75, 1e7), (2004.0, 2.0, 8e6)]


# name: (points, order, third column is sigma)
CASES = {
    "timestamps": (timestamps, 2, False),
    "mjd_sigma": (mjd_sigma, 3, True),
    "heavy_1e13": (lambda: heavy(1e13), 3, False),
    "heavy_1e15": (lambda: heavy(1e15), 3, False),
    "cubic_x1000_1010": (cubic_x1000_1010, 3, False),
    "order12_n20": (order12_n20, 12, False),
    "random_weighted_cubic": (random_weighted_cubic, 3, False),
    "through_every_point": (through_every_point, 3, False),
}


R = ROOT / "tests" / "fixtures" / "r"

# name: (data, order, held coefficients as decimals, read as the data are)
HELD = {
    "fixed_cars": (R / "cars.txt", 1, {0: "0"}),
    "fixed_women": (R / "women.txt", 2, {0: "0"}),
    "fixed_faithful": (R / "faithful.txt", 2, {1: "0.15"}),
    "fixed_loblolly_ivw": (R / "loblolly_ivw.txt", 2, {0: "0"}),
    "fixed_cubic_x1000_1010": (OUT / "cubic_x1000_1010.txt", 3, {0: "0"}),
    "fixed_timestamps": (OUT / "timestamps.txt", 2, {1: "1.35"}),
}


def write(path, lines):
    path.write_text("".join(line + "\n" for line in lines))


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "nist").mkdir(exist_ok=True)
    for name, (make, order, sigma) in CASES.items():
        points = make()
        data = OUT / f"{name}.txt"
        header = ["x y", "x y weight", "x y sigma"][0 if len(points[0]) == 2 else 2 if sigma else 1]
        write(data, [header] + [" ".join(repr(float(v)) for v in point) for point in points])
        write(OUT / f"{name}.exact", exact_fit.report(exact_fit.read_points(data, True, sigma), order, True, unscaled=True))
    for name, order in NIST_ORDERS.items():
        points = exact_fit.read_points(NIST / f"{name}.dat", True)
        write(OUT / "nist" / f"{name}.exact", exact_fit.report(points, order, True, unscaled=True))
    for name, (data, order, held) in HELD.items():
        values = {k: exact_fit.to_double(v) for k, v in held.items()}
        write(OUT / f"{name}.exact", exact_fit.report(exact_fit.read_points(data, True), order, True, values, unscaled=True))


if __name__ == "__main__":
    main()
