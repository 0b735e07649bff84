#!/usr/bin/python3
"""Writes tests/fixtures/peers/cases.json: the cases of other projects' test
suites that a one-variable weighted polynomial fit can meet, as data and
expected numbers, each citing the test it comes from.

Only the data and the peers' expected figures are taken, as facts, with the
tolerance each peer's test applies; the peers' own code is not. Where a
peer's data are made by a formula (numpy.linspace, a seeded generator), this
script makes them the same way so that the fixture holds the very doubles the
peer fitted; the fixture is what the tests read, so they need neither this
script nor scipy, statsmodels or R.

Tolerances, as the peers state them:
  {"decimal": d}   numpy.testing.assert_almost_equal: |ours - expected| < 1.5 10^-d
  {"rtol": r, "atol": a}   numpy.testing.assert_allclose (default rtol 1e-7)
  {"rel": r}       GSL's gsl_test_rel: |ours - expected| <= r |expected|
  {"all_equal": t} R's all.equal: sum |ours - expected| / sum |expected| < t
  {"atol": a}      a printed figure, to half a unit in its last printed digit

A check may carry "needs": what has to reach main before it can pass (the
test marks it xfail, strict), and "difference": where the peer's expectation
is not ours by definition, with the proof and the value we give instead.

Run: /usr/bin/python3 scripts/peer_cases.py (numpy and mpmath: python3-mpmath); it
also prints the table of docs/accuracy.md.
"""
import json
import math
import os
import sys
from fractions import Fraction

import mpmath
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "fixtures", "peers", "cases.json")

NUMPY_POLY = "numpy/lib/tests/test_polynomial.py"
NUMPY_POLYNOMIAL = "numpy/polynomial/tests/test_polynomial.py"
NUMPY_CLASSES = "numpy/polynomial/tests/test_classes.py"
SCIPY_STATS = "scipy/stats/tests/test_stats.py"
SM_REGRESSION = "statsmodels/regression/tests/test_regression.py"
SM_PREDICT = "statsmodels/regression/tests/test_predict.py"
SM_RLM = "statsmodels/robust/tests/test_rlm.py"
R_LM_TESTS = "tests/lm-tests.R (expected output tests/lm-tests.Rout.save)"
GSL_PONTIUS = "multifit/test_pontius.c"
GSL_FILIP = "multifit/test_filip.c"
GSL_FIT = "fit/test.c"
SCIPY_MSTATS = "scipy/stats/tests/test_mstats_basic.py"

# Where each peer's tests were read.
VERSIONS = {
    "numpy": "1.24.2, Debian 12's python3-numpy",
    "scipy": "1.10.1, Debian 12's python3-scipy",
    "statsmodels": "0.13.5, Debian 12's python3-statsmodels",
    "R": "the R sources' tests/ (the saved output of R-devel r69792, 2015-12-19)",
    "GSL": "the GSL sources: multifit/ as of GSL 2.x, fit/test.c",
}



def floats(values):
    return [float(v) for v in values]


def ascending(high_first):
    """numpy.polyfit's coefficients, highest power first, as ascending powers."""
    return list(reversed(high_first))


def ascending_matrix(high_first):
    return [list(reversed(row)) for row in reversed(high_first)]


def check(quantity, value, tolerance, **extra):
    row = {"quantity": quantity, "expected": value, "tolerance": tolerance}
    row.update(extra)
    return row


def case(name, project, file, test, x, y, order, checks, **extra):
    row = {"id": name, "source": {"project": project, "version": VERSIONS[project], "file": file, "test": test},
           "x": floats(x), "y": floats(y), "order": order, "checks": checks}
    row.update(extra)
    return row


