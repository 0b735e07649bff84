"""The statistics of summary.lm, logLik, AIC, BIC, residuals and hatvalues
(and MASS's summary.rlm) on wlsfit.Fit, against R on its own data sets
(tests/fixtures/r/*summary, from scripts/r_reference.R); what R's figures do
not show: no degree of freedom left, x near 1e-200, a pickle."""
import math
import pickle

import numpy as np
import pytest

import wlsfit
from conftest import FIXTURES, read_columns


def _r_summary(path):
    r = {"fixed": {}, "t": {}, "p": {}, "c": {}, "rse": {}, "points": []}
    for line in path.read_text().splitlines():
        kind, *fields = line.split()
        if kind in ("fix", "t", "p", "c", "rse"):
            r["fixed" if kind == "fix" else kind][int(fields[0])] = float(fields[1])
        elif kind == "f":
            r["f"], r["f_df"], r["f_p"] = float(fields[0]), (int(fields[1]), int(fields[2])), float(fields[3])
        elif kind == "loglik":
            r["loglik"], r["parameters"] = float(fields[0]), int(fields[1])
        elif kind == "point":
            r["points"].append([float(v) for v in fields[1:]])
        elif kind != "#":
            r[kind] = float(fields[0])
    return r


def _agrees(actual, expected, tolerance):
    actual, expected = np.asarray(actual, np.float64), np.asarray(expected, np.float64)
    assert np.array_equal(np.isnan(actual), np.isnan(expected)), (actual, expected)
    known = ~np.isnan(expected)
    assert np.all(np.abs(actual[known] - expected[known]) <= tolerance * np.abs(expected[known])), (actual, expected)


def _fit_case(name, order, fixed=None, **options):
    columns = read_columns(FIXTURES / "r" / f"{name}.txt")
    return columns, wlsfit.fit(columns["x"], columns["y"], order, weights=columns.get("weight"), fixed=fixed,
                               **options)


# co2's cubic in raw powers of the years costs R's lm its digits beyond the
# eighth, so R is a reference to 1e-7 there.
@pytest.mark.parametrize(
    "name, kind, tolerance",
    [
        ("cars", "summary", 1e-10),
        ("women", "summary", 1e-10),
        ("pressure", "summary", 1e-10),
        ("co2", "summary", 1e-7),
        ("chickweight_means", "summary", 1e-10),
        ("loblolly_ivw", "summary", 1e-10),
        ("cars", "fixed_summary", 1e-10),
        ("faithful", "fixed_summary", 1e-10),
        ("loblolly_ivw", "fixed_summary", 1e-10),
    ],
)
def test_summary_matches_r(name, kind, tolerance):
    r = _r_summary(FIXTURES / "r" / f"{name}.{kind}")
    order = len(r["t"]) - 1
    _, fit = _fit_case(name, order, r["fixed"] or None, diagnostics=True)
    _agrees(fit.t_values, [r["t"][k] for k in range(order + 1)], tolerance)
    _agrees(fit.p_values, [r["p"][k] for k in range(order + 1)], tolerance)
    _agrees([fit.adjusted_r_squared, fit.f_statistic, fit.f_p_value, fit.log_likelihood, fit.aic, fit.bic],
            [r["adj_r_squared"], r["f"], r["f_p"], r["loglik"], r["aic"], r["bic"]], tolerance)
    assert fit.f_degrees_of_freedom == r["f_df"]
    points = np.array(r["points"])
    _agrees(fit.fitted_values, points[:, 0], tolerance)
    assert np.all(np.abs(fit.residuals - points[:, 1]) <= tolerance * np.abs(points[:, 1]).max())
    _agrees(fit.leverage, points[:, 2], tolerance)
    text = fit.summary()
    assert "Coefficients:" in text and f"on {fit.degrees_of_freedom} degrees of freedom" in text
    assert ("Held (as R's offset)" in text) == bool(r["fixed"])


