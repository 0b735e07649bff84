"""Fit.predict against R's predict.lm (tests/fixtures/r/*.predict, written
by scripts/r_reference.R) at the data and far outside them."""
import re
import warnings

import numpy as np
import pytest

import wlsfit
from conftest import FIXTURES, read_columns


def _r_predictions(name):
    rows, order = [], None
    for line in (FIXTURES / "r" / f"{name}.predict").read_text().splitlines():
        kind, *fields = line.split()
        if kind == "order":
            order = int(fields[0])
        elif kind == "p":
            rows.append([float(field) for field in fields])
    return order, np.array(rows)


# R's raw powers of years near 1978 hold 9 digits of co2's cubic, not 10.
@pytest.mark.parametrize("name, digits", [("cars", 1e-10), ("loblolly_ivw", 1e-10), ("co2", 1e-8)])
def test_agrees_with_predict_lm(name, digits):
    order, rows = _r_predictions(name)
    columns = read_columns(FIXTURES / "r" / f"{name}.txt")
    fit = wlsfit.fit(columns["x"], columns["y"], order, weights=columns.get("weight"))
    for level in np.unique(rows[:, 0]):
        at = rows[rows[:, 0] == level]
        x = at[:, 1]
        confidence = fit.predict(x, level=level)
        prediction = fit.predict(x, interval="prediction", level=level)
        size = np.abs(at[:, 2]) + at[:, 3]
        np.testing.assert_array_less(np.abs(confidence.value - at[:, 2]) / size, digits)
        np.testing.assert_array_less(np.abs(confidence.standard_error - at[:, 3]) / at[:, 3], digits)
        for got, column in ((confidence.lower, 4), (confidence.upper, 5), (prediction.lower, 6), (prediction.upper, 7)):
            np.testing.assert_array_less(np.abs(got - at[:, column]) / np.abs(at[:, 4:8]).max(axis=1), digits)


def test_keeps_the_shape_and_narrows_with_the_weight_of_the_new_observation():
    x = np.arange(10.0)
    fit = wlsfit.fit(x, 2 * x + np.sin(x), 1)
    grid = np.linspace(-5, 15, 12).reshape(3, 4)
    light = fit.predict(grid, interval="prediction", level=0.9)
    heavy = fit.predict(grid, interval="prediction", level=0.9, weights=1e12)
    confidence = fit.predict(grid, level=0.9)
    assert light.lower.shape == grid.shape
    np.testing.assert_array_less(heavy.upper - heavy.lower, light.upper - light.lower)
    np.testing.assert_allclose(heavy.upper - heavy.lower, confidence.upper - confidence.lower, rtol=1e-9)
    assert fit.predict(2.5).value.ndim == 0


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"level": 1.5}, "between 0 and 1"),
        ({"level": 0}, "between 0 and 1"),
        ({"interval": "tolerance"}, "confidence"),
        ({"interval": "prediction", "weights": 0.0}, "positive and finite"),
    ],
)
def test_refuses_bad_arguments(arguments, message):
    fit = wlsfit.fit(np.arange(5.0), np.array([1.0, 2.2, 2.9, 4.1, 5.0]), 1)
    with pytest.raises(ValueError, match=message):
        fit.predict(1.0, **arguments)


