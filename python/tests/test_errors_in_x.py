"""wlsfit.fit(..., sigma_x=) and wlsfit.york_line against the 50-digit
stationary points of tests/fixtures/odr/cases.exact (scripts/exact_odr.py),
against York's published figures, and against scipy.odr's answers stored in
tests/fixtures/odr/scipy.txt (scripts/odr_peers.py)."""
import functools
import math
import pickle
import re
from fractions import Fraction

import numpy as np
import pytest

import wlsfit
from conftest import FIXTURES


def _read(path):
    """{name: {key: [Fraction, ...] or [[...], ...] for cov_beta and the
    points}} of a file of cases and York's lines, each line 'key values'."""
    cases, current = {}, None
    for text in path.read_text().splitlines():
        words = text.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] in ("case", "york"):
            current = cases.setdefault(f"{words[0]} {words[1]}", {"order": int(words[2]), "point": [],
                                                                    "cov_beta": [], "delta": []})
            continue
        # A point's numbers are doubles (an exact x has the weight inf).
        values = [float(word) if words[0] == "point" else Fraction(word) for word in words[1:]]
        if words[0] in ("point", "cov_beta"):
            current[words[0]].append(values)
        elif words[0] == "delta":
            current["delta"].append(values[1])
        else:
            current[words[0]] = values
    return cases


@functools.lru_cache(maxsize=None)
def exact():
    return _read(FIXTURES / "odr" / "cases.exact")


@functools.lru_cache(maxsize=None)
def scipy_peer():
    return _read(FIXTURES / "odr" / "scipy.txt")


def columns(case):
    """x, y, sigma_x (0 for an infinite x weight) and the y weights of a case
    as doubles."""
    x, y, wx, wy = (np.array([p[k] for p in case["point"]]) for k in range(4))
    with np.errstate(divide="ignore"):
        return x, y, np.where(np.isinf(wx), 0.0, 1 / np.sqrt(wx)), wy


def relative(got, want):
    """The largest |got - want| / |want| over the entries, exactly."""
    return max(float(abs(Fraction(float(g)) - w) / abs(w)) for g, w in zip(np.ravel(got), want) if w != 0)


def covariance_distance(got, want):
    """The largest |got - want| of the covariance in units of sqrt(want_jj
    want_kk): an off-diagonal entry near 0 keeps its scale."""
    terms = len(want)
    return max(float(abs(Fraction(float(got[j, k])) - want[j][k]) / Fraction(math.sqrt(want[j][j] * want[k][k])))
               for j in range(terms) for k in range(terms))


def fit_case(name, **options):
    case = exact()[f"case {name}"]
    x, y, sigma_x, wy = columns(case)
    return case, wlsfit.fit(x, y, case["order"], weights=wy, sigma_x=sigma_x, **options)


FIT_CASES = ["pearson_york", "pearson_scipy", "pearson_scipy_reversed", "exact_line", "cubic", "cubic_far",
             "cubic_ratio_1e-6", "cubic_ratio_1e2", "line_ratio_1e6", "cubic_exact_x", "quadratic"]


# Within the C++ test's bounds: the coefficients and the residual variance
# to 1e-12, the uncertainties to 1e-10; sigma_x given as 1/sqrt(wx) moves
# each x weight by an ulp or so, far below them.
@pytest.mark.parametrize("name", FIT_CASES)
def test_fit_is_the_exact_stationary_point(name):
    case, f = fit_case(name, corrections=True)
    assert relative(f.coefficients, case["beta"]) < 1e-12
    assert f.errors_in_x.converged and f.errors_in_x.iterations >= 1
    if case["sum_square"][0] < Fraction(1, 10 ** 25):
        # Points on the line: S, the corrections and the uncertainties are
        # the rounding of y alone.
        assert f.errors_in_x.residual_variance < 1e-28
        assert np.max(np.abs(f.corrections)) < 1e-13
        return
    deltas = case["delta"]
    scale = max(abs(d) for d in deltas)
    assert max(float(abs(Fraction(float(d)) - e)) for d, e in zip(f.corrections, deltas)) < 1e-9 * float(scale)
    assert relative(f.standard_deviations, case["sd_beta"]) < 1e-10
    assert covariance_distance(f.unscaled_covariance, case["cov_beta"]) < 1e-10
    assert relative([f.errors_in_x.residual_variance], case["res_var"]) < 1e-12
    assert relative([f.errors_in_x.sum_of_squares], case["sum_square"]) < 1e-12
    assert relative([f.residual_standard_deviation ** 2], case["res_var"]) < 1e-12
    # The covariance takes s**2 of the last step's own sums, S / (n - p) to
    # the rounding of its cancellation (x near 1000: 3e-13).
    np.testing.assert_allclose(f.covariance, f.unscaled_covariance * f.errors_in_x.residual_variance, rtol=1e-12)