@pytest.mark.parametrize("name, loss", [("cars", "huber"), ("women", "bisquare"), ("loblolly_ivw", "huber")])
def test_robust_standard_deviations_match_summary_rlm(name, loss):
    r = _r_summary(FIXTURES / "r" / f"{name}.{loss}_summary")
    _, fit = _fit_case(name, len(r["rse"]) - 1, robust=loss)
    _agrees(fit.robust_standard_deviations, [r["rse"][k] for k in sorted(r["rse"])], 1e-10)
    assert fit.standard_deviations.shape == fit.robust_standard_deviations.shape
    assert "Robust SE" in fit.summary()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_no_degree_of_freedom_is_unknown_not_exact(dtype):
    x, y = np.array([0, 1, 2], dtype), np.array([1, 3, 4], dtype)
    fit = wlsfit.fit(x, y, 2, diagnostics=True)
    assert fit.degrees_of_freedom == 0
    assert math.isnan(fit.residual_standard_deviation)
    for values in (fit.standard_deviations, fit.covariance, fit.chebyshev_covariance, fit.t_values, fit.p_values,
                   fit.standard_error([0.5, 1.5])):
        assert np.isnan(values).all()
    assert math.isnan(fit.f_statistic) and math.isnan(fit.adjusted_r_squared)
    assert fit.log_likelihood == math.inf and fit.aic == -math.inf
    np.testing.assert_allclose(fit.leverage, 1, rtol=1e-6)
    assert "NaN on 0 degrees of freedom" in fit.summary()


def test_covariance_beyond_a_doubles_range_keeps_the_coefficients():
    i = np.arange(1.0, 11.0)
    y = 1 + 2 * i + 0.01 * ((i * 7) % 5 - 2)
    tiny, reference = wlsfit.fit(1e-200 * i, y, 1), wlsfit.fit(i, y, 1)
    np.testing.assert_allclose(tiny.coefficients * [1, 1e-200], reference.coefficients, rtol=1e-13)
    np.testing.assert_allclose(tiny.standard_deviations * [1, 1e-200], reference.standard_deviations, rtol=1e-12)
    assert tiny.covariance[1, 1] == np.inf and np.isfinite(tiny.covariance[0, 0])
    np.testing.assert_allclose(tiny.t_values, reference.t_values, rtol=1e-12)
    np.testing.assert_allclose(tiny.predict(5.5e-200).upper, reference.predict(5.5).upper, rtol=1e-12)


def test_the_statistics_survive_a_pickle():
    columns, fit = _fit_case("cars", 1, {0: 0.0}, robust="huber", diagnostics=True)
    back = pickle.loads(pickle.dumps(fit))
    for name in ("t_values", "p_values", "fitted_values", "residuals", "leverage", "robust_standard_deviations"):
        assert np.array_equal(getattr(back, name), getattr(fit, name), equal_nan=True), name
    assert (back.aic, back.f_statistic, back.summary()) == (fit.aic, fit.f_statistic, fit.summary())
    plain = wlsfit.fit(columns["x"], columns["y"], 1)
    assert plain.fitted_values is None and plain.robust_standard_deviations is None


@pytest.mark.parametrize("seed, size", [(1, 10), (2, 1000), (3, 50000)])
def test_the_sum_of_log_weights_is_the_exact_sum_rounded_once(seed, size):
    from fractions import Fraction
    from wlsfit import _core

    weights = np.random.default_rng(seed).lognormal(0, 30, size)
    weights[::7] = 0
    exact = sum((Fraction(math.log(w)) for w in weights if w > 0), Fraction(0))
    assert _core.sum_of_log_weights(weights) == float(exact)
    assert _core.sum_of_log_weights(weights[::-1].copy()) == float(exact)


def test_the_dask_choice_of_order_gives_the_fits_likelihood():
    dask_array = pytest.importorskip("dask.array")
    import wlsfit.dask

    columns = read_columns(FIXTURES / "r" / "loblolly_ivw.txt")
    here = wlsfit.fit(columns["x"], columns["y"], "auto", weights=columns["weight"], max_order=3)
    there = wlsfit.dask.fit(*(dask_array.from_array(columns[k], chunks=5) for k in ("x", "y")), "auto",
                            weights=dask_array.from_array(columns["weight"], chunks=5), max_order=3)
    assert (there.log_likelihood, there.aic, there.bic) == (here.log_likelihood, here.aic, here.bic)
    assert here.aic == here.order_selection[here.order].aic
