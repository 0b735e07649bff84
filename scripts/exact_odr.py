#!/usr/bin/env python3
"""Polynomial fits with errors in both coordinates, solved in 100-digit
arithmetic and written to 50 digits, to check the fit's answers against.

Usage: exact_odr.py [FILE]   (default tests/fixtures/odr/cases.exact)

The fit minimises S = sum_i wy_i (y_i - p(x_i + d_i))^2 + wx_i d_i^2 over
p's coefficients b and the corrections d (wx_i = inf: x_i is exact, d_i =
0). Its answer is where the gradient of S is zero; this script finds that
point by Newton's method on the whole gradient, the corrections' block of
the Hessian being diagonal, from the fit that ignores wx (through x's
weights made larger, see solve), and stops when a
step changes no coefficient beyond 1e-55 of its size. The figures reported
beside the coefficients follow the convention of orthogonal distance
regression codes: the residual variance S / (n - p), the unscaled
covariance (the inverse of the reduced Gauss-Newton matrix
sum_i wx wy / (wx + wy p'(t)^2) phi(t) phi(t)^T at t = x + d), and the
standard deviations sqrt(diag(cov) * residual variance).

Each case is written as "case NAME ORDER N", its points as "point X Y WX
WY" (doubles, repr), then "beta", "sd_beta", "cov_beta" rows and "res_var",
"sum_square" as 50-digit decimals, and "delta I VALUE" for each point.
York's lines follow as "york NAME N", "point X Y WX WY R" and their
figures, a row each.
"""
import math
import pathlib
import sys

import mpmath

# x far from 0 puts the power basis' coefficients far apart: 100 digits keep
# 55 of each through the cancellation.
mpmath.mp.dps = 100
TOLERANCE = mpmath.mpf(10) ** -55

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _pearson_york():
    """Pearson's points with York's weights (York 1966), the classic test
    of a line with errors in both coordinates."""
    x = [0.0, 0.9, 1.8, 2.6, 3.3, 4.4, 5.2, 6.1, 6.5, 7.4]
    y = [5.9, 5.4, 4.4, 4.6, 3.5, 3.7, 2.8, 2.8, 2.4, 1.5]
    wx = [1000.0, 1000.0, 500.0, 800.0, 200.0, 80.0, 60.0, 20.0, 1.8, 1.0]
    wy = [1.0, 1.8, 4.0, 8.0, 20.0, 20.0, 70.0, 70.0, 100.0, 500.0]
    return list(zip(x, y, wx, wy))


def _cubic(count, shift, sigma_ratio, exact_point=None):
    """A cubic through noisy points, x shifted by shift, with sigma_x
    sigma_ratio times sigma_y; the noise is a fixed sequence (no generator
    whose stream could change)."""
    points = []
    for i in range(count):
        u = -1 + 2 * i / (count - 1)
        noise_x = 0.05 * math.sin(7.3 * i + 0.4)
        noise_y = 0.05 * math.cos(5.1 * i + 1.3)
        x = shift + u + noise_x
        y = 1 + u - 0.5 * u ** 2 + 0.25 * u ** 3 + noise_y
        wx = 1 / (sigma_ratio * 0.05) ** 2
        wy = 1 / 0.05 ** 2
        points.append((x, y, math.inf if i == exact_point else wx, wy))
    return points


def _pearson_sigmas(reversed_axes=False):
    """Pearson's points with the standard deviations of scipy's own test of
    its orthogonal distance regression (test_odr.py, test_pearson), and the
    same with x and y swapped, which that test also fits."""
    x = [0.0, 0.9, 1.8, 2.6, 3.3, 4.4, 5.2, 6.1, 6.5, 7.4]
    y = [5.9, 5.4, 4.4, 4.6, 3.5, 3.7, 2.8, 2.8, 2.4, 1.5]
    sx = [0.03, 0.03, 0.04, 0.035, 0.07, 0.11, 0.13, 0.22, 0.74, 1.0]
    sy = [1.0, 0.74, 0.5, 0.35, 0.22, 0.22, 0.12, 0.12, 0.1, 0.04]
    if reversed_axes:
        x, y, sx, sy = y, x, sy, sx
    return [(a, b, 1 / (c * c), 1 / (d * d)) for a, b, c, d in zip(x, y, sx, sy)]