def numpy_cases():
    cases = []
    x = np.linspace(0, 2, 7)
    y = np.polyval([3., 2., 1.], x)
    err = np.array([1, -1, 1, -1, 1, -1, 1])
    w = np.arange(8, 1, -1) ** 2 / 7.0
    test = "TestPolynomial.test_polyfit"
    cases.append(case("numpy-polyfit-cov", "numpy", NUMPY_POLY, test, x, y + err, 2, [
        check("coefficients", ascending([3.8571, 0.2857, 1.619]), {"decimal": 4}),
        check("covariance", ascending_matrix([[1.4694, -2.9388, 0.8163],
                                              [-2.9388, 6.3673, -2.1224],
                                              [0.8163, -2.1224, 1.161]]), {"decimal": 4}),
    ]))
    # numpy's w multiplies the unsquared residuals: our weights are its square.
    cases.append(case("numpy-polyfit-weighted-cov", "numpy", NUMPY_POLY, test, x, y + err, 2, [
        check("coefficients", ascending([4.8927, -1.0177, 1.7768]), {"decimal": 4}),
        check("covariance", ascending_matrix([[4.3964, -5.0052, 0.4878],
                                              [-5.0052, 6.8067, -0.9089],
                                              [0.4878, -0.9089, 0.3337]]), {"decimal": 4}),
        check("unscaled_covariance", ascending_matrix([[0.1473, -0.1677, 0.0163],
                                                       [-0.1677, 0.228, -0.0304],
                                                       [0.0163, -0.0304, 0.0112]]), {"decimal": 4}),
    ], weights=floats(w * w), note="numpy's w = (8..2)^2/7 is 1/sigma; the weights here are w^2"))
    cases.append(case("numpy-polyfit-exact-quadratic", "numpy", NUMPY_POLY, test, x, y, 2, [
        check("coefficients", [1.0, 2.0, 3.0], {"decimal": 7}),
    ]))

    # The peer's order-0 fits of 4 points at x = 0: the unscaled variance of the
    # mean is 1 / sum of weights whatever y is; y is the first of its seeded columns.
    np.random.seed(123)
    y0 = np.random.normal(size=(4, 10000))[:, 0]
    for numpy_w, root in ((1.0, 0.5), (2.0, 0.25)):
        cases.append(case(f"numpy-polyfit-order0-unscaled-w{numpy_w:g}", "numpy", NUMPY_POLY, test,
                          np.zeros(4), y0, 0, [
                              check("unscaled_covariance", root, {"decimal": 7}, index=[0, 0], sqrt=True,
                                    note="the peer's np.sqrt(cov.mean()) of cov='unscaled'"),
                          ], weights=[numpy_w ** 2] * 4, note=f"numpy's w = {numpy_w:g}, our weights its square"))

    def cubic(t):
        return t * (t - 1) * (t - 2)

    def quartic(t):
        return t ** 4 + t ** 2 + 1

    test = "TestMisc.test_polyfit"
    x = np.linspace(0, 2)
    y = cubic(x)
    for order in (3, 4):
        cases.append(case(f"polynomial-polyfit-cubic-order{order}", "numpy", NUMPY_POLYNOMIAL, test, x, y, order, [
            check("values", floats(y), {"decimal": 7}, at=floats(x)),
        ]))
    keep = np.zeros_like(x)
    keep[1::2] = 1
    yw = y.copy()
    yw[0::2] = 0
    cases.append(case("polynomial-polyfit-cubic-zero-weights", "numpy", NUMPY_POLYNOMIAL, test, x, yw, 3, [
        check("coefficients", [0.0, 2.0, -3.0, 1.0], {"decimal": 7},
              note="the peer compares with its unweighted fit of x(x-1)(x-2), whose coefficients these are"),
    ], weights=floats(keep * keep)))
    x = np.linspace(-1, 1)
    y = quartic(x)
    cases.append(case("polynomial-polyfit-even-quartic", "numpy", NUMPY_POLYNOMIAL, test, x, y, 4, [
        check("values", floats(y), {"decimal": 7}, at=floats(x)),
        check("coefficients", [1.0, 0.0, 1.0, 0.0, 1.0], {"decimal": 7},
              note="the peer compares the full fit with the fit of the even terms alone"),
    ]))
    cases.append(case("polynomial-polyfit-even-terms", "numpy", NUMPY_POLYNOMIAL, test, x, y, 4, [
        check("values", floats(y), {"decimal": 7}, at=floats(x)),
        check("coefficients", [1.0, 0.0, 1.0, 0.0, 1.0], {"decimal": 7}),
    ], fixed={"1": 0.0, "3": 0.0}, note="the peer's deg=[0, 2, 4]: the odd terms held at 0"))
    x = np.linspace(0, 3)
    cases.append(case("classes-fit-cubic", "numpy", NUMPY_CLASSES, "test_fit[Polynomial]", x, cubic(x), 3, [
        check("values", floats(cubic(x)), {"decimal": 7}, at=floats(x)),
    ]))
    # The peer's noise is unseeded; any draw is an instance of its case, so a seeded one stands in.
    z = cubic(x) + np.random.RandomState(0).random_sample(x.shape) * .25
    keep = np.zeros_like(x)
    keep[::2] = 1
    cases.append(case("classes-fit-zero-weights", "numpy", NUMPY_CLASSES, "test_fit[Polynomial]", x, z, 3, [
        check("same_as_without_points",
              {"drop": [int(i) for i in np.flatnonzero(keep == 0)], "compare": ["values"]}, {"decimal": 7},
              note="the peer's Poly.fit(x[::2], z[::2], 3)(x) against Poly.fit(x, z, 3, w=w)(x)"),
    ], weights=floats(keep), note="z = x(x-1)(x-2) + 0.25 U(0, 1), the uniform draw seeded here"))
    return cases