def test_without_a_degree_of_freedom_the_bounds_are_nan_and_a_warning_says_why():
    fit = wlsfit.fit([1.0, 2.0, 4.0], [1.0, 3.0, 2.0], 2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p = fit.predict([1.5, 3.0])
    assert np.isnan(p.lower).all() and np.isnan(p.upper).all()
    assert np.isfinite(p.value).all()
    assert [str(w.message) for w in caught] == [
        "no degree of freedom is left for an interval: there are as many points as coefficients."
    ]


def _r_fixed(name):
    fixed, coefficients, errors, values = {}, [], [], {}
    for line in (FIXTURES / "r" / f"{name}.fixed").read_text().splitlines():
        kind, *fields = line.split()
        if kind == "fix":
            fixed[int(fields[0])] = float(fields[1])
        elif kind == "c":
            coefficients.append(float(fields[1]))
        elif kind == "se":
            errors.append(float(fields[1]))
        elif kind in ("order", "sigma", "r_squared", "df"):
            values[kind] = float(fields[0])
    return fixed, np.array(coefficients), np.array(errors), values


@pytest.mark.parametrize("name", ["cars", "faithful", "loblolly_ivw"])
def test_held_coefficients_agree_with_r_in_memory_and_on_dask(name):
    fixed, coefficients, errors, r = _r_fixed(name)
    columns = read_columns(FIXTURES / "r" / f"{name}.txt")
    fit = wlsfit.fit(columns["x"], columns["y"], int(r["order"]), weights=columns.get("weight"), fixed=fixed)
    np.testing.assert_allclose(fit.coefficients, coefficients, rtol=1e-10, atol=0)
    np.testing.assert_allclose(fit.standard_deviations, errors, rtol=1e-10, atol=0)
    for power, value in fixed.items():
        assert fit.coefficients[power] == value and fit.standard_deviations[power] == 0
    assert fit.degrees_of_freedom == r["df"]
    np.testing.assert_allclose([fit.residual_standard_deviation, fit.r_squared], [r["sigma"], r["r_squared"]],
                               rtol=1e-10)
    da = pytest.importorskip("dask.array")
    on_dask = pytest.importorskip("wlsfit.dask")

    weights = columns.get("weight")
    chunked = on_dask.fit(da.from_array(columns["x"], chunks=7), da.from_array(columns["y"], chunks=7),
                              int(r["order"]), weights=None if weights is None else da.from_array(weights, chunks=7),
                              fixed=fixed)
    assert chunked.coefficients.tobytes() == fit.coefficients.tobytes()


@pytest.mark.parametrize(
    "fixed, message",
    [
        ({3: 0.0}, "the coefficient of x^3 is held, but the order of the fit is 1."),
        ({0: 1.0, 1: 2.0}, "every coefficient is held: there is nothing left to fit."),
        ({"a": 1.0}, "a held power must be an integer"),
        ([(0, 0.0)], "fixed must be a dict"),
        ({2**40: 1.0}, "^a held power must be an integer from 0 to 255, not 1099511627776.$"),
        ({-1: 1.0}, "^a held power must be an integer from 0 to 255, not -1.$"),
        ({0: None}, "^the value held for x^0 must be a number, not None.$"),
    ],
)
def test_held_coefficients_that_cannot_be_are_refused(fixed, message):
    pattern = re.escape(message.strip("^$")).join(("^", "$")) if message.startswith("^") else re.escape(message)
    with pytest.raises(ValueError, match=pattern):
        wlsfit.fit(np.arange(5.0), np.array([1.0, 2.2, 2.9, 4.1, 5.0]), 1, fixed=fixed)


def _far_cases():
    """The cases of tests/fixtures/exact_double/far_predictions.exact
    (scripts/exact_far_predictions.py): name, order, points, rows at x."""
    cases = []
    for line in (FIXTURES / "exact_double" / "far_predictions.exact").read_text().splitlines():
        kind, *fields = line.split()
        if kind == "case":
            cases.append((fields[0], int(fields[1]), [], []))
        elif kind == "point":
            cases[-1][2].append([float(f) for f in fields])
        elif kind == "at":
            cases[-1][3].append([float(f) for f in fields])
    return cases


# Far from the data, where the squares of the Chebyshev basis overflow a
# double though the standard error does not (a line at 1e155 gave inf),
# with the residual sigma and a known one of 1e-100, finite even where
# |L^-1 T| is not; float32 fits to a float's precision, with a known sigma
# of 1.
@pytest.mark.parametrize("name, order, points, rows", _far_cases(), ids=[c[0] for c in _far_cases()])
def test_standard_errors_far_from_the_data_are_the_exact_ones(name, order, points, rows):
    dtype = np.float32 if name.startswith("float_") else np.float64
    x, y, w = (np.array(column, dtype) for column in zip(*points))
    fit = wlsfit.fit(x, y, order, weights=w)
    at = np.array([row[0] for row in rows])
    tolerance = 1e-6 if dtype == np.float32 else 1e-12
    expected_se = np.array([row[2] for row in rows])
    finite = np.isfinite(expected_se)
    se = fit.standard_error(at.astype(dtype)).astype(float)
    np.testing.assert_allclose(se[finite], expected_se[finite], rtol=tolerance)
    assert np.all(np.isinf(se[~finite]))
    # A known sigma of 1e-100 for doubles; 1 for floats, whose range 1e-100 |L^-1 T| is below.
    scale, column = (1.0, 3) if dtype == np.float32 else (1e-100, 4)
    known = np.array([row[column] for row in rows])
    np.testing.assert_allclose(fit.standard_error(at.astype(dtype), scale=scale).astype(float), known,
                               rtol=tolerance)