def _exact_line():
    """2x + 3 at 50 points of [0, 10], every weight 1, as in scipy's
    test_ticket_1253: S is only the rounding of y, and the fit must still
    settle."""
    return [(10 * i / 49, 2 * (10 * i / 49) + 3, 1.0, 1.0) for i in range(50)]


CASES = [
    ("pearson_york", 1, _pearson_york()),
    ("pearson_scipy", 1, _pearson_sigmas()),
    ("pearson_scipy_reversed", 1, _pearson_sigmas(reversed_axes=True)),
    ("exact_line", 1, _exact_line()),
    ("cubic", 3, _cubic(21, 0.0, 1.0)),
    ("cubic_far", 3, _cubic(21, 1000.0, 1.0)),
    ("cubic_ratio_1e-6", 3, _cubic(21, 0.0, 1e-6)),
    ("cubic_ratio_1e2", 3, _cubic(21, 0.0, 1e2)),
    # A cubic can reach every y by moving x alone: with x this uncertain only a
    # line has one answer.
    ("line_ratio_1e6", 1, _cubic(21, 0.0, 1e6)),
    ("cubic_exact_x", 3, _cubic(21, 0.0, 1.0, exact_point=10)),
    ("quadratic", 2, _cubic(15, 2.0, 0.5)),
]


# York's lines: (name, points as (x, y, wx, wy, r)), r the correlation of a
# point's x and y errors.
YORK_CASES = [
    ("pearson_york", [p + (0.0,) for p in _pearson_york()]),
    ("pearson_york_correlated", [p + (c,) for p, c in zip(_pearson_york(),
                                                            [0.0, 0.5, -0.5, 0.9, -0.9, 0.2, -0.2, 0.7, 0.0, -0.7])]),
]


def york_line(points):
    """York's solution (York et al. 2004, "Unified equations for the slope,
    intercept, and standard errors of the best straight line"): the slope
    iterated to its fixed point, then the intercept, their standard errors
    and covariance and the goodness of fit S / (n - 2). With every r = 0 its
    line is the fit of the polynomial cases."""
    ox = [mpmath.mpf(p[2]) for p in points]
    oy = [mpmath.mpf(p[3]) for p in points]
    r = [mpmath.mpf(p[4]) for p in points]
    x = [mpmath.mpf(p[0]) for p in points]
    y = [mpmath.mpf(p[1]) for p in points]
    alpha = [mpmath.sqrt(a * c) for a, c in zip(ox, oy)]
    b = weighted_fit([(p[0], p[1], None, p[3]) for p in points], 2)[1]

    def figures(b):
        w = [a * c / (a + b * b * c - 2 * b * ri * al) for a, c, ri, al in zip(ox, oy, r, alpha)]
        xm = sum(wi * xi for wi, xi in zip(w, x)) / sum(w)
        ym = sum(wi * yi for wi, yi in zip(w, y)) / sum(w)
        u = [xi - xm for xi in x]
        v = [yi - ym for yi in y]
        beta = [wi * (ui / c + b * vi / a - (b * ui + vi) * ri / al)
                for wi, ui, vi, a, c, ri, al in zip(w, u, v, ox, oy, r, alpha)]
        return w, xm, ym, u, v, beta

    for _ in range(1000):
        w, xm, ym, u, v, beta = figures(b)
        new = sum(wi * bi * vi for wi, bi, vi in zip(w, beta, v)) / sum(wi * bi * ui for wi, bi, ui in zip(w, beta, u))
        if abs(new - b) <= TOLERANCE * abs(new):
            b = new
            break
        b = new
    else:
        raise RuntimeError("York's iteration did not converge")
    w, xm, ym, u, v, beta = figures(b)
    a = ym - b * xm
    adjusted = [xm + bi for bi in beta]
    mean_adjusted = sum(wi * xi for wi, xi in zip(w, adjusted)) / sum(w)
    var_b = 1 / sum(wi * (xi - mean_adjusted) ** 2 for wi, xi in zip(w, adjusted))
    var_a = 1 / sum(w) + mean_adjusted ** 2 * var_b
    s = sum(wi * (yi - b * xi - a) ** 2 for wi, xi, yi in zip(w, x, y))
    return {"intercept": a, "slope": b, "sd_intercept": mpmath.sqrt(var_a), "sd_slope": mpmath.sqrt(var_b),
            "covariance": -mean_adjusted * var_b, "sum_square": s, "goodness": s / (len(points) - 2)}