def plain_and_exact_x(x, y, given):
    return wlsfit.fit(x, y, 3, **given), wlsfit.fit(x, y, 3, **given, sigma_x=0.0), \
        wlsfit.fit(x, y, 3, **given, sigma_x=np.zeros(len(x)))


FIT_FIELDS = ("coefficients", "standard_deviations", "covariance", "unscaled_covariance", "chebyshev",
              "chebyshev_covariance", "residual_standard_deviation", "r_squared")


@pytest.mark.parametrize("given", [{}, {"weights": "w"}, {"sigma": "s"}, {"sigma": "s", "fixed": "held"}])
def test_every_x_exact_is_the_plain_fit_to_the_bit(given):
    rng = np.random.default_rng(4)
    x = np.sort(rng.uniform(1000, 1010, 300))
    y = 2 - 0.1 * (x - 1005) ** 3 + rng.normal(0, 0.1, x.size)
    s = rng.uniform(0.05, 0.2, x.size)
    given = {key: {"w": 1 / s ** 2, "s": s, "held": {3: -0.1, 0: 2.0}}[value] for key, value in given.items()}
    plain, scalar, array = plain_and_exact_x(x, y, given)
    for exact_x in (scalar, array):
        for name in FIT_FIELDS:
            assert np.asarray(getattr(exact_x, name)).tobytes() == np.asarray(getattr(plain, name)).tobytes(), name
        assert exact_x.degrees_of_freedom == plain.degrees_of_freedom
        assert exact_x.errors_in_x.sum_of_squares == pytest.approx(
            plain.residual_standard_deviation ** 2 * plain.degrees_of_freedom, rel=1e-13)


def core_fit(case, held):
    """FitErrorsInX itself on a case's columns, sigma_x turned into x
    weights as fit turns it."""
    x, y, sigma_x, wy = columns(case)
    with np.errstate(divide="ignore"):
        x_weight = 1 / (sigma_x * sigma_x)
    return wlsfit._core.fit_errors_in_x(x, y, x_weight, wy, case["order"], True, 0, held=held)


# Held terms go through to FitErrorsInX as given, in any order of the dict
# and with numpy's integers for powers: fit's result is the core's fit with
# the same terms to the bit.
@pytest.mark.parametrize("name, fixed", [
    ("pearson_york", {0: 5.5}),
    ("cubic", {np.int64(3): 0.25, 1: -0.5}),
    ("quadratic", {2: 0.0}),
    ("cubic_exact_x", {0: 1.0, 2: 0.0, 3: 0.5}),
])
def test_held_terms_are_the_cores_fit_to_the_bit(name, fixed):
    case, f = fit_case(name, fixed=fixed, corrections=True)
    core, sum_of_squares, variance, iterations, converged, kept = core_fit(
        case, sorted((int(k), v) for k, v in fixed.items()))
    assert core.fitted, core.error
    want = wlsfit.Fit(core)
    for field in FIT_FIELDS:
        assert np.asarray(getattr(f, field)).tobytes() == np.asarray(getattr(want, field)).tobytes(), field
    assert f.errors_in_x == (iterations, converged, sum_of_squares, variance)
    assert f.corrections.tobytes() == kept.tobytes()
    for power, value in fixed.items():
        assert f.coefficients[power] == value and f.standard_deviations[power] == 0
        assert np.isnan(f.t_values[power])
    assert f.degrees_of_freedom == len(case["point"]) - (case["order"] + 1 - len(fixed))
    assert "Held (as R's offset)" in f.summary()


# Held at the free answer's value a term leaves the free answer (to the
# rounding of the steps); held elsewhere it is the value given and S rises.
@pytest.mark.parametrize("name, power", [("pearson_york", 0), ("pearson_york", 1), ("cubic", 2),
                                         ("cubic_far", 0), ("quadratic", 1)])