def linregress_checks(tolerance, slope=None, intercept=None, rvalue=None, r_squared=None, pvalue=None,
                      stderr=None, intercept_stderr=None):
    checks = []
    if intercept is not None:
        checks.append(check("coefficients", intercept, tolerance, index=0))
    if slope is not None:
        checks.append(check("coefficients", slope, tolerance, index=1))
    if rvalue is not None:
        checks.append(check("rvalue", rvalue, tolerance))
    if r_squared is not None:
        checks.append(check("r_squared", r_squared, tolerance))
    if pvalue is not None:
        checks.append(check("p_values", pvalue, tolerance, index=1))
    if intercept_stderr is not None:
        checks.append(check("standard_deviations", intercept_stderr, tolerance, index=0))
    if stderr is not None:
        checks.append(check("standard_deviations", stderr, tolerance, index=1))
    return checks


def scipy_cases():
    X = np.arange(1, 10, dtype=float)
    BIG = np.arange(99999991, 100000000, dtype=float)
    ZERO = np.zeros(9)
    cases = []
    t = "TestRegression."
    cases.append(case("linregress-big-on-x", "scipy", SCIPY_STATS, t + "test_linregressBIGX", X, BIG, 1,
                      linregress_checks({"decimal": 7}, intercept=99999990.0, rvalue=1.0, stderr=0.0,
                                        intercept_stderr=0.0)))
    cases.append(case("linregress-x-on-x", "scipy", SCIPY_STATS, t + "test_regressXX", X, X, 1,
                      linregress_checks({"decimal": 7}, intercept=0.0, rvalue=1.0, stderr=0.0,
                                        intercept_stderr=0.0)))
    zero = case("linregress-zero-on-x", "scipy", SCIPY_STATS, t + "test_regressZEROX", X, ZERO, 1,
                linregress_checks({"decimal": 7}, intercept=0.0))
    zero["checks"].append(check("rvalue", 0.0, {"decimal": 7}, difference={
        "ours": 1.0,
        "why": "y is constant, so the total sum of squares is 0 and R^2 = 1 - 0/0 has no value: scipy "
               "reports r = 0, R's summary(lm(ZERO ~ X))$r.squared is NaN (R 4.2.2, run here), and the "
               "fit reports R^2 = 1, as its contract says for a constant y (include/wlsfit/polynomial_fit.h): its "
               "residuals are all 0, the fitted line is y itself."}))
    cases.append(zero)

    x = np.linspace(0, 100, 100)
    y = 0.2 * np.linspace(0, 100, 100) + 10
    y += np.sin(np.linspace(0, 20, 100))
    cases.append(case("linregress-simple", "scipy", SCIPY_STATS,
                      t + "test_regress_simple, test_regress_simple_onearg_rows", x, y, 1,
                      linregress_checks({"decimal": 7}, stderr=2.3957814497838803e-3,
                                        intercept_stderr=1.3866936078570702e-1)))
    cases.append(case("mstats-linregress-simple", "scipy", SCIPY_MSTATS, "test_regress_simple", x, y, 1,
                      linregress_checks({"decimal": 7}, slope=0.19644990055858422, intercept=10.211269918932341,
                                        stderr=0.002395781449783862, intercept_stderr=0.13866936078570702)))
    cases.append(case("linregress-against-r", "scipy", SCIPY_STATS, t + "test_regress_against_R",
                      [151, 174, 138, 186, 128, 136, 179, 163, 152, 131],
                      [63, 81, 56, 91, 47, 57, 76, 72, 62, 48], 1,
                      linregress_checks({"rtol": 1e-7, "atol": 0.0}, slope=0.6746104491292,
                                        intercept=-38.4550870760770, rvalue=math.sqrt(0.95478224775),
                                        pvalue=1.16440531074e-06, stderr=0.0519051424731,
                                        intercept_stderr=8.0490133029927),
                      note="rvalue is the peer's np.sqrt(0.95478224775), R's Multiple R-squared"))
    x = np.arange(11)
    y = np.arange(5, 16)
    y[[1, -2]] -= 1
    y[[0, -1]] += 1
    cases.append(case("linregress-pinv", "scipy", SCIPY_STATS, t + "test_linregress", x, y, 1,
                      linregress_checks({"decimal": 14}, slope=1.0, intercept=5.0, rvalue=0.98229948625750,
                                        pvalue=7.45259691e-008, stderr=0.063564172616372733,
                                        intercept_stderr=0.37605071654517686)))
    why_no_dof = ("two points and two coefficients leave no degree of freedom, so the residual variance "
                  "is 0/0: scipy reports a standard error of 0 and a p-value of 0 or 1; R's summary.lm "
                  "gives NaN for both (R 4.2.2, run here), as the agreed interface does.")
    for name, test, y_two, p in (("linregress-two-points", "test_regress_two_inputs", [3.0, 4.0], 0.0),
                                 ("linregress-two-points-horizontal", "test_regress_two_inputs_horizontal_line",
                                  [1.0, 1.0], 1.0)):
        checks = [check("p_values", p, {"decimal": 7}, index=1,
                        difference={"ours": None, "why": why_no_dof})]
        for index in (0, 1):
            checks.append(check("standard_deviations", 0.0, {"decimal": 7}, index=index,
                                difference={"ours": None, "why": why_no_dof}))
        cases.append(case(name, "scipy", SCIPY_STATS, t + test, [0.0, 1.0], y_two, 1, checks))

    norris = os.path.join(HERE, "..", "tests", "fixtures", "nist", "Norris.dat")
    nx, ny = read_columns(norris)
    cases.append(case("linregress-nist-norris", "scipy", SCIPY_STATS, t + "test_nist_norris", nx, ny, 1,
                      linregress_checks({"decimal": 7}, slope=1.00211681802045, intercept=-0.262323073774029,
                                        r_squared=0.999993745883712, pvalue=0.0, stderr=0.00042979684820,
                                        intercept_stderr=0.23281823430153),
                      note="the peer's x and y are NIST's Norris, as tests/fixtures/nist/Norris.dat"))
    a, n = 1e-71, 100000
    cases.append({"id": "linregress-negative-correlation", "source": {
        "project": "scipy", "version": VERSIONS["scipy"], "file": SCIPY_STATS,
        "test": t + "test_regress_simple_negative_cor"},
        "x": {"linspace": [a, 2 * a, n]}, "y": {"linspace": [2 * a, a, n]}, "order": 1,
        "checks": [check("rvalue", -1.0, {"decimal": 7}),
                   check("standard_deviations_finite", True, {})]})
    return cases


