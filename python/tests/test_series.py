"""wlsfit.fit of a 2-D y: every series bit for bit the 1-D fit of its own
points, its missing ones removed; refusals in their own slot."""
import pickle
import re
import threading
import time

import numpy as np
import pytest

import wlsfit
from conftest import SERIES_COUNT, SERIES_POINTS, series_data, series_gaps

N, K = SERIES_POINTS, SERIES_COUNT
WRITTEN = "x, y or the weights were written while the fit read them (by another thread)"


def _case(name):
    """(x, y, keywords of wlsfit.fit) of a named case."""
    x, y, w = series_data()
    if name == "plain":
        return x, y, {}
    if name == "shared weights":
        return x, y, {"weights": w[:, 0]}
    if name == "weights of each series":
        return x, y, {"weights": w}
    if name == "shared sigma":
        return x, y, {"sigma": 1 / np.sqrt(w[:, 1])}
    if name == "sigma of each series":
        return x, y, {"sigma": 1 / np.sqrt(w)}
    if name == "gaps in y":
        return x, series_gaps(y), {"nan_policy": "omit", "weights": w}
    if name == "gaps in x, y and the weights":
        x, w = x.copy(), w.copy()
        x[4] = np.nan
        w[9, 2] = np.nan
        return x, series_gaps(y), {"nan_policy": "omit", "weights": w}
    if name == "gaps with sigma":
        sigma = 1 / np.sqrt(w)
        sigma[11, 3] = np.nan
        return x, series_gaps(y), {"nan_policy": "omit", "sigma": sigma}
    if name == "held terms":
        return x, y, {"fixed": {1: -0.25}, "weights": w}
    if name == "float32":
        x32, y32, w32 = series_data(np.float32)
        return x32, series_gaps(y32), {"weights": w32, "nan_policy": "omit"}
    if name == "float32 with held terms":
        x32, y32, w32 = series_data(np.float32)
        return x32, y32, {"weights": w32[:, 0], "fixed": {0: 3.0}}
    if name == "Fortran order":
        return x, np.asfortranarray(series_gaps(y)), {"weights": np.asfortranarray(w), "nan_policy": "omit"}
    if name == "every other column":
        wide = np.repeat(series_gaps(y), 2, axis=1)
        return x, wide[:, ::2], {"weights": np.repeat(w, 2, axis=1)[:, ::2], "nan_policy": "omit"}
    if name == "one thread":
        return x, series_gaps(y), {"nan_policy": "omit", "threads": 1}
    if name == "three threads":
        return x, series_gaps(y), {"nan_policy": "omit", "threads": 3}
    raise KeyError(name)


CASES = ["plain", "shared weights", "weights of each series", "shared sigma", "sigma of each series", "gaps in y",
         "gaps in x, y and the weights", "gaps with sigma", "held terms", "float32", "float32 with held terms",
         "Fortran order", "every other column", "one thread", "three threads"]


def _series_alone(x, y, keywords, k):
    """Series k's own points, its missing ones removed, and the keywords of
    its 1-D fit."""
    keywords = dict(keywords)
    keywords.pop("nan_policy", None)
    keep = ~np.isnan(x) & ~np.isnan(y[:, k])
    for name in ("weights", "sigma"):
        if name in keywords:
            column = keywords[name] if keywords[name].ndim == 1 else keywords[name][:, k]
            keep &= ~np.isnan(column)
    for name in ("weights", "sigma"):
        if name in keywords:
            column = keywords[name] if keywords[name].ndim == 1 else keywords[name][:, k]
            keywords[name] = column[keep]
    return x[keep], np.ascontiguousarray(y[keep, k]), keywords, int(np.count_nonzero(~keep))


def _bits(a):
    a = np.asarray(a)
    return a.dtype, a.shape, a.tobytes()


@pytest.mark.parametrize("name", CASES)
def test_each_series_is_its_single_fit_to_the_bit(name):
    x, y, keywords = _case(name)
    fits = wlsfit.fit(x, y, 2, **keywords)
    at = np.array([999.0, 1003.25, 1011.0], x.dtype)
    values, errors = fits(at), fits.standard_error(at)
    predicted = fits.predict(at, interval="prediction", level=0.9)
    assert fits.errors == [None] * y.shape[1]
    for k in range(y.shape[1]):
        xs, ys, alone, omitted = _series_alone(x, y, keywords, k)
        single = wlsfit.fit(xs, ys, 2, **alone)
        for field in ("coefficients", "standard_deviations", "residual_standard_deviation", "r_squared"):
            assert _bits(getattr(fits, field)[..., k]) == _bits(getattr(single, field)), field
        for field in ("covariance", "unscaled_covariance"):
            assert _bits(getattr(fits, field)[:, :, k]) == _bits(getattr(single, field)), field
        assert (fits.points_used[k], fits.degrees_of_freedom[k], fits.points_omitted[k]) == (
            single.points_used, single.degrees_of_freedom, omitted)
        assert _bits(values[:, k]) == _bits(single(at))
        assert _bits(errors[:, k]) == _bits(single.standard_error(at))
        for got, want in zip(predicted, single.predict(at, interval="prediction", level=0.9)):
            assert _bits(got[:, k]) == _bits(want)


