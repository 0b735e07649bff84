"""Other projects' test cases run through wlsfit: numpy, scipy, statsmodels,
R and GSL, each check with the peer's own expected figure and tolerance
(tests/fixtures/peers/cases.json, written by scripts/peer_cases.py).

A check with "needs" waits on a feature or a fix not yet on this branch and
is expected to fail until it arrives (strict, so that its arrival clears the
mark). A check with "difference" is one where the peer's figure is not ours
by definition: the test holds us to our figure and asserts that the peer's
is indeed outside its tolerance, so that the row goes stale loudly. To clear
a mark, drop it in scripts/peer_cases.py and run the script again."""
import json
import math
import warnings

import numpy as np
import pytest

import wlsfit
from conftest import FIXTURES, ulps_apart

CASES = json.loads((FIXTURES / "peers" / "cases.json").read_text())["cases"]


def column(values):
    if isinstance(values, dict):
        start, stop, num = values["linspace"]
        return np.linspace(start, stop, int(num))
    return np.array(values, np.float64)


def fit_case(case, drop=None, **options):
    x, y = column(case["x"]), column(case["y"])
    weights = None if "weights" not in case else column(case["weights"])
    if drop is not None:
        keep = ~np.isin(np.arange(len(x)), np.array(drop, np.int64))
        x, y = x[keep], y[keep]
        weights = None if weights is None else weights[keep]
    fixed = {int(power): value for power, value in case.get("fixed", {}).items()} or None
    with warnings.catch_warnings():
        # A warning fails the check: a robust fit that has not converged does not meet the peer's figure.
        warnings.simplefilter("error")
        return wlsfit.fit(x, y, case["order"], weights=weights, fixed=fixed, robust=case.get("robust"), **options)


def prediction_quantile(f, check):
    at = np.array(check["at"])
    new_weights = np.array(check.get("new_weights", np.ones(len(at))))
    p = f.predict(at, interval="prediction", level=0.95, weights=new_weights)
    spread = np.sqrt(p.standard_error ** 2 + float(f.residual_standard_deviation) ** 2 / new_weights)
    return (p.upper - p.value) / spread


def quantity(case, check):
    """Our figure for the check's quantity."""
    name = check["quantity"]
    options = {"diagnostics": True} if check.get("diagnostics") else {}
    f = fit_case(case, **options)
    if name == "values":
        value = f(np.array(check["at"]))
    elif name == "rvalue":
        value = math.copysign(math.sqrt(float(f.r_squared)), float(f.coefficients[1]))
    elif name == "residual_variance":
        value = float(f.residual_standard_deviation) ** 2
    elif name == "residual_sum_of_squares":
        value = float(f.residual_standard_deviation) ** 2 * f.degrees_of_freedom
    elif name == "prediction_quantile":
        value = prediction_quantile(f, check)
    elif name == "standard_deviations_finite":
        value = bool(np.all(np.isfinite(f.standard_deviations)))
    else:
        value = getattr(f, name)
    value = np.asarray(value, np.float64)
    if check.get("sqrt"):
        value = np.sqrt(value)
    if "index" not in check:
        return value
    index = check["index"]
    return value[tuple(index)] if isinstance(index, list) else value[index]


def within(actual, expected, tolerance):
    """Whether actual meets expected as the peer's own test asserts it."""
    actual = np.asarray(actual, np.float64)
    expected = np.asarray(np.nan if expected is None else expected, np.float64)
    if expected.ndim == 0:
        # One figure for every value, as the peer's own assertion broadcasts it.
        expected = np.broadcast_to(expected, actual.shape)
    if actual.shape != expected.shape:
        return False
    if np.any(np.isnan(expected)):
        return bool(np.array_equal(np.isnan(actual), np.isnan(expected))
                    and within(actual[~np.isnan(expected)], expected[~np.isnan(expected)], tolerance))
    if not tolerance:
        return bool(np.array_equal(actual, expected))
    if "decimal" in tolerance:
        return bool(np.all(np.abs(actual - expected) < 1.5 * 10.0 ** -tolerance["decimal"]))
    if "rel" in tolerance:
        # gsl_test_rel: relative, or absolute against an expected 0.
        scale = np.where(expected == 0, 1.0, np.abs(expected))
        return bool(np.all(np.abs(actual - expected) <= tolerance["rel"] * scale))
    if "all_equal" in tolerance:
        return bool(np.sum(np.abs(actual - expected)) / np.sum(np.abs(expected)) < tolerance["all_equal"])
    return bool(np.all(np.abs(actual - expected) <= tolerance.get("atol", 0.0)
                       + tolerance.get("rtol", 1e-7) * np.abs(expected)))