def basis(t, terms):
    return [t ** j for j in range(terms)]


def value(b, t):
    return sum(c * t ** j for j, c in enumerate(b))


def slope(b, t):
    return sum(j * c * t ** (j - 1) for j, c in enumerate(b) if j)


def curvature(b, t):
    return sum(j * (j - 1) * c * t ** (j - 2) for j, c in enumerate(b) if j > 1)


def weighted_fit(points, terms):
    """The fit that takes every x as exact: the start."""
    a = mpmath.zeros(terms, terms)
    r = mpmath.zeros(terms, 1)
    for x, y, _, wy in points:
        phi = basis(mpmath.mpf(x), terms)
        for j in range(terms):
            r[j] += wy * phi[j] * y
            for k in range(terms):
                a[j, k] += wy * phi[j] * phi[k]
    return list(mpmath.lu_solve(a, r))


def newton_step(points, b, d):
    """Newton's step on the gradient of S: the corrections' block is
    diagonal, so it is eliminated point by point (a Schur complement)."""
    terms = len(b)
    a = mpmath.zeros(terms, terms)
    g = mpmath.zeros(terms, 1)
    pieces = []
    for (x, y, wx, wy), di in zip(points, d):
        t = mpmath.mpf(x) + di
        r = y - value(b, t)
        phi = basis(t, terms)
        dphi = [j * t ** (j - 1) if j else mpmath.mpf(0) for j in range(terms)]
        p1 = slope(b, t)
        for j in range(terms):
            g[j] += -wy * r * phi[j]
            for k in range(terms):
                a[j, k] += wy * phi[j] * phi[k]
        if math.isinf(wx):
            pieces.append(None)
            continue
        gd = -wy * r * p1 + wx * di
        hdd = wy * (p1 ** 2 - r * curvature(b, t)) + wx
        hbd = [wy * (p1 * phi[j] - r * dphi[j]) for j in range(terms)]
        for j in range(terms):
            g[j] -= hbd[j] * gd / hdd
            for k in range(terms):
                a[j, k] -= hbd[j] * hbd[k] / hdd
        pieces.append((gd, hdd, hbd))
    step_b = mpmath.lu_solve(a, -g)
    step_d = []
    for piece in pieces:
        if piece is None:
            step_d.append(mpmath.mpf(0))
            continue
        gd, hdd, hbd = piece
        step_d.append(-(gd + sum(hbd[j] * step_b[j] for j in range(terms))) / hdd)
    return list(step_b), step_d


def objective(points, b, d):
    return sum(wy * (y - value(b, mpmath.mpf(x) + di)) ** 2 + (0 if math.isinf(wx) else wx * di ** 2)
               for (x, y, wx, wy), di in zip(points, d))


def gauss_newton_corrections(points, b, d, rounds):
    """For the coefficients given, each correction's own Newton steps: the
    start's d, so that Newton's method on the whole starts near the
    valley."""
    for _ in range(rounds):
        new = []
        for (x, y, wx, wy), di in zip(points, d):
            if math.isinf(wx):
                new.append(mpmath.mpf(0))
                continue
            t = mpmath.mpf(x) + di
            r = y - value(b, t)
            p1 = slope(b, t)
            new.append(di - (-wy * r * p1 + wx * di) / (wy * (p1 ** 2 - r * curvature(b, t)) + wx))
        d = new
    return d


