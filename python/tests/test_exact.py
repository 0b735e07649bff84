"""wlsfit.fit against the exact least-squares solutions of the C++ suite's
fixtures (rational arithmetic, scripts/exact_fit.py): doubles within one
unit in the last place of the exact values rounded, floats likewise in
float32. Wampler5 and Filip are where numpy.polyfit keeps few digits. The
table of exact_zero/ holds fits whose exact coefficients include zeros,
through every door of the package."""
import math
from fractions import Fraction

import numpy as np
import pytest

import wlsfit
from conftest import FIXTURES, Exact, read_columns, relative, ulps_apart

# name: (data under fixtures/, its .exact, order)
DOUBLE_CASES = {
    "Wampler5": ("nist/Wampler5.dat", "exact_double/nist/Wampler5.exact", 5),
    "Filip": ("nist/Filip.dat", "exact_double/nist/Filip.exact", 10),
    "timestamps": ("exact_double/timestamps.txt", "exact_double/timestamps.exact", 2),
    "sigma, x near 60000": ("exact_double/mjd_sigma.txt", "exact_double/mjd_sigma.exact", 3),
    "weights over four decades": ("exact_double/random_weighted_cubic.txt",
                                  "exact_double/random_weighted_cubic.exact", 3),
    "weights 1e15 against 1": ("exact_double/heavy_1e15.txt", "exact_double/heavy_1e15.exact", 3),
}
FLOAT_CASES = {
    "Norris": ("nist/Norris.dat", "exact/Norris.exact", 1),
    "Pontius": ("nist/Pontius.dat", "exact/Pontius.exact", 2),
    "Wampler4": ("nist/Wampler4.dat", "exact/Wampler4.exact", 5),
    "weighted cubic at x 1000": ("exact/cubic_x1000_1010.txt", "exact/cubic_x1000_1010.exact", 3),
}


def fit_fixture(data, order, dtype):
    columns = read_columns(FIXTURES / data, dtype)
    spread = {name: columns[column] for name, column in (("weights", "weight"), ("sigma", "sigma"))
              if column in columns}
    return columns["x"], wlsfit.fit(columns["x"], columns["y"], order, **spread)


def assert_exact_coefficients(fit, exact, x, significand_bits):
    expected = np.array(exact.coefficients, fit.dtype)
    negligible = exact.negligible(x, significand_bits)
    for k, (actual, rounded, precise) in enumerate(zip(fit.coefficients, expected, exact.precise)):
        if abs(precise) < negligible[k]:
            assert abs(float(actual) - float(precise)) <= negligible[k], f"x^{k}"
        else:
            assert ulps_apart(actual, rounded) <= 1, f"x^{k}: {actual!r} against {rounded!r}"


@pytest.mark.parametrize("case", DOUBLE_CASES)
def test_double_fit_is_the_exact_solution(case):
    data, reference, order = DOUBLE_CASES[case]
    x, fit = fit_fixture(data, order, np.float64)
    exact = Exact(FIXTURES / reference)
    assert fit.dtype == np.float64 and fit.coefficients.dtype == np.float64
    assert_exact_coefficients(fit, exact, x, 53)
    assert np.all(relative(fit.standard_deviations, exact.standard_deviations) < 1e-12)
    assert relative(fit.residual_standard_deviation, exact.residual_standard_deviation) < 1e-12
    assert relative(fit.r_squared, exact.r_squared) < 1e-12
    assert fit.degrees_of_freedom == exact.degrees_of_freedom == len(x) - order - 1
    assert fit.points_used == len(x)


@pytest.mark.parametrize("case", FLOAT_CASES)
def test_float32_fit_is_the_exact_solution_in_float(case):
    data, reference, order = FLOAT_CASES[case]
    x, fit = fit_fixture(data, order, np.float32)
    exact = Exact(FIXTURES / reference)
    assert fit.dtype == np.float32
    assert {a.dtype for a in (fit.coefficients, fit.standard_deviations, fit.covariance)} == {np.dtype(np.float32)}
    assert isinstance(fit.residual_standard_deviation, np.float32) and isinstance(fit.r_squared, np.float32)
    assert_exact_coefficients(fit, exact, x, 24)
    assert np.all(relative(fit.standard_deviations, exact.standard_deviations) < 1e-6)
    assert relative(fit.residual_standard_deviation, exact.residual_standard_deviation) < 1e-6
    assert fit.degrees_of_freedom == exact.degrees_of_freedom


@pytest.mark.parametrize("order", [1, 3, 6])
def test_float32_fit_is_the_double_fit_of_the_same_floats_rounded(rng, order):
    # Every coefficient well away from 0, so that each must match to the ulp.
    x = rng.uniform(2.0, 9.0, 500).astype(np.float32)
    truth = np.polynomial.Polynomial(np.arange(1.0, order + 2.0))
    y = (truth(x) * (1 + rng.normal(0, 1e-3, x.size))).astype(np.float32)
    weights = rng.uniform(0.5, 2.0, x.size).astype(np.float32)
    single = wlsfit.fit(x, y, order, weights=weights)
    double = wlsfit.fit(x.astype(np.float64), y.astype(np.float64), order, weights=weights.astype(np.float64))
    assert single.dtype == np.float32 and double.dtype == np.float64
    assert np.all(ulps_apart(single.coefficients, double.coefficients.astype(np.float32)) <= 1)
    assert np.all(relative(single.standard_deviations, double.standard_deviations) < 1e-5)
    assert relative(single.residual_standard_deviation, double.residual_standard_deviation) < 1e-5
    probe = np.linspace(2.0, 9.0, 7, dtype=np.float32)
    assert single(probe).dtype == np.float32 and single.standard_error(probe).dtype == np.float32
    np.testing.assert_allclose(single(probe), double(probe), rtol=1e-6)