def run(case, check):
    if check["quantity"] == "same_as_without_points":
        # The peer's expectation is an identity: the points of weight 0 are as good as left out.
        whole, without = fit_case(case), fit_case(case, drop=check["expected"]["drop"])
        at = column(case["x"])
        for name in check["expected"]["compare"]:
            ours, theirs = ((f(at) if name == "values" else getattr(f, name)) for f in (whole, without))
            assert within(ours, theirs, check["tolerance"]), name
        return
    ours = quantity(case, check)
    if "difference" in check:
        assert within(ours, check["difference"]["ours"], check["tolerance"]), ours
        assert not within(ours, check["expected"], check["tolerance"]), "the difference is gone: drop its mark"
        return
    assert within(ours, check["expected"], check["tolerance"]), (ours, check["expected"])


def rows():
    for case in CASES:
        for k, check in enumerate(case["checks"]):
            needs = check.get("needs", case.get("needs"))
            marks = [pytest.mark.xfail(strict=True, reason=f"needs {needs}")] if needs else []
            yield pytest.param(case, check, id=f"{case['id']}-{k}-{check['quantity']}", marks=marks)


@pytest.mark.parametrize("case, check", rows())
def test_peer_case(case, check):
    run(case, check)


def exactly_solved_cases():
    for case in CASES:
        if "exact_coefficients" in case:
            needs = case.get("needs")
            marks = [pytest.mark.xfail(strict=True, reason=f"needs {needs}")] if needs else []
            yield pytest.param(case, id=case["id"], marks=marks)


def reach(f, y):
    """Per power k, sum_j |M_kj| (sum_i |a_i| + max |y|): what double-double's
    rounding of the Chebyshev form carries into c_k (polynomial_fit.h)."""
    P = np.polynomial.Polynomial
    scaled = P([-f.center / f.half_width, 1.0 / f.half_width])
    terms = len(f.chebyshev)
    powers = np.zeros((terms, terms))
    for j in range(terms):
        coefficients = P(np.polynomial.chebyshev.cheb2poly(np.eye(terms)[j]))(scaled).coef
        powers[:len(coefficients), j] = coefficients
    return np.abs(powers).sum(axis=1) * (np.abs(f.chebyshev).sum() + np.max(np.abs(y)))


@pytest.mark.parametrize("case", exactly_solved_cases())
def test_the_peers_zeros_meet_the_exact_solution(case):
    # The peers' zeros are their formulas' (x(x-1)(x-2), x + x^2); the doubles
    # they fitted have exact solutions whose 'zero' terms are ~1e-18. The fit
    # promises those as its header states: a unit in the last place, a term
    # below 2^-53 of the curve's size within 2^-53 of that size, and never
    # further than 2^-100 of the coefficient's reach.
    f = fit_case(case)
    x, y, exact = column(case["x"]), column(case["y"]), np.array(case["exact_coefficients"])
    curve = np.max(np.abs(np.polynomial.polynomial.polyval(x, exact)))
    negligible = curve * 2.0 ** -53 / np.max(np.abs(x)) ** np.arange(len(exact))
    rounding = 2.0 ** -100 * reach(f, y)
    for k, (ours, theirs) in enumerate(zip(np.asarray(f.coefficients), exact)):
        if abs(theirs) < negligible[k]:
            assert abs(ours - theirs) <= negligible[k], f"x^{k}: {ours!r} against {theirs!r}"
        else:
            assert ulps_apart(ours, theirs) <= 1 or abs(ours - theirs) <= rounding[k], \
                f"x^{k}: {ours!r} against {theirs!r}"


def test_every_row_cites_its_source_and_tolerance():
    for case in CASES:
        assert {"project", "file", "test"} <= set(case["source"]), case["id"]
        for check in case["checks"]:
            assert "tolerance" in check and "expected" in check, case["id"]
            if "difference" in check:
                assert check["difference"]["why"], case["id"]


@pytest.mark.parametrize("actual, expected, tolerance, meets", [
    (1.00004, 1.0, {"decimal": 4}, True),
    (1.0002, 1.0, {"decimal": 4}, False),
    (1.0 + 5e-8, 1.0, {"rtol": 1e-7, "atol": 0.0}, True),
    (1.0 + 2e-7, 1.0, {"rtol": 1e-7, "atol": 0.0}, False),
    (1e-12, 0.0, {"rel": 1e-10}, True),
    ([1.0, 2.0], [1.0, 2.0 + 1e-13], {"all_equal": 1e-14}, False),
    (np.nan, None, {"decimal": 7}, True),
    (0.0, None, {"decimal": 7}, False),
    ([2.0, 2.0 + 1e-9], 2.0, {"rtol": 1e-12, "atol": 0.0}, False),
    ([1.0, 2.0], [1.0, 2.0, 3.0], {"decimal": 7}, False),
])
def test_within_reads_tolerances_as_the_peers_do(actual, expected, tolerance, meets):
    assert within(actual, expected, tolerance) is meets