def newton(points, b, d):
    for _ in range(200):
        step_b, step_d = newton_step(points, b, d)
        scale = mpmath.mpf(1)
        before = objective(points, b, d)
        while scale > mpmath.mpf(2) ** -60:
            trial_b = [c + scale * s for c, s in zip(b, step_b)]
            trial_d = [di + scale * s for di, s in zip(d, step_d)]
            if objective(points, trial_b, trial_d) <= before * (1 + mpmath.mpf(10) ** -90):
                break
            scale /= 2
        b, d = trial_b, trial_d
        if all(abs(s) <= TOLERANCE * max(abs(c), mpmath.mpf(10) ** -30) for s, c in zip(step_b, b)):
            return b, d
    raise RuntimeError("Newton's method did not converge")


def solve(points, order):
    """From the fit that takes x as exact, through x's weights made 10^12,
    10^11, ... times larger, each solution the start of the next, down to
    the weights given: where x is far less certain than y, the answer lies
    far from that start, and Newton's method alone wanders."""
    b = weighted_fit(points, order + 1)
    d = [mpmath.mpf(0)] * len(points)
    for power in range(12, -1, -1):
        scaled = [(x, y, wx * 10 ** power, wy) for x, y, wx, wy in points]
        d = gauss_newton_corrections(scaled, b, d, 20)
        b, d = newton(scaled, b, d)
    return b, d


def reported(points, b, d):
    terms = len(b)
    m = mpmath.zeros(terms, terms)
    for (x, y, wx, wy), di in zip(points, d):
        t = mpmath.mpf(x) + di
        phi = basis(t, terms)
        weight = wy if math.isinf(wx) else mpmath.mpf(wx) * wy / (wx + wy * slope(b, t) ** 2)
        for j in range(terms):
            for k in range(terms):
                m[j, k] += weight * phi[j] * phi[k]
    cov = mpmath.inverse(m)
    sum_square = objective(points, b, d)
    res_var = sum_square / (len(points) - terms)
    sd = [mpmath.sqrt(cov[j, j] * res_var) for j in range(terms)]
    return cov, sd, res_var, sum_square


def gradient_size(points, b, d):
    """The largest component of S's gradient relative to S: what "a
    stationary point" means here."""
    terms = len(b)
    g = [mpmath.mpf(0)] * terms
    worst = mpmath.mpf(0)
    for (x, y, wx, wy), di in zip(points, d):
        t = mpmath.mpf(x) + di
        r = y - value(b, t)
        for j, phi in enumerate(basis(t, terms)):
            g[j] += -2 * wy * r * phi
        if not math.isinf(wx):
            worst = max(worst, abs(-2 * wy * r * slope(b, t) + 2 * wx * di))
    return max([worst] + [abs(v) for v in g]) / objective(points, b, d)


def digits(v):
    return mpmath.nstr(v, 50, min_fixed=1, max_fixed=0)


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "tests/fixtures/odr/cases.exact"
    lines = ["# made by scripts/exact_odr.py: 50 digits of the stationary point of each case"]
    for name, order, points in CASES:
        b, d = solve(points, order)
        cov, sd, res_var, sum_square = reported(points, b, d)
        assert gradient_size(points, b, d) < mpmath.mpf(10) ** -45, name
        lines.append(f"case {name} {order} {len(points)}")
        lines += [f"point {x!r} {y!r} {wx!r} {wy!r}" for x, y, wx, wy in points]
        lines.append("beta " + " ".join(digits(c) for c in b))
        lines.append("sd_beta " + " ".join(digits(s) for s in sd))
        for j in range(len(b)):
            lines.append("cov_beta " + " ".join(digits(cov[j, k]) for k in range(len(b))))
        lines.append("res_var " + digits(res_var))
        lines.append("sum_square " + digits(sum_square))
        lines += [f"delta {i} {digits(di)}" for i, di in enumerate(d)]
    for name, points in YORK_CASES:
        line = york_line(points)
        lines.append(f"york {name} {len(points)}")
        lines += [f"point {x!r} {y!r} {wx!r} {wy!r} {r!r}" for x, y, wx, wy, r in points]
        lines += [f"{key} {digits(v)}" for key, v in line.items()]
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