def exact_zero_rows():
    """The rows of exact_zero/cases.txt: (data, order, held terms, reference)."""
    rows = []
    for line in (FIXTURES / "exact_zero" / "cases.txt").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, order, *held = line.split()
        fixed = {int(k): float(v) for k, v in (term.split("=") for term in held)}
        reference = f"exact_zero/{name}.o{order}" + "".join(f".fix{k}" for k in sorted(fixed))
        label = f"{name} order {order}" + "".join(f" x^{k} held" for k in sorted(fixed))
        rows.append(pytest.param(f"exact_zero/{name}.txt", int(order), fixed, reference, id=label))
    return rows


def power_reach(fit, y):
    """sum_j |M_kj| (sum_i |a_i| + max |y|) for each power k, M_kj the
    coefficient of x^k in T_j((x - center) / half_width): what double-double's
    rounding can reach in each coefficient, as polynomial_fit.h defines it."""
    terms = len(fit.chebyshev)
    slope, offset = 1 / Fraction(fit.half_width), -Fraction(fit.center) / Fraction(fit.half_width)
    t = [[Fraction(1)], [offset, slope]][:terms]
    while len(t) < terms:
        previous, before = t[-1], t[-2] + [Fraction(0)] * 2
        t.append([2 * offset * (previous[k] if k < len(previous) else 0) + (2 * slope * previous[k - 1] if k else 0)
                  - before[k] for k in range(len(previous) + 1)])
    size = sum(abs(Fraction(float(a))) for a in fit.chebyshev) + max(abs(Fraction(float(v))) for v in y)
    return [sum(abs(row[k]) for row in t if k < len(row)) * size for k in range(terms)]


def broken_promise(fit, exact, x, y, significand_bits):
    """The coefficients that break the fit's promise, with why: within one
    unit in the last place of the exact one; or, for an exact term below
    2^-bits of the curve's size, within that size; or, for the double fit,
    within 2^-100 of the power's reach."""
    expected = np.array(exact.coefficients, fit.dtype)
    negligible = exact.negligible(x, significand_bits)
    reach = power_reach(fit, y) if significand_bits == 53 else None
    broken = []
    for k, (actual, rounded, precise) in enumerate(zip(fit.coefficients, expected, exact.precise)):
        error = abs(Fraction(float(actual)) - precise)
        if ulps_apart(actual, rounded) <= 1 or (abs(precise) < negligible[k] and error <= negligible[k]):
            continue
        if reach is not None and error <= reach[k] / 2**100:
            continue
        broken.append(f"x^{k}: {actual!r} against {float(precise)!r}")
    return broken


def exact_zero_fit(data, order, fixed, dtype, **options):
    columns = read_columns(FIXTURES / data, dtype)
    weights = {"weights": columns["weight"]} if "weight" in columns else {}
    return columns, wlsfit.fit(columns["x"], columns["y"], order, fixed=fixed or None, **weights, **options)


@pytest.mark.parametrize("dtype, bits, suffix", [(np.float64, 53, ".exact"), (np.float32, 24, ".float.exact")],
                         ids=["double", "float"])
@pytest.mark.parametrize("data, order, fixed, reference", exact_zero_rows())
def test_exact_zeros_are_fitted_and_keep_the_promise(data, order, fixed, reference, dtype, bits, suffix):
    columns, fit = exact_zero_fit(data, order, fixed, dtype)
    exact = Exact(FIXTURES / (reference + suffix))
    assert broken_promise(fit, exact, columns["x"], columns["y"], bits) == []
    assert fit.degrees_of_freedom == exact.degrees_of_freedom
    assert abs(float(fit.r_squared) - exact.r_squared) <= (1e-12 if bits == 53 else 1e-6)


@pytest.mark.parametrize("data, order, fixed, reference", exact_zero_rows())
@pytest.mark.parametrize("loss", ["huber", "bisquare"])
@pytest.mark.filterwarnings("ignore:the robust fit did not converge")
def test_robust_fits_of_exact_zeros_are_fitted(data, order, fixed, reference, loss):
    # Each iteration is a weighted fit of the same kind; where the points lie
    # on the curve the scale is 0 and the fit is the least-squares one.
    columns, fit = exact_zero_fit(data, order, fixed, np.float64, robust=loss)
    assert np.all(np.isfinite(fit.coefficients))
    if fit.robust.zero_scale:
        _, plain = exact_zero_fit(data, order, fixed, np.float64)
        assert np.array_equal(fit.coefficients, plain.coefficients)
