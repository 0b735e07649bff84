"""Inputs as numpy and pandas users hand them over: masked arrays, nullable
pandas columns and dates, each against the fit of the same data with the
points removed by hand; the unscaled covariance; intervals for a known
sigma against R's predict.lm(scale =, df = Inf)."""
import pickle

import numpy as np
import pytest

import wlsfit
from conftest import FIXTURES, read_columns

pandas = pytest.importorskip("pandas")

FIELDS = ("coefficients", "standard_deviations", "covariance", "unscaled_covariance", "chebyshev")


def same_fit(actual, expected):
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(actual, name), getattr(expected, name), err_msg=name)
    assert actual.residual_standard_deviation == expected.residual_standard_deviation
    assert actual.points_used == expected.points_used
    assert actual.degrees_of_freedom == expected.degrees_of_freedom


@pytest.fixture
def cubic():
    columns = read_columns(FIXTURES / "exact_double" / "random_weighted_cubic.txt")
    return columns["x"][:60], columns["y"][:60], columns["weight"][:60]


DROPPED = [4, 17, 18, 41]


def masked(values, garbage):
    """values masked at DROPPED, with garbage under the mask."""
    data = np.array(values, dtype=np.asarray(values).dtype)
    data[DROPPED] = garbage
    mask = np.zeros(len(data), bool)
    mask[DROPPED] = True
    return np.ma.array(data, mask=mask)


# Which column is masked, and what lies under its mask: none of it may count.
@pytest.mark.parametrize("column, garbage", [
    ("x", 1e300), ("x", np.nan), ("y", np.inf), ("y", -3.0), ("weights", -1.0), ("weights", np.nan),
    ("sigma", 0.0), ("sigma", -2.0),
])
@pytest.mark.parametrize("nan_policy", ["raise", "omit"])
def test_masked_points_drop_out_as_numpy_ma_polyfit_drops_them(cubic, column, garbage, nan_policy):
    x, y, w = cubic
    spread = {"sigma": 1 / np.sqrt(w)} if column == "sigma" else {"weights": w}
    given = {"x": x, "y": y, **spread}
    given[column] = masked(given[column], garbage)
    fit = wlsfit.fit(given.pop("x"), given.pop("y"), 3, nan_policy=nan_policy, **given)
    kept = {name: np.delete(values, DROPPED) for name, values in {"x": x, "y": y, **spread}.items()}
    same_fit(fit, wlsfit.fit(kept.pop("x"), kept.pop("y"), 3, **kept))
    assert fit.points_omitted == len(DROPPED)
    # The points numpy.ma.polyfit fits, with its unsquared weights.
    if column in ("x", "y") and np.isfinite(garbage):
        ma_x, ma_y = (masked(x, garbage), y) if column == "x" else (x, masked(y, garbage))
        reference = np.ma.polyfit(ma_x, ma_y, 3, w=np.sqrt(w))[::-1]
        np.testing.assert_allclose(fit.coefficients, reference, rtol=1e-9)


def test_masks_on_several_columns_add_up_and_float32_stays_float32(cubic):
    x, y, w = (values.astype(np.float32) for values in cubic)
    mask_x, mask_w = np.zeros(len(x), bool), np.zeros(len(x), bool)
    mask_x[[1, 2]] = True
    mask_w[[2, 30]] = True
    fit = wlsfit.fit(np.ma.array(x, mask=mask_x), y, 2, weights=np.ma.array(w, mask=mask_w))
    assert fit.dtype == np.float32 and fit.points_omitted == 3
    keep = ~(mask_x | mask_w)
    by_hand = wlsfit.fit(x[keep], y[keep], 2, weights=w[keep])
    # The float fit sums its Gram matrix two points at a time, in double:
    # points removed move the others between the pairs, and so the last bits
    # of those sums, where a weight of 0 does not.
    for name in FIELDS:
        np.testing.assert_allclose(getattr(fit, name), getattr(by_hand, name), rtol=1e-6, err_msg=name)
    assert fit.points_used == by_hand.points_used