def test_series_take_threads_of_their_own_above_the_threshold():
    # 2**17 points and more: each series' fit may split its points itself.
    x, y, w = series_data(n=(1 << 17) * 5 // 4, k=3, seed=11)
    y = series_gaps(y)
    one, many = (wlsfit.fit(x, y, 3, weights=w, nan_policy="omit", threads=t) for t in (1, 4))
    for k in range(3):
        keep = ~np.isnan(y[:, k])
        single = wlsfit.fit(x[keep], np.ascontiguousarray(y[keep, k]), 3, weights=w[keep, k], threads=2)
        assert _bits(one.coefficients[:, k]) == _bits(many.coefficients[:, k]) == _bits(single.coefficients)
        assert _bits(many.covariance[:, :, k]) == _bits(single.covariance)


def test_the_layout_is_numpy_polyfits():
    x, y, w = series_data()
    fits = wlsfit.fit(x, y, 2, weights=w[:, 0])
    # numpy's w is the square root of these weights; descending powers.
    coefficients, covariance = np.polyfit(x - 1005.0, y, 2, w=np.sqrt(w[:, 0]), cov=True)
    shifted = wlsfit.fit(x - 1005.0, y, 2, weights=w[:, 0])
    np.testing.assert_allclose(shifted.coefficients, coefficients[::-1], rtol=1e-9)
    np.testing.assert_allclose(shifted.covariance, covariance[::-1, ::-1], rtol=1e-8)
    assert fits.coefficients.shape == (3, K) and fits.covariance.shape == (3, 3, K)
    assert fits(1004.0).shape == (K,) and fits([[1004.0, 1005.0]]).shape == (1, 2, K)


def _refusal_case(name):
    """(x, y, keywords, the series refused) of a named case: each refused
    series gives the sentence of its 1-D fit, which names the point by its
    index in the arrays given."""
    x, y, w = series_data()
    y = y.copy()
    if name == "too few points after the gaps":
        y[2:, 1] = np.nan
        return x, y, {"nan_policy": "omit"}, [1]
    if name == "a negative weight after a gap":
        w = w.copy()
        y[0, 3] = np.nan
        w[5, 3] = -1.0
        return x, y, {"nan_policy": "omit", "weights": w}, [3]
    if name == "a sigma of 0":
        sigma = 1 / np.sqrt(w)
        y[1, 2] = np.nan
        sigma[7, 2] = 0.0
        return x, y, {"nan_policy": "omit", "sigma": sigma}, [2]
    if name == "a NaN under raise":
        y[6, 0] = np.nan
        y[8, 4] = np.nan
        return x, y, {}, [0, 4]
    if name == "a bad shared weight":
        w = w[:, 0].copy()
        w[12] = np.inf
        return x, y, {"weights": w}, list(range(K))
    raise KeyError(name)


@pytest.mark.parametrize("name", ["too few points after the gaps", "a negative weight after a gap", "a sigma of 0",
                                  "a NaN under raise", "a bad shared weight"])
def test_a_refused_series_has_its_sentence_and_leaves_the_others(name):
    x, y, keywords, refused = _refusal_case(name)
    fits = wlsfit.fit(x, y, 2, **keywords)
    for k in range(K):
        one = {key: (value[:, k] if isinstance(value, np.ndarray) and value.ndim == 2 else value)
               for key, value in keywords.items()}
        if k in refused:
            with pytest.raises(ValueError) as single:
                wlsfit.fit(x, np.ascontiguousarray(y[:, k]), 2, **one)
            assert fits.errors[k] == str(single.value)
            assert np.isnan(fits.coefficients[:, k]).all() and np.isnan(fits(1004.0)[k])
            with pytest.raises(ValueError, match=re.escape(fits.errors[k])):
                fits.series(k)
        else:
            assert fits.errors[k] is None
            assert _bits(fits.coefficients[:, k]) == _bits(wlsfit.fit(x, np.ascontiguousarray(y[:, k]), 2,
                                                                       **one).coefficients)


@pytest.mark.parametrize("nan_policy, omitted", [("omit", [0, 1, 1, 0, 5]), ("raise", [0, 1, 0, 0, 4])])
def test_masked_values_leave_their_series_only(nan_policy, omitted):
    x, y, w = series_data()
    y = y.copy()
    mask = np.zeros(y.shape, bool)
    mask[3, 1] = mask[10:14, 4] = True
    y[3, 1] = np.nan  # under the mask: no gap whatever the policy
    y[20, 2] = y[20, 4] = np.nan  # a gap under omit, a bad point under raise, named by its given index
    fits = wlsfit.fit(x, np.ma.masked_array(y, mask), 1, weights=w, nan_policy=nan_policy)
    assert list(fits.points_omitted) == omitted
    for k in range(K):
        keep = ~mask[:, k] & (~np.isnan(y[:, k]) if nan_policy == "omit" else True)
        try:
            single = wlsfit.fit(x[keep], np.ascontiguousarray(y[keep, k]), 1, weights=w[keep, k])
        except ValueError:
            with pytest.raises(ValueError) as given:
                wlsfit.fit(x, np.ma.masked_array(y[:, k], mask[:, k]), 1, weights=w[:, k])
            assert fits.errors[k] == str(given.value) and "point 20 " in fits.errors[k]
            continue
        assert fits.errors[k] is None and _bits(fits.coefficients[:, k]) == _bits(single.coefficients)
        assert _bits(fits.covariance[:, :, k]) == _bits(single.covariance)
    assert (fits.errors[2] is None) == (nan_policy == "omit") and (fits.errors[4] is None) == (nan_policy == "omit")


def test_a_series_fit_pickles_and_gives_each_series_fit():
    x, y, keywords = _case("gaps in y")
    fits = wlsfit.fit(x, y, 2, **keywords)
    again = pickle.loads(pickle.dumps(fits))
    assert _bits(again.covariance) == _bits(fits.covariance) and again.errors == fits.errors
    xs, ys, alone, omitted = _series_alone(x, y, keywords, 2)
    single, series = wlsfit.fit(xs, ys, 2, **alone), fits.series(2)
    assert _bits(series.p_values) == _bits(single.p_values) and series.points_omitted == omitted


@pytest.mark.parametrize("keywords, message", [
    ({"weights": np.ones((N, K + 1))}, r"^weights must be of shape \(60,\) or \(60, 5\), as y is, not \(60, 6\)\.$"),
    ({"sigma": np.ones(N - 1)}, r"^sigma must be of shape \(60,\) or \(60, 5\)"),
    ({"robust": "huber"}, "^robust needs a 1-D y"),
    ({"diagnostics": True}, "^diagnostics needs a 1-D y"),
    ({"order": "auto"}, '^order="auto" needs a 1-D y'),
    ({"x": np.arange(N - 1.0)}, "^x and y must have as many points, not 59 and 60"),
    ({"x": np.ones((N, 1))}, r"^x must be 1-D"),
])
def test_arguments_a_series_fit_refuses(keywords, message):
    x, y, _ = series_data()
    keywords = dict(keywords)
    x = keywords.pop("x", x)
    order = keywords.pop("order", 2)
    with pytest.raises(ValueError, match=message):
        wlsfit.fit(x, y, order, **keywords)


@pytest.mark.parametrize("written", ["y", "weights"])
def test_a_write_mid_fit_gives_the_fits_before_or_after_or_refuses_every_series(written):
    # As a 1-D fit's columns (test_concurrent_writes.py): each run writes
    # once, at a moment that varies; the fits are those of the data before,
    # those of the data after, or every series refused.
    x, y, w = series_data(n=200_000, k=2, seed=13)
    base = {"y": y, "weights": w}
    change = {"y": lambda a: 2.0 * a, "weights": lambda a: -1.0}[written]

    def outcome(columns):
        fits = wlsfit.fit(x, columns["y"], 3, weights=columns["weights"], threads=2)
        return fits.errors, fits.coefficients.tobytes()

    after = dict(base, **{written: np.broadcast_to(change(base[written]), base[written].shape).copy()})
    expected = [outcome(base), outcome(after)]
    for run in range(6):
        columns = {name: array.copy() for name, array in base.items()}
        start = threading.Event()

        def writer():
            start.wait()
            time.sleep(0.001 * run)
            columns[written][:] = change(base[written])

        thread = threading.Thread(target=writer)
        thread.start()
        start.set()
        errors, coefficients = outcome(columns)
        thread.join()
        refused = all(error is not None and error.startswith(WRITTEN) for error in errors)
        assert refused or (errors, coefficients) in expected, errors