def test_a_term_held_at_the_free_value_gives_the_free_answer(name, power):
    _, free = fit_case(name)
    value = float(free.coefficients[power])
    _, at_free = fit_case(name, fixed={power: value})
    np.testing.assert_allclose(at_free.coefficients, free.coefficients, rtol=1e-12)
    assert at_free.coefficients[power] == value
    assert at_free.errors_in_x.sum_of_squares == pytest.approx(free.errors_in_x.sum_of_squares, rel=1e-12)
    assert at_free.degrees_of_freedom == free.degrees_of_freedom + 1
    elsewhere = value + 3 * float(free.standard_deviations[power])
    _, held = fit_case(name, fixed={power: elsewhere})
    assert held.coefficients[power] == elsewhere and held.standard_deviations[power] == 0
    assert held.errors_in_x.sum_of_squares > free.errors_in_x.sum_of_squares * (1 + 1e-6)


def test_float32_data_are_fitted_as_the_doubles_they_are():
    case = exact()["case quadratic"]
    x, y, sigma_x, wy = (column.astype(np.float32) for column in columns(case))
    single = wlsfit.fit(x, y, 2, weights=wy, sigma_x=sigma_x)
    wide = wlsfit.fit(*(column.astype(np.float64) for column in (x, y)), 2, weights=wy.astype(np.float64),
                      sigma_x=sigma_x.astype(np.float64))
    assert single.dtype == np.float64
    assert single.coefficients.tobytes() == wide.coefficients.tobytes()
    assert single.errors_in_x == wide.errors_in_x


def test_points_left_out_are_the_fit_without_them():
    case = exact()["case cubic"]
    x, y, sigma_x, wy = columns(case)
    holed_x, holed_s = x.copy(), sigma_x.copy()
    holed_x[3], holed_s[7] = np.nan, np.nan
    masked_y = np.ma.masked_array(y, mask=np.arange(len(y)) == 11)
    got = wlsfit.fit(holed_x, masked_y, 3, weights=wy, sigma_x=holed_s, nan_policy="omit", corrections=True)
    keep = ~np.isin(np.arange(len(x)), [3, 7, 11])
    want = wlsfit.fit(x[keep], y[keep], 3, weights=wy[keep], sigma_x=sigma_x[keep], corrections=True)
    assert got.points_omitted == 3 and got.points_used == len(x) - 3
    np.testing.assert_allclose(got.coefficients, want.coefficients, rtol=1e-13)
    np.testing.assert_allclose(got.unscaled_covariance, want.unscaled_covariance, rtol=1e-12)
    assert got.errors_in_x.residual_variance == pytest.approx(want.errors_in_x.residual_variance, rel=1e-13)
    assert np.all(got.corrections[~keep] == 0)
    np.testing.assert_allclose(got.corrections[keep], want.corrections, rtol=1e-9, atol=1e-15)


def test_threads_change_no_bit():
    rng = np.random.default_rng(9)
    u = rng.uniform(-1, 1, 300_000)
    x = u + rng.normal(0, 0.02, u.size)
    y = 1 + u - 0.5 * u ** 2 + 0.25 * u ** 3 + rng.normal(0, 0.02, u.size)
    sigma = np.full(u.size, 0.02)
    one = wlsfit.fit(x, y, 3, sigma=sigma, sigma_x=0.02, threads=1)
    two = wlsfit.fit(x, y, 3, sigma=sigma, sigma_x=0.02, threads=2)
    assert one.coefficients.tobytes() == two.coefficients.tobytes()
    assert one.unscaled_covariance.tobytes() == two.unscaled_covariance.tobytes()
    assert one.errors_in_x == two.errors_in_x


def test_pickle_keeps_the_errors_in_x():
    _, f = fit_case("quadratic", corrections=True)
    back = pickle.loads(pickle.dumps(f))
    assert back.errors_in_x == f.errors_in_x
    assert back.corrections.tobytes() == f.corrections.tobytes()
    assert back.coefficients.tobytes() == f.coefficients.tobytes()
    assert "errors_in_x=True" in repr(back) and "sigma_x=" in back.summary()
    plain = pickle.loads(pickle.dumps(wlsfit.fit([0, 1, 2, 3], [1, 3, 2, 4], 1)))
    assert plain.errors_in_x is None and plain.corrections is None