def with_missing(values, kind):
    """values as a pandas column with NA at DROPPED."""
    if kind == "Float64 array":
        column = pandas.array(values, dtype="Float64")
    elif kind == "Float64 Series":
        column = pandas.Series(values, dtype="Float64")
    elif kind == "object Series":
        column = pandas.Series(list(values), dtype=object)
    else:  # "Int64 Series": whole numbers
        column = pandas.Series(np.round(values).astype(np.int64), dtype="Int64")
    column[DROPPED] = pandas.NA
    return column


KINDS = ["Float64 array", "Float64 Series", "object Series", "Int64 Series"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("column", ["x", "y", "weights"])
def test_pandas_na_is_a_missing_value_that_omit_drops(cubic, kind, column):
    x, y, w = cubic
    given = {"x": x, "y": y, "weights": w}
    if kind == "Int64 Series":
        given = {name: np.round(values) for name, values in given.items()}
    given[column] = with_missing(given[column], kind)
    fit = wlsfit.fit(given["x"], given["y"], 2, weights=given["weights"], nan_policy="omit")
    plain = {"x": x, "y": y, "weights": w} if kind != "Int64 Series" else {n: np.round(v) for n, v in
                                                                             {"x": x, "y": y, "weights": w}.items()}
    kept = {name: np.delete(values, DROPPED) for name, values in plain.items()}
    same_fit(fit, wlsfit.fit(kept["x"], kept["y"], 2, weights=kept["weights"]))
    assert fit.points_omitted == len(DROPPED)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("column, message", [
    ("x", "point 4 has a positive weight and no number for x."),
    ("y", "point 4 has a positive weight and no number for y."),
    ("weights", "point 4 has a weight that is not a number."),
    ("sigma", "point 4 has a sigma that is not a number."),
])
def test_pandas_na_under_raise_names_its_point(cubic, kind, column, message):
    x, y, w = cubic
    given = {"x": x, "y": y, ("sigma" if column == "sigma" else "weights"): w}
    given[column] = with_missing(np.round(given[column]) + 1 if kind == "Int64 Series" else given[column], kind)
    with pytest.raises(ValueError, match=f"^{message}$"):
        wlsfit.fit(given.pop("x"), given.pop("y"), 2, **given)


@pytest.mark.parametrize("x, what", [
    (np.arange("2024-01-01", "2024-02-20", dtype="datetime64[D]"), "dates"),
    (np.arange(50, dtype="timedelta64[s]"), "time spans"),
    (pandas.Series(pandas.date_range("2024-01-01", periods=50, freq="H")), "dates"),
    (pandas.Series(pandas.date_range("2024-01-01", periods=50, freq="H", tz="UTC")), "dates"),
    (np.ma.array(np.arange("2024-01-01", "2024-02-20", dtype="datetime64[D]")), "dates"),
])
def test_dates_are_refused_with_how_to_convert_them(x, what):
    with pytest.raises(ValueError, match=f"^x holds {what} .*, not numbers: give them as numbers, such as .*"
                                         r"np\.timedelta64"):
        wlsfit.fit(x, np.arange(50.0), 1)


@pytest.mark.parametrize("evaluate", [
    lambda f, t: f(t), lambda f, t: f.standard_error(t), lambda f, t: f.predict(t),
])
@pytest.mark.parametrize("t", [np.datetime64("2024-08-01"), np.array(["2024-08-01"], "datetime64[D]"),
                               np.timedelta64(5, "D")])
def test_evaluation_refuses_dates_too(evaluate, t):
    fit = wlsfit.fit(np.arange(10.0), 3 + 2 * np.arange(10.0), 1)
    with pytest.raises(ValueError, match=r"^x holds (dates|time spans) "):
        evaluate(fit, t)


@pytest.mark.parametrize("name, order, spread", [
    ("random_weighted_cubic", 3, "weight"), ("mjd_sigma", 3, "sigma"), ("cubic_x1000_1010", 3, "weight"),
    ("through_every_point", 3, "weight"), ("timestamps", 2, None),
])
def test_unscaled_covariance_is_the_exact_one_to_twelve_digits(name, order, spread):
    columns = read_columns(FIXTURES / "exact_double" / f"{name}.txt")
    keywords = {} if spread is None else {{"weight": "weights"}.get(spread, spread): columns[spread]}
    fit = wlsfit.fit(columns["x"], columns["y"], order, **keywords)
    exact = exact_unscaled(FIXTURES / "exact_double" / f"{name}.exact")
    scale = np.sqrt(np.outer(np.diag(exact), np.diag(exact)))
    assert np.max(np.abs(fit.unscaled_covariance - exact) / scale) < 1e-12
    assert not fit.unscaled_covariance.flags.writeable
    if fit.degrees_of_freedom > 0:
        np.testing.assert_allclose(fit.covariance, fit.unscaled_covariance * fit.residual_standard_deviation ** 2,
                                   rtol=1e-13)


def exact_unscaled(path):
    entries = {}
    for line in path.read_text().splitlines():
        kind, *fields = line.split()
        if kind == "unscaled":
            entries[int(fields[0]), int(fields[1])] = float(fields[2])
    size = max(i for i, _ in entries) + 1
    return np.array([[entries[i, j] for j in range(size)] for i in range(size)])


def test_unscaled_covariance_is_numpys_and_survives_pickling():
    rng = np.random.default_rng(7)
    x = np.linspace(-2, 3, 40)
    sigma = rng.uniform(0.1, 1, x.size)
    y = 1 - x + 0.5 * x ** 2 + rng.normal(0, sigma)
    fit = wlsfit.fit(x, y, 2, sigma=sigma)
    _, unscaled = np.polyfit(x, y, 2, w=1 / sigma, cov="unscaled")
    np.testing.assert_allclose(fit.unscaled_covariance, unscaled[::-1, ::-1], rtol=1e-10)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(fit)).unscaled_covariance, fit.unscaled_covariance)
    held = wlsfit.fit(x, y, 2, sigma=sigma, fixed={1: -1.0})
    assert not held.unscaled_covariance[1].any() and not held.unscaled_covariance[:, 1].any()