def student_quantile(p, dof):
    """Student's quantile at p (a decimal string, > 1/2) for dof degrees of freedom, at 50 digits."""
    with mpmath.workdps(50):
        tail = 1 - mpmath.mpf(p)
        upper_tail = lambda t: mpmath.betainc(dof / 2, 0.5, 0, dof / (dof + t * t), regularized=True) / 2 - tail
        return mpmath.findroot(upper_tail, mpmath.mpf(2))


def read_columns(path):
    xs, ys = [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts or line.startswith("#") or parts[0] == "x":
                continue
            xs.append(float(parts[0]))
            ys.append(float(parts[1]))
    return xs, ys


def statsmodels_cases():
    cases = []
    cases.append(case("wls-example", "statsmodels", SM_REGRESSION, "test_wls_example",
                      range(1, 8), [1, 3, 4, 5, 2, 3, 4], 1, [
                          check("f_statistic", 0.127337843215, {"decimal": 6}),
                          check("residual_variance", 2.44608530786 ** 2, {"decimal": 6},
                                note="the peer's 2.44608530786 ** 2, R's residual standard error squared"),
                      ], weights=floats(range(1, 8))))

    # The peer's data: made from a seeded legacy generator, kept here as the doubles it fitted.
    nsample = 50
    x1 = np.linspace(0, 20, nsample)
    design = np.c_[x1, (x1 - 5) ** 2, np.ones(nsample)]
    np.random.seed(0)
    w = np.ones(nsample)
    w[int(nsample * 6. / 10):] = 3
    y2 = design @ [0.5, -0.01, 5.] + 0.5 * w * np.random.normal(size=nsample)
    exact_t = student_quantile("0.975", 48)
    q = check("prediction_quantile", 2.0106347546964458, {"rtol": 1e-12, "atol": 0.0}, at=floats(x1),
              note="the peer's stats.t.isf(0.05/2, 48): the half-width of the 95% prediction interval "
                   "over sqrt(se^2 + s^2/w), as its upper bound = fitted + q predstd",
              difference={
                  "ours": float(exact_t),
                  "why": "the peer's quantile is 1.5e-9 (relative) off Student's 0.975 quantile for 48 degrees "
                         "of freedom: the root of the regularised incomplete beta function, at 50 digits "
                         "(mpmath), is the 'proof' here, and R's qt(0.975, 48) gives 2.0106347576242318 "
                         "(R 4.2.2); scipy 1.10's stats.t.isf(0.025, 48) still gives the peer's figure.",
                  "proof": {"method": "mpmath 50 digits: solve I_{48/(48+t^2)}(24, 1/2) / 2 = 1/40",
                            "quantile": mpmath.nstr(exact_t, 40),
                            "relative_difference": float(abs(exact_t / mpmath.mpf("2.0106347546964458") - 1))}})
    cases.append(case("predict-se-ols", "statsmodels", SM_PREDICT, "test_predict_se", x1, y2, 1, [q]))
    q_wls = dict(q, new_weights=floats(1.0 / w))
    cases.append(case("predict-se-wls", "statsmodels", SM_PREDICT, "test_predict_se", x1, y2, 1, [q_wls],
                      weights=floats(1.0 / w)))

    # An order-0 fit has no F test against the constant-only model: it is that model.
    np.random.seed(2)
    y_const = np.random.randn(20)
    cases.append(case("fvalue-only-constant", "statsmodels", SM_REGRESSION, "test_fvalue_only_constant",
                      np.zeros(20), y_const, 0, [
                          check("f_statistic", None, {}, note="the peer asserts NaN"),
                          check("f_p_value", None, {}, note="the peer asserts NaN"),
                      ], note="the peer's WLS(y, ones) with every weight 1; its HC1 covariance does not enter F's NaN"))

    rs = np.random.RandomState(1249328932)
    exog = rs.standard_normal((1000, 1))[:, 0]
    endog = exog + exog ** 2
    for loss in ("huber", "bisquare"):
        cases.append(case(f"rlm-perfect-fit-{loss}", "statsmodels", SM_RLM, "test_perfect_fit", exog, endog, 2, [
            check("coefficients", [0.0, 1.0, 1.0], {"rtol": 1e-7, "atol": 1e-8}),
        ], robust=loss))
        cases.append(case(f"rlm-perfect-const-{loss}", "statsmodels", SM_RLM, "test_perfect_const", exog,
                          np.full(1000, 3.2), 2, [
                              check("coefficients", [3.2, 0.0, 0.0], {"rtol": 1e-7, "atol": 1e-8}),
                          ], robust=loss))
    cases.append(case("rlm-perfect-fit-least-squares", "statsmodels", SM_RLM, "test_perfect_fit[LeastSquares]",
                      exog, endog, 2, [check("coefficients", [0.0, 1.0, 1.0], {"rtol": 1e-7, "atol": 1e-8})]))
    return cases


def r_cases():
    weight = [1.9, 3.1, 3.3, 4.8, 5.3, 6.1, 6.4, 7.6, 9.8, 12.4]
    depression = [2, 1, 5, 5, 20, 20, 23, 10, 30, 25]
    w0 = floats(range(10))
    # influence.measures leaves out the point of weight 0; its hat value is 0.
    hat = [0.0, 0.1277, 0.1742, 0.2613, 0.0892, 0.1114, 0.1555, 0.3510, 0.4470, 0.2826]
    terms = [-2.6692211, -2.8898179, -2.0074308, -2.0074308, 1.3015211, 1.3015211, 1.9633114, -0.9044468,
             3.5074889, 2.4045050]
    constant = 6.743646
    return [case("roller-weights-0-to-9", "R", R_LM_TESTS, "roller.lm0, roller.glm0, anova(roller.lm0)",
                 depression, weight, 1, [
                     check("leverage", hat, {"atol": 5e-5}, diagnostics=True,
                           note="influence.measures(roller.lm0)$hat, printed to 4 decimals"),
                     check("residual_variance", 29.172, {"atol": 5e-4}, note="anova: Residuals Mean Sq"),
                     check("residual_sum_of_squares", 204.20, {"atol": 5e-3}, note="anova: Residuals Sum Sq"),
                     check("f_statistic", 5.4302, {"atol": 5e-5}, note="anova: F value"),
                     check("f_p_value", 0.05259, {"atol": 5e-6}, note="anova: Pr(>F)"),
                     check("values", [constant + t for t in terms], {"atol": 5.5e-7}, at=floats(depression),
                           note="predict(roller.glm0, type = 'terms') plus its 'constant' attribute 6.743646, "
                                "each printed to 7 digits"),
                     check("same_as_without_points", {"drop": [0], "compare": ["coefficients",
                                                                               "standard_deviations"]},
                           {"all_equal": 1e-14},
                           note="all.equal(summary(roller.lm0)$coefficients, summary(roller.lm9)$coefficients, "
                                "tolerance = 1e-14): weight 0 is the point left out"),
                 ], weights=w0)]


def gsl_cases():
    cases = []
    pontius = {
        "coefficients": [0.673565789473684E-03, 0.732059160401003E-06, -0.316081871345029E-14],
        "sd": [0.107938612033077E-03, 0.157817399981659E-09, 0.486652849992036E-16],
        "chisq": 0.155761768796992E-05,
        "cov": [[2.76754385964916e-01, -3.59649122807024e-07, 9.74658869395731e-14],
                [-3.59649122807024e-07, 5.91630591630603e-13, -1.77210703526497e-19],
                [9.74658869395731e-14, -1.77210703526497e-19, 5.62573661988878e-26]],
    }
    filip = {
        "coefficients": [-1467.48961422980, -2772.17959193342, -2316.37108160893, -1127.97394098372,
                         -354.478233703349, -75.1242017393757, -10.8753180355343, -1.06221498588947,
                         -0.670191154593408E-01, -0.246781078275479E-02, -0.402962525080404E-04],
        "sd": [298.084530995537, 559.779865474950, 466.477572127796, 227.204274477751, 71.6478660875927,
               15.2897178747400, 2.23691159816033, 0.221624321934227, 0.142363763154724E-01,
               0.535617408889821E-03, 0.896632837373868E-05],
        "chisq": 0.795851382172941E-03,
        "cov": FILIP_UNSCALED_COVARIANCE,
    }
    norris_x, norris_y = read_columns(os.path.join(HERE, "..", "tests", "fixtures", "nist", "Norris.dat"))
    cases.append(case("gsl-fit-linear-norris", "GSL", GSL_FIT, "norris gsl_fit_linear", norris_x, norris_y, 1, [
        check("coefficients", [-0.262323073774029, 1.00211681802045], {"rel": 1e-10}),
        check("covariance", [[0.232818234301152 ** 2, -7.74327536339570e-05],
                             [-7.74327536339570e-05, 0.429796848199937E-03 ** 2]], {"rel": 1e-10},
              note="the peer's pow(0.232818234301152, 2) and pow(0.429796848199937E-03, 2) on the diagonal; "
                   "cov01 'computed from octave'"),
        check("residual_sum_of_squares", 26.6173985294224, {"rel": 1e-10}),
    ]))
    cases.append(case("gsl-fit-wlinear-norris", "GSL", GSL_FIT, "norris gsl_fit_wlinear", norris_x, norris_y, 1, [
        check("coefficients", [-0.262323073774029, 1.00211681802045], {"rel": 1e-10}),
        check("unscaled_covariance", [[6.92384428759429e-02, -9.89095016390515e-05],
                                      [-9.89095016390515e-05, 2.35960747164148e-07]], {"rel": 1e-10},
              note="gsl_fit_wlinear's covariance with every weight 1"),
        check("residual_sum_of_squares", 26.6173985294224, {"rel": 1e-10}),
    ], weights=[1.0] * len(norris_x)))
    # NIST's NoInt1 and NoInt2: the line through the origin, the constant held at 0.
    noint = (("noint1", list(range(60, 71)), list(range(130, 141)), 2.07438016528926, 0.165289256198347E-01,
              2.14661371686165e-05, 127.272727272727),
             ("noint2", [4, 5, 6], [3, 4, 4], 0.727272727272727, 0.420827318078432E-01, 1.29870129870130e-02,
              0.272727272727273))
    for name, x, y, slope, sd, unscaled, sumsq in noint:
        cases.append(case(f"gsl-fit-mul-{name}", "GSL", GSL_FIT, f"{name} gsl_fit_mul, {name} gsl_fit_wmul", x, y, 1, [
            check("coefficients", slope, {"rel": 1e-10}, index=1),
            check("covariance", sd ** 2, {"rel": 1e-10}, index=[1, 1],
                  note=f"the peer's pow({sd!r}, 2)"),
            check("residual_sum_of_squares", sumsq, {"rel": 1e-10}),
            check("unscaled_covariance", unscaled, {"rel": 1e-10}, index=[1, 1],
                  note="gsl_fit_wmul's cov11 with every weight 1, 'computed from octave'"),
        ], fixed={"0": 0.0}))
    for name, file, data, order, tol, cov_tol in (("pontius", GSL_PONTIUS, pontius, 2, 1e-10, 1e-10),
                                                   ("filip", GSL_FILIP, filip, 10, 1e-7, 1e-6)):
        dat = os.path.join(HERE, "..", "tests", "fixtures", "nist", name.capitalize() + ".dat")
        x, y = read_columns(dat)
        cases.append(case(f"gsl-{name}", "GSL", file, f"test_{name} (gsl_multifit_linear, gsl_multifit_wlinear)",
                          x, y, order, [
                              check("coefficients", data["coefficients"], {"rel": tol}),
                              check("standard_deviations", data["sd"], {"rel": tol}),
                              check("residual_sum_of_squares", data["chisq"], {"rel": tol},
                                    note="GSL's chisq, the sum of squared residuals"),
                              check("unscaled_covariance", data["cov"], {"rel": cov_tol},
                                    note="gsl_multifit_wlinear's covariance with every weight 1"),
                          ], note=f"the data are NIST's {name.capitalize()}, as tests/fixtures/nist/"))
    return cases


# GSL's test_filip.c: (X^T X)^-1 of Filip's powers of x, "computed using GNU Calc".
FILIP_UNSCALED_COVARIANCE = [
    [7.9269341767252183262588583867942e9, 1.4880416622254098343441063389706e10, 1.2385811858111487905481427591107e10, 6.0210784406215266653697715794241e9, 1.8936652526181982747116667336389e9, 4.0274900618493109653998118587093e8, 5.8685468011819735806180092394606e7, 5.7873451475721689084330083708901e6, 3.6982719848703747920663262917032e5, 1.3834818802741350637527054170891e4, 2.301758578713219280719633494302e2],
    [1.4880416622254098334697515488559e10, 2.7955091668548290835529555438088e10, 2.3286604504243362691678565997033e10, 1.132895006796272983689297219686e10, 3.5657281653312473123348357644683e9, 7.5893300392314445528176646366087e8, 1.1066654886143524811964131660002e8, 1.0921285448484575110763947787775e7, 6.9838139975394769253353547606971e5, 2.6143091775349597218939272614126e4, 4.3523386330348588614289505633539e2],
    [1.2385811858111487890788272968677e10, 2.3286604504243362677757802422747e10, 1.9412787917766676553608636489674e10, 9.4516246492862131849077729250098e9, 2.9771226694709917550143152097252e9, 6.3413035086730038062129508949859e8, 9.2536164488309401636559552742339e7, 9.1386304643423333815338760248027e6, 5.8479478338916429826337004060941e5, 2.1905933113294737443808429764554e4, 3.6493161325305557266196635180155e2],
    [6.0210784406215266545770691532365e9, 1.1328950067962729823273441573365e10, 9.4516246492862131792040001429636e9, 4.6053152992000107509329772255094e9, 1.4517147860312147098138030287038e9, 3.0944988323328589376402579060072e8, 4.5190223822292688669369522708712e7, 4.4660958693678497534529855690752e6, 2.8599340736122198213681258676423e5, 1.0720394998549386596165641244705e4, 1.7870937745661967319298031044424e2],
    [1.8936652526181982701620450132636e9, 3.5657281653312473058825073094524e9, 2.9771226694709917514149924058297e9, 1.451714786031214708936087401632e9, 4.5796563896564815123074920050827e8, 9.7693972414561515534525103622773e7, 1.427717861635658545863942948444e7, 1.4120161287735817621354292900338e6, 9.0484361228623960006818614875557e4, 3.394106783764852373199087455398e3, 5.6617406468519495376287407526295e1],
    [4.0274900618493109532650887473599e8, 7.589330039231444534478894935778e8, 6.3413035086730037947153564986653e8, 3.09449883233285893390542947998e8, 9.7693972414561515475770399055121e7, 2.0855726248311948992114244257719e7, 3.0501263034740400533872858749566e6, 3.0187475839310308153394428784224e5, 1.9358204633534233524477930175632e4, 7.2662989867560017077361942813911e2, 1.2129002231061036467607394277965e1],
    [5.868546801181973559370854830868e7, 1.1066654886143524778548044386795e8, 9.2536164488309401413296494869777e7, 4.5190223822292688587853853162072e7, 1.4277178616356585441556046753562e7, 3.050126303474040051574715592746e6, 4.4639982579046340884744460329946e5, 4.4212093985989836047285007760238e4, 2.8371395028774486687625333589972e3, 1.0656694507620102300567296504381e2, 1.7799982046359973175080475654123e0],
    [5.7873451475721688839974153925406e6, 1.0921285448484575071271480643397e7, 9.1386304643423333540728480344578e6, 4.4660958693678497427674903565664e6, 1.4120161287735817596182229182587e6, 3.0187475839310308117812257613082e5, 4.4212093985989836021482392757677e4, 4.3818874017028389517560906916315e3, 2.813828775753142855163154605027e2, 1.0576188138416671883232607188969e1, 1.7676976288918295012452853715408e-1],
    [3.6982719848703747742568351456818e5, 6.9838139975394768959780068745979e5, 5.8479478338916429616547638954781e5, 2.8599340736122198128717796825489e5, 9.0484361228623959793493985226792e4, 1.9358204633534233490579641064343e4, 2.8371395028774486654873647731797e3, 2.8138287757531428535592907878017e2, 1.8081118503579798222896804627964e1, 6.8005074291434681866415478598732e-1, 1.1373581557749643543869665860719e-2],
    [1.3834818802741350562839757244708e4, 2.614309177534959709397445440919e4, 2.1905933113294737352721470167247e4, 1.0720394998549386558251721913182e4, 3.3941067837648523632905604575131e3, 7.2662989867560016909534954790835e2, 1.0656694507620102282337905013451e2, 1.0576188138416671871337685672492e1, 6.8005074291434681828743281967838e-1, 2.5593857187900736057022477529078e-2, 4.2831487599116264442963102045936e-4],
    [2.3017585787132192669801658674163e2, 4.3523386330348588381716460685124e2, 3.6493161325305557094116270974735e2, 1.7870937745661967246233792737255e2, 5.6617406468519495180024059284629e1, 1.2129002231061036433003571679329e1, 1.7799982046359973135014027410646e0, 1.7676976288918294983059118597214e-1, 1.137358155774964353146460100337e-2, 4.283148759911626442000316269063e-4, 7.172253875245080423800933453952e-6],
]


def layout(cases):
    """The fixture as JSON with a line a field of each case and a line a check,
    so that a diff shows which figure changed."""
    def compact(value):
        return json.dumps(value, separators=(", ", ": "), allow_nan=False)

    blocks = []
    for c in cases:
        fields = []
        for key, value in c.items():
            if key == "checks":
                checks = ",\n".join("    " + compact(k) for k in value)
                fields.append(f'   "checks": [\n{checks}\n   ]')
            else:
                fields.append(f"   {compact(key)}: {compact(value)}")
        blocks.append("  {\n" + ",\n".join(fields) + "\n  }")
    about = compact("Cases of other projects' test suites, written by scripts/peer_cases.py; "
                    "read by python/tests/test_peers.py.")
    return '{\n "about": ' + about + ',\n "cases": [\n' + ",\n".join(blocks) + "\n ]\n}\n"


# The least-squares cases whose peer's formula has a term of 0 (the fit refused
# them before it measured such a term against the curve).
ZERO_IN_THE_FORMULA = ("polynomial-polyfit-cubic-order3", "polynomial-polyfit-cubic-order4",
                       "polynomial-polyfit-cubic-zero-weights", "polynomial-polyfit-even-quartic",
                       "classes-fit-cubic", "rlm-perfect-fit-least-squares")


def exact_solution(case):
    """The exact least-squares coefficients of the case's doubles (scripts/exact_fit.py), rounded to
    double: where the fit refuses a case, what it has to reach."""
    sys.path.insert(0, HERE)
    from exact_fit import exact_fit
    x = np.linspace(*case["x"]["linspace"]) if isinstance(case["x"], dict) else case["x"]
    weights = case.get("weights", [1.0] * len(x))
    points = [(Fraction(xi), Fraction(yi), Fraction(wi)) for xi, yi, wi in zip(x, case["y"], weights) if wi > 0]
    return [float(c) for c in exact_fit(points, case["order"])[0]]


def main():
    cases = numpy_cases() + scipy_cases() + statsmodels_cases() + r_cases() + gsl_cases()
    for c in cases:
        if c["id"] in ZERO_IN_THE_FORMULA:
            # The terms that are 0 in the peer's formula are not quite 0 in the doubles it fitted.
            c["exact_coefficients"] = exact_solution(c)
    names = [c["id"] for c in cases]
    if len(set(names)) != len(names):
        sys.exit("peer_cases.py: two cases share an id")
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write(layout(cases))
    print(f"{len(cases)} cases, {sum(len(c['checks']) for c in cases)} checks -> {os.path.normpath(OUT)}")
    print_totals(cases)


def print_totals(cases):
    """The table of docs/accuracy.md: checks per peer, by how each stands."""
    totals, waiting = {}, {}
    for c in cases:
        for k in c["checks"]:
            needs = k.get("needs", c.get("needs"))
            row = totals.setdefault(c["source"]["project"], {"cases": set(), "checks": 0, "pass": 0,
                                                             "difference": 0, "waiting": 0})
            row["cases"].add(c["id"])
            row["checks"] += 1
            if needs:
                row["waiting"] += 1
                waiting[needs] = waiting.get(needs, 0) + 1
            elif "difference" in k:
                row["difference"] += 1
            else:
                row["pass"] += 1
    print("| peer | cases | checks | pass at the peer's tolerance | deliberate difference | waiting on a feature |")
    print("|---|---|---|---|---|---|")
    for project, row in totals.items():
        print(f"| {project} | {len(row['cases'])} | {row['checks']} | {row['pass']} | {row['difference']} | "
              f"{row['waiting']} |")
    every = {key: sum(len(r["cases"]) if key == "cases" else r[key] for r in totals.values())
             for key in ("cases", "checks", "pass", "difference", "waiting")}
    print(f"| all | {every['cases']} | {every['checks']} | {every['pass']} | {every['difference']} | "
          f"{every['waiting']} |")
    print()
    for needs, count in sorted(waiting.items(), key=lambda item: -item[1]):
        print(f"- {needs}: {count}")


if __name__ == "__main__":
    main()