def test_corrections_only_when_asked():
    _, f = fit_case("quadratic")
    assert f.corrections is None and f.errors_in_x is not None
    assert f.log_likelihood is None


X4, Y4 = [0.0, 1.0, 2.0, 3.0, 4.0], [1.0, 2.5, 2.0, 4.0, 5.5]


@pytest.mark.parametrize("options, says", [
    ({"sigma_x": -0.1}, "point 0 has a negative sigma_x (-0.1)"),
    ({"sigma_x": [0.1, np.nan, 0.1, 0.1, 0.1]}, "point 1 has a sigma_x that is not a number"),
    ({"sigma_x": [0.1, 0.1, np.inf, 0.1, 0.1]}, "point 2 has an infinite sigma_x"),
    ({"sigma_x": [0.1, 0.1, 0.1, 1e200, 0.1]}, "point 3 has a sigma_x of 1e+200"),
    ({"sigma_x": [0.1, 0.1]}, "x, y and sigma_x must have the same length, not 5, 5, 2"),
    ({"sigma_x": [[0.1] * 5]}, "sigma_x must be 1-D"),
    ({"sigma_x": 0.1, "robust": "huber"}, "sigma_x does not go with robust"),
    ({"sigma_x": 0.1, "diagnostics": True}, "sigma_x does not go with diagnostics"),
    ({"corrections": True}, "corrections needs sigma_x"),
    ({"sigma_x": 0.1, "sigma": [0.1, 0.1, -1, 0.1, 0.1]}, "point 2 has a sigma that is not positive"),
    ({"sigma_x": 0.1, "weights": [1, 1, 1, 1, np.nan]}, "point 4"),
])
def test_refusals_of_the_arguments(options, says):
    with pytest.raises(ValueError, match=says.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+")):
        wlsfit.fit(X4, Y4, 1, **options)


# A held term the fit cannot hold is refused in the words of the fit with
# exact x.
@pytest.mark.parametrize("fixed", [{2: 1.0}, {0: 1.0, 1: 2.0}, {0: np.inf}, {0: np.nan}, {-1: 0.0}, {1.5: 0.0},
                                   {0: "a"}, [(0, 1.0)]])
def test_bad_held_terms_are_refused_as_with_exact_x(fixed):
    with pytest.raises(ValueError) as exact_x:
        wlsfit.fit(X4, Y4, 1, fixed=fixed)
    with pytest.raises(ValueError, match=re.escape(str(exact_x.value))):
        wlsfit.fit(X4, Y4, 1, fixed=fixed, sigma_x=0.1)


def test_refusals_of_the_shape_and_order():
    with pytest.raises(ValueError, match="sigma_x needs a 1-D y"):
        wlsfit.fit(X4, np.column_stack([Y4, Y4]), 1, sigma_x=0.1)
    with pytest.raises(ValueError, match='sigma_x needs a given order, not "auto"'):
        wlsfit.fit(X4, Y4, "auto", sigma_x=0.1)
    # The core's refusals come back as every refusal of fit does.
    with pytest.raises(ValueError, match="distinct"):
        wlsfit.fit([1.0, 1.0, 1.0, 2.0], [1.0, 2.0, 3.0, 4.0], 2, sigma_x=0.1)


def test_a_fit_that_does_not_settle_is_refused():
    # Pearson's line takes 17 steps; allowed 3, the core refuses, and Fit
    # raises its sentence as it raises every refusal.
    x, y, sigma_x, wy = columns(exact()["case pearson_york"])
    core, _, _, iterations, converged, kept = wlsfit._core.fit_errors_in_x(
        x, y, 1 / sigma_x ** 2, wy, 1, True, 1, max_iterations=3)
    assert not core.fitted and not converged and iterations == 3 and kept is None
    with pytest.raises(ValueError, match="did not settle in 3 steps"):
        wlsfit.Fit(core)


def york_columns(case):
    x, y, wx, wy, r = (np.array([p[k] for p in case["point"]]) for k in range(5))
    return x, y, 1 / np.sqrt(wx), 1 / np.sqrt(wy), r


@pytest.mark.parametrize("name", ["pearson_york", "pearson_york_correlated"])
def test_york_line_is_the_exact_solution(name):
    case = exact()[f"york {name}"]
    x, y, sigma_x, sigma_y, r = york_columns(case)
    line = wlsfit.york_line(x, y, sigma_x, sigma_y, r if r.any() else None)
    for got, key in [(line.intercept, "intercept"), (line.slope, "slope"),
                     (line.intercept_standard_error, "sd_intercept"), (line.slope_standard_error, "sd_slope"),
                     (line.covariance, "covariance"), (line.sum_of_squares, "sum_square"),
                     (line.goodness_of_fit, "goodness")]:
        assert relative([got], case[key]) < 1e-13, key
    assert line.iterations >= 1


def test_york_line_gives_yorks_published_figures():
    # York (1966, 2004), Pearson's data with York's weights.
    x, y, sigma_x, sigma_y, _ = york_columns(exact()["york pearson_york"])
    line = wlsfit.york_line(x, y, sigma_x, sigma_y)
    assert [round(v, 4) for v in (line.intercept, line.slope, line.intercept_standard_error,
                                  line.slope_standard_error)] == [5.4799, -0.4805, 0.2950, 0.0580]
    # The same line as the fit with errors in x, whose uncertainties are
    # York's scaled by the goodness of fit.
    f = wlsfit.fit(x, y, 1, sigma=sigma_y, sigma_x=sigma_x)
    np.testing.assert_allclose(f.coefficients, [line.intercept, line.slope], rtol=1e-13)
    np.testing.assert_allclose(f.standard_deviations, np.sqrt(line.goodness_of_fit) * np.array(
        [line.intercept_standard_error, line.slope_standard_error]), rtol=1e-12)


@pytest.mark.parametrize("arguments, says", [
    (([0, 1], [1, 2], 0.1, 0.1), "at least 3 points"),
    (([0, 1, 2, 3], [1, 2, 2, 4], [0.1, 0.0, 0.1, 0.1], 0.1), "point 1 has a sigma_x of 0.0"),
    (([0, 1, 2, 3], [1, 2, 2, 4], 0.1, [0.1, 0.1, np.inf, 0.1]), "point 2 has a sigma_y of inf"),
    (([0, 1, 2, 3], [1, 2, 2, 4], 0.1, 0.1, [0, 1, 0, 0]), "correlation of point 1"),
    (([0, 1, 2, np.nan], [1, 2, 2, 4], 0.1, 0.1), "point 3 is not finite"),
    (([0, 1, 2, 3], [1, 2, 2], 0.1, 0.1), "x, y, sigma_x and sigma_y must have the same length"),
])
def test_york_line_refusals(arguments, says):
    with pytest.raises(ValueError, match=says):
        wlsfit.york_line(*arguments)


# scipy.odr (1.10, analytic Jacobians, sstol = partol = 1e-15) stops where
# its own tests of convergence are met, not at the stationary point: each
# row's bounds are what it reaches there, a few times its measured distance
# from the 50-digit answer (beta, covariance in units of its diagonal,
# res_var), so that the comparison checks the conventions (unscaled
# cov_beta, res_var = S / (n - p), sd_beta) to what scipy can say.
PEER_ROWS = [
    ("pearson_york", 1e-7, 3e-7, 1e-11),
    ("pearson_scipy", 3e-7, 1e-7, 3e-11),
    ("pearson_scipy_reversed", 2e-8, 1e-7, 1e-12),
    ("cubic", 1e-7, 5e-6, 1e-12),
    ("cubic_ratio_1e-6", 3e-7, 1e-5, 1e-12),
    ("cubic_ratio_1e2", 2e-5, 3e-5, 1e-11),
    ("cubic_exact_x", 1e-7, 5e-6, 1e-12),
    ("quadratic", 1e-6, 3e-6, 2e-12),
]


@pytest.mark.parametrize("name, beta_bound, covariance_bound, variance_bound", PEER_ROWS)
def test_fit_agrees_with_scipy_odr(name, beta_bound, covariance_bound, variance_bound):
    peer = scipy_peer()[f"case {name}"]
    _, f = fit_case(name)
    assert peer["info"][0] in (1, 2, 3)
    assert relative(f.coefficients, peer["beta"]) < beta_bound
    assert relative(f.standard_deviations, peer["sd_beta"]) < covariance_bound
    assert covariance_distance(f.unscaled_covariance, peer["cov_beta"]) < covariance_bound
    assert relative([f.errors_in_x.residual_variance], peer["res_var"]) < variance_bound


# Where scipy.odr does not reach the answer: x near 1000 (info 12, its
# Jacobian in powers of x not of full rank) and a line with sigma_x a
# million times sigma_y (info 4, its iteration limit). The fit is nearer the
# 50-digit answer than scipy by the factor given. (On points on a line,
# exact_line, scipy's coefficients are the answer to 3e-17 and its
# uncertainties the rounding of y, as the fit's are: nothing to compare.)
@pytest.mark.parametrize("name, info, factor", [
    ("cubic_far", 12, 1e10),
    ("line_ratio_1e6", 4, 1e8),
])
def test_fit_reaches_what_scipy_odr_does_not(name, info, factor):
    peer = scipy_peer()[f"case {name}"]
    case, f = fit_case(name)
    assert peer["info"][0] == info
    assert relative(f.coefficients, case["beta"]) * factor < relative(peer["beta"], case["beta"])


# scipy's own tests of scipy.odr on polynomials (scipy 1.10,
# scipy/odr/tests/test_odr.py). test_pearson fits a line to Pearson's data
# with these sigmas, and again with x and y (and their sigmas) swapped, and
# checks beta, sd_beta and cov_beta against the figures below with
# assert_array_almost_equal, 6 decimals. Those figures are where scipy.odr
# stops at its default tolerances, up to 2.3e-6 from the 50-digit answer
# (the forward intercept): the fit meets each to the decimals of its row,
# and is as far from each as the figure is from the 50-digit answer.
PEARSON_X = [0., .9, 1.8, 2.6, 3.3, 4.4, 5.2, 6.1, 6.5, 7.4]
PEARSON_Y = [5.9, 5.4, 4.4, 4.6, 3.5, 3.7, 2.8, 2.8, 2.4, 1.5]
PEARSON_SX = [.03, .03, .04, .035, .07, .11, .13, .22, .74, 1.]
PEARSON_SY = [1., .74, .5, .35, .22, .22, .12, .12, .1, .04]
SCIPY_TEST_PEARSON = [
    ("pearson_scipy", "beta", [5.4767400299231674, -0.4796082367610305], 5),
    ("pearson_scipy", "sd_beta", [0.3590121690702467, 0.0706291186037444], 6),
    ("pearson_scipy", "cov_beta", [[0.0854275622946333, -0.0161807025443155],
                                   [-0.0161807025443155, 0.003306337993922]], 6),
    ("pearson_scipy_reversed", "beta", [11.4192022410781231, -2.0850374506165474], 6),
    ("pearson_scipy_reversed", "sd_beta", [0.9820231665657161, 0.3070515616198911], 6),
    ("pearson_scipy_reversed", "cov_beta", [[0.6391799462548782, -0.1955657291119177],
                                            [-0.1955657291119177, 0.0624888159223392]], 6),
]
ODR_FIELDS = {"beta": "coefficients", "sd_beta": "standard_deviations", "cov_beta": "unscaled_covariance"}


@pytest.mark.parametrize("name, key, printed, decimals", SCIPY_TEST_PEARSON)
def test_fit_meets_scipys_pearson_figures(name, key, printed, decimals):
    columns = [np.array(c) for c in (PEARSON_X, PEARSON_Y, PEARSON_SX, PEARSON_SY)]
    x, y, sx, sy = columns if name == "pearson_scipy" else [columns[k] for k in (1, 0, 3, 2)]
    got = np.ravel(getattr(wlsfit.fit(x, y, 1, sigma=sy, sigma_x=sx), ODR_FIELDS[key]))
    printed = np.ravel(printed)
    np.testing.assert_array_almost_equal(got, printed, decimal=decimals)
    answer = np.array([float(v) for v in np.ravel(exact()[f"case {name}"][key])])
    np.testing.assert_allclose(np.abs(got - printed), np.abs(answer - printed), rtol=1e-6, atol=1e-14)


def test_fit_meets_scipys_exact_line():
    # scipy's test_ticket_1253: 2x + 3 at np.linspace(0, 10), every weight
    # 1, which scipy.odr must fit and call converged (info 2). The fit
    # settles on the line to the rounding of y.
    x = np.linspace(0, 10)
    f = wlsfit.fit(x, 2.0 * x + 3.0, 1, sigma_x=1.0)
    assert f.errors_in_x.converged
    np.testing.assert_allclose(f.coefficients, [3.0, 2.0], rtol=4 * np.finfo(float).eps)
    assert f.errors_in_x.sum_of_squares < 1e-28