def read_known_sigma(name):
    scale, rows = None, []
    for line in (FIXTURES / "r" / f"{name}.known_sigma").read_text().splitlines():
        kind, *fields = line.split()
        if kind == "scale":
            scale = float(fields[0])
        elif kind == "p":
            rows.append([float(field) for field in fields])
    return scale, np.array(rows)


@pytest.mark.parametrize("name", ["cars", "loblolly_ivw", "women_three"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_known_sigma_agrees_with_predict_lm_of_that_scale(name, dtype):
    scale, rows = read_known_sigma(name)
    columns = read_columns(FIXTURES / "r" / f"{name}.txt", dtype)
    fit = wlsfit.fit(columns["x"], columns["y"], 2, weights=columns.get("weight"))
    digits = 1e-10 if dtype == np.float64 else 1e-4
    for level in np.unique(rows[:, 0]):
        table = rows[rows[:, 0] == level]
        x = table[:, 1]
        confidence = fit.predict(x, level=level, scale=scale)
        prediction = fit.predict(x, level=level, scale=scale, interval="prediction")
        size = np.abs(table[:, 2]) + table[:, 3]
        assert np.all(np.abs(confidence.value - table[:, 2]) / size < digits)
        np.testing.assert_allclose(confidence.standard_error, table[:, 3], rtol=digits)
        np.testing.assert_allclose(fit.standard_error(x, scale=scale), table[:, 3], rtol=digits)
        for got, want in [(confidence.lower, 4), (confidence.upper, 5), (prediction.lower, 6), (prediction.upper, 7)]:
            assert np.all(np.abs(got - table[:, want]) / np.maximum(np.abs(table[:, 4:]).max(axis=1), 1) < digits)


def test_known_sigma_needs_no_degree_of_freedom_and_is_checked():
    fit = wlsfit.fit([58.0, 59.0, 60.0], [115.0, 117.0, 120.0], 2)
    with pytest.warns(RuntimeWarning):
        assert np.isnan(fit.predict(58.5).lower)
    known = fit.predict(58.5, scale=0.5)
    # 0.5 sqrt(sum of the squared Lagrange weights at 58.5: 0.375, 0.75, -0.125).
    assert known.standard_error == pytest.approx(0.5 * np.sqrt(0.71875), rel=1e-15)
    assert known.lower < 115.875 < known.upper
    for scale in (0, -1.0, np.nan, np.inf):
        with pytest.raises(ValueError, match="must be positive and finite"):
            fit.predict(58.5, scale=scale)
        with pytest.raises(ValueError, match="must be positive and finite"):
            fit.standard_error(58.5, scale=scale)


@pytest.mark.parametrize("kind", ["Float64 Series", "Int64 Series"])
@pytest.mark.parametrize("column", ["x", "y", "weights"])
def test_dask_series_of_a_nullable_dtype_fits_as_in_memory(cubic, kind, column):
    dd = pytest.importorskip("dask.dataframe")
    import wlsfit.dask
    x, y, w = (np.round(values) + 1 for values in cubic) if kind == "Int64 Series" else cubic
    frame = pandas.DataFrame({"x": x, "y": y, "weights": w})
    frame[column] = with_missing(frame[column].to_numpy(), kind).array
    lazy = dd.from_pandas(frame, npartitions=4)
    fit = wlsfit.dask.fit(lazy.x, lazy.y, 2, weights=lazy.weights, nan_policy="omit")
    same_fit(fit, wlsfit.fit(frame.x, frame.y, 2, weights=frame.weights, nan_policy="omit"))
    assert fit.points_omitted == len(DROPPED)
    kept = frame.drop(index=DROPPED).astype(np.float64)
    same_fit(fit, wlsfit.fit(kept.x.to_numpy(), kept.y.to_numpy(), 2, weights=kept.weights.to_numpy()))
    with pytest.raises(ValueError, match="^point 4 has "):
        wlsfit.dask.fit(lazy.x, lazy.y, 2, weights=lazy.weights)


@pytest.mark.parametrize("column", ["x", "y", "sigma"])
def test_dask_masked_chunks_drop_their_points(cubic, column):
    da = pytest.importorskip("dask.array")
    import wlsfit.dask
    x, y, w = cubic
    given = {"x": x, "y": y, "sigma": 1 / np.sqrt(w)}
    given[column] = masked(given[column], 0.0 if column == "sigma" else np.nan)
    lazy = {name: da.from_array(values, chunks=(13,)) for name, values in given.items()}
    fit = wlsfit.dask.fit(lazy.pop("x"), lazy.pop("y"), 3, **lazy)
    same_fit(fit, wlsfit.fit(given.pop("x"), given.pop("y"), 3, **given))
    assert fit.points_omitted == len(DROPPED)


def test_dask_refuses_dates():
    dd = pytest.importorskip("dask.dataframe")
    import wlsfit.dask
    frame = dd.from_pandas(pandas.DataFrame({"t": pandas.date_range("2024-01-01", periods=20, freq="D"),
                                             "y": np.arange(20.0)}), npartitions=2)
    with pytest.raises(ValueError, match=r"^x holds dates \(datetime64\[ns\]\), not numbers"):
        wlsfit.dask.fit(frame.t, frame.y, 1)


def test_a_state_pickled_before_the_unscaled_covariance_still_reads():
    x = np.arange(10.0)
    fit = wlsfit.fit(x, x ** 2 + np.sin(x), 2)
    kind = type(fit._core)
    old = kind.__new__(kind)
    old.__setstate__(fit._core.__getstate__()[:15])
    # covariance / s^2: within rounding of the matrix kept now.
    np.testing.assert_allclose(old.unscaled_covariance, fit.unscaled_covariance, rtol=1e-14)
    np.testing.assert_array_equal(old.covariance, fit.covariance)
