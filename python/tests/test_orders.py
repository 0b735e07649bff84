"""wlsfit.fit(..., order="auto") against R's AIC() and BIC() of weighted lm
fits (tests/fixtures/r/NAME.orders, from scripts/r_orders.R) and against
the polyfit command's --order auto, bit for bit."""
import json
import os
import pathlib
import pickle
import subprocess

import numpy as np
import pytest

import wlsfit
from conftest import FIXTURES, read_columns, relative

R_CASES = ["cars", "women", "pressure", "faithful", "co2", "airmiles", "chickweight_means", "loblolly_ivw"]


def read_orders(path):
    """max_order and, per order, (log-likelihood, AIC, BIC, sigma, R^2) of an .orders fixture."""
    max_order, rows = None, {}
    for line in path.read_text().splitlines():
        kind, *fields = line.split()
        if kind == "max_order":
            max_order = int(fields[0])
        elif kind == "o":
            rows[int(fields[0])] = [float(field) for field in fields[1:]]
    return max_order, [rows[k] for k in sorted(rows)]


def r_case(name):
    columns = read_columns(FIXTURES / "r" / f"{name}.txt")
    return columns["x"], columns["y"], columns.get("weight")


@pytest.mark.parametrize("criterion", ["bic", "aic"])
@pytest.mark.parametrize("name", R_CASES)
def test_chooses_as_r_and_scores_as_r(name, criterion):
    x, y, w = r_case(name)
    max_order, r_rows = read_orders(FIXTURES / "r" / f"{name}.orders")
    f = wlsfit.fit(x, y, "auto", weights=w, max_order=max_order, criterion=criterion)
    table = f.order_selection
    assert [score.order for score in table] == list(range(max_order + 1))
    column = 1 if criterion == "aic" else 2
    assert table.chosen == f.order == int(np.argmin([row[column] for row in r_rows]))
    assert table.criterion == criterion
    for score, (log_likelihood, aic, bic, sigma, r_squared) in zip(table, r_rows):
        assert relative(score.log_likelihood, log_likelihood) < 1e-9, (score, log_likelihood)
        assert relative(score.aic, aic) < 1e-9 and relative(score.bic, bic) < 1e-9, score
        assert relative(score.residual_standard_deviation, sigma) < 1e-9, score
        assert score.r_squared == pytest.approx(r_squared, rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("name", ["cars", "loblolly_ivw", "pressure"])
def test_the_fit_chosen_is_the_fit_of_that_order(name):
    x, y, w = r_case(name)
    chosen = wlsfit.fit(x, y, "auto", weights=w)
    alone = wlsfit.fit(x, y, chosen.order, weights=w)
    for field in ("coefficients", "standard_deviations", "covariance", "residual_standard_deviation", "r_squared",
                  "chebyshev", "chebyshev_covariance"):
        assert np.array_equal(getattr(chosen, field), getattr(alone, field)), field
    assert alone.order_selection is None


def polyfit_command():
    given = os.environ.get("POLYFIT")
    built = pathlib.Path(__file__).resolve().parents[2] / "build" / "default" / "polyfit"
    command = pathlib.Path(given) if given else built
    if not command.exists():
        pytest.skip(f"no polyfit command at {command} (build the default preset, or set POLYFIT)")
    return command


# name: (fixture, polyfit's options, wlsfit.fit's keywords of its columns and options)
COMMAND_CASES = {
    "cars, default bound": ("r/cars.txt", [], {}),
    "cars by AIC to order 6": ("r/cars.txt", ["--criterion", "aic", "--max-order", "6"],
                               {"criterion": "aic", "max_order": 6}),
    "weights": ("r/loblolly_ivw.txt", ["--weight", "3"], {"weights": "weight"}),
    "sigma, x far from 0": ("exact_double/mjd_sigma.txt", ["--sigma", "3", "--max-order", "5"],
                            {"sigma": "sigma", "max_order": 5}),
    "Filip to order 10": ("nist/Filip.dat", ["--max-order", "10"], {"max_order": 10}),
    "few distinct x": ("r/pressure.txt", ["--max-order", "30"], {"max_order": 30}),
}


@pytest.mark.parametrize("case", COMMAND_CASES)
def test_same_bits_as_the_command(case):
    path, options, keywords = COMMAND_CASES[case]
    path = FIXTURES / path
    run = subprocess.run([str(polyfit_command()), "--order", "auto", "--format", "json", *options, str(path)],
                         capture_output=True, text=True, check=True)
    report = json.loads(run.stdout)
    columns = read_columns(path)
    keywords = {name: columns[value] if name in ("weights", "sigma") else value for name, value in keywords.items()}
    f = wlsfit.fit(columns["x"], columns["y"], "auto", **keywords)
    # Every number the command prints reads back as the same double.
    assert f.coefficients.tolist() == report["coefficients"]
    assert f.standard_deviations.tolist() == report["standard_deviations"]
    assert float(f.residual_standard_deviation) == report["residual_standard_deviation"]
    selection = report["order_selection"]
    assert (f.order_selection.chosen, f.order_selection.criterion) == (selection["chosen"], selection["criterion"])
    assert len(f.order_selection) == len(selection["orders"])
    for score, printed in zip(f.order_selection, selection["orders"]):
        assert (score.order, score.aic, score.bic, score.residual_standard_deviation, score.r_squared) == (
            printed["order"], printed["aic"], printed["bic"], printed["residual_standard_deviation"],
            printed["r_squared"])


def test_the_table_says_where_it_stops():
    x = np.repeat([1.0, 2.0, 3.0, 4.0], 3)
    y = 0.5 + 0.3 * x + x**2 + np.array([0.1, -0.1, 0.05, 0.02, -0.07, 0.03, -0.05, 0.08, 0.01, 0.04, -0.02, -0.06])
    f = wlsfit.fit(x, y, "auto", max_order=8)
    assert len(f.order_selection) == 4
    assert f.order_selection.limit == "the table stops at order 3: there are only 4 distinct x of positive weight."
    assert wlsfit.fit(x, y, "auto", max_order=2).order_selection.limit == ""


def test_float32_chooses_on_the_doubles_and_rounds_the_fit():
    columns = read_columns(FIXTURES / "r" / "loblolly_ivw.txt", np.float32)
    single = wlsfit.fit(columns["x"], columns["y"], "auto", weights=columns["weight"])
    double = wlsfit.fit(*(columns[name].astype(np.float64) for name in ("x", "y")), "auto",
                        weights=columns["weight"].astype(np.float64))
    assert single.dtype == np.float32 and single.coefficients.dtype == np.float32
    assert np.array_equal(single.coefficients, double.coefficients.astype(np.float32))
    assert np.array_equal(single.standard_deviations, double.standard_deviations.astype(np.float32))
    assert tuple(single.order_selection) == tuple(double.order_selection)


def test_omitted_nans_are_as_if_never_given(rng):
    x, y, _ = r_case("cars")
    w = rng.uniform(0.5, 2, len(x))
    holed_x, holed_y, holed_w = x.copy(), y.copy(), w.copy()
    holed_x[3], holed_y[10], holed_w[20] = np.nan, np.nan, np.nan
    f = wlsfit.fit(holed_x, holed_y, "auto", weights=holed_w, nan_policy="omit")
    kept = np.ones(len(x), bool)
    kept[[3, 10, 20]] = False
    expected = wlsfit.fit(x[kept], y[kept], "auto", weights=w[kept])
    assert f.points_omitted == 3
    assert np.array_equal(f.coefficients, expected.coefficients)
    assert tuple(f.order_selection) == tuple(expected.order_selection)


def test_every_thread_count_gives_the_bits_of_one(rng):
    n = 300_000  # beyond the 2^17 points from which the fits take threads
    x = rng.uniform(-3, 3, n)
    y = 1 - x + 0.25 * x**3 + rng.normal(0, 0.5, n)
    w = rng.uniform(0.5, 2, n)
    one = wlsfit.fit(x, y, "auto", weights=w, threads=1)
    for threads in (2, 3, None):
        other = wlsfit.fit(x, y, "auto", weights=w, threads=threads)
        assert np.array_equal(other.coefficients, one.coefficients), threads
        assert tuple(other.order_selection) == tuple(one.order_selection), threads


def test_the_table_pickles_with_its_fit():
    x, y, w = r_case("cars")
    f = wlsfit.fit(x, y, "auto", max_order=4)
    again = pickle.loads(pickle.dumps(f))
    assert tuple(again.order_selection) == tuple(f.order_selection)
    assert (again.order_selection.chosen, again.order_selection.criterion, again.order_selection.limit) == (
        f.order_selection.chosen, f.order_selection.criterion, f.order_selection.limit)
    assert np.array_equal(again.coefficients, f.coefficients)


@pytest.mark.parametrize("arguments, message", [
    (dict(fixed={0: 0.0}), "fixed needs a given order"),
    (dict(robust="huber"), "robust needs a given order"),
    (dict(criterion="cp"), 'criterion must be "bic" or "aic"'),
    (dict(max_order=256), "max_order must be an integer from 0 to 255"),
    (dict(max_order=-1), "max_order must be an integer from 0 to 255"),
    (dict(max_order=2.5), "max_order must be an integer from 0 to 255"),
    (dict(order=2, max_order=3), 'max_order needs order="auto"'),
    (dict(order=2, criterion="aic"), 'criterion needs order="auto"'),
    (dict(order="automatic"), 'order must be an integer from 0 to 255 or "auto"'),
    (dict(x=[1.0], y=[2.0]), "choosing an order needs 2 points of positive weight or more"),
    (dict(weights=[1, 1, 1, 1, -1, 1]), "point 4 has a negative weight"),
], ids=lambda value: value if isinstance(value, str) and len(value) < 20 else None)
def test_refusals_say_why(arguments, message):
    call = {"x": [0.0, 1, 2, 3, 4, 5], "y": [1.0, 2, 0, 4, 3, 5], "order": "auto", **arguments}
    with pytest.raises(ValueError, match=message):
        wlsfit.fit(call.pop("x"), call.pop("y"), call.pop("order"), **call)
