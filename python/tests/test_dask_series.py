"""wlsfit.dask.fit of a 2-D y: every series bit for bit what wlsfit.fit of
the same (n, K) array in memory gives it, for any blocks of points and
series."""
import pickle

import numpy as np
import pytest

import dask
import dask.array as da
from distributed import Client, LocalCluster

import wlsfit
import wlsfit.dask
from wlsfit import _core
from conftest import FIXTURES, SERIES_COUNT, SERIES_POINTS, read_columns, series_data, series_gaps

N, K = SERIES_POINTS, SERIES_COUNT


def _wampler():
    """Wampler1's x, with K series of order 5 of which some need the residual
    passes and one has gaps: series finish their passes at different rounds."""
    columns = read_columns(FIXTURES / "nist" / "Wampler1.dat")
    x, y = columns["x"], columns["y"]
    noise = np.random.default_rng(0).normal(0, 1, len(x))  # fitted without a residual pass
    y = np.stack([y, noise, 3.0 * y, y - x ** 2, 0.5 * y], axis=1)
    y[[2, 9], 4] = np.nan
    return x, y, 5, {"nan_policy": "omit"}


def _case(name):
    """(x, y, order, keywords of wlsfit.fit) of a named case."""
    x, y, w = series_data()
    if name == "gaps, weights of each series":
        return x, series_gaps(y), 2, {"weights": w, "nan_policy": "omit"}
    if name == "shared weights":
        return x, y, 2, {"weights": w[:, 0]}
    if name == "shared sigma, gaps":
        return x, series_gaps(y), 2, {"sigma": 1 / np.sqrt(w[:, 1]), "nan_policy": "omit"}
    if name == "gaps in x, y, weights and sigma":
        x, sigma = x.copy(), 1 / np.sqrt(w)
        x[4] = np.nan
        sigma[9, 2] = np.nan
        return x, series_gaps(y), 2, {"sigma": sigma, "nan_policy": "omit"}
    if name == "held terms":
        return x, series_gaps(y), 2, {"fixed": {1: -0.25}, "weights": w, "nan_policy": "omit"}
    if name == "masked":
        mask = np.zeros(y.shape, bool)
        mask[3, 1] = mask[10:14, 4] = True
        y = y.copy()
        y[3, 1] = np.nan  # under the mask: no bad point
        y[20, 2] = np.nan  # unmasked: a bad point under "raise"
        return x, np.ma.masked_array(y, mask), 1, {"weights": w}
    if name == "masked x, y and weights":
        mask = np.zeros(y.shape, bool)
        mask[10:14, 4] = True
        x_mask, w_mask = np.zeros(N, bool), np.zeros(w.shape, bool)
        x_mask[[7, 30]] = True  # out of every series
        w_mask[40, 1] = True
        return np.ma.masked_array(x, x_mask), np.ma.masked_array(y, mask), 2, {"weights": np.ma.masked_array(w, w_mask)}
    if name == "refusals among fits":
        y, w = series_gaps(y), w.copy()
        y[2:, 1] = np.nan  # too few points left
        y[0, 3], y[5, 3] = np.nan, 1.5
        w[5, 3] = -1.0  # a negative weight, named by its given index
        y[40, 4] = np.inf
        return x, y, 2, {"weights": w, "nan_policy": "omit"}
    if name == "a sigma of 0 after a gap":
        sigma = 1 / np.sqrt(w)
        y = y.copy()
        y[1, 2] = np.nan
        sigma[7, 2] = 0.0
        sigma[30, 4] = -1.0
        return x, y, 2, {"sigma": sigma, "nan_policy": "omit"}
    if name == "NaN under raise":
        y = y.copy()
        y[6, 0] = y[50, 4] = np.nan
        return x, y, 2, {}
    if name == "residual passes":
        return _wampler()
    raise KeyError(name)


CASES = ["gaps, weights of each series", "shared weights", "shared sigma, gaps", "gaps in x, y, weights and sigma",
         "held terms", "masked", "masked x, y and weights", "refusals among fits", "a sigma of 0 after a gap", "NaN under raise",
         "residual passes"]


def _uneven(n, parts, seed=5):
    cuts = sorted(np.random.default_rng(seed).choice(np.arange(1, n), parts - 1, replace=False))
    return tuple(int(size) for size in np.diff([0, *cuts, n]))


# (n, K) -> (chunks of the points, chunks of the series), and whether x
# stays a numpy array.
CHUNKINGS = {
    "one block": (lambda n, k: ((n,), (k,)), False),
    "rows": (lambda n, k: (_uneven(n, 4), (k,)), False),
    "series": (lambda n, k: ((n,), (2, k - 2)), False),
    "both, a block of one point and one series": (lambda n, k: ((n // 2, 1, n - n // 2 - 1), (1, k - 1)), False),
    "empty blocks of points": (lambda n, k: ((0, 3, 0, n - 4, 1), (k - 1, 1)), False),
    # More than split_every blocks: a tree of two levels.
    "twenty blocks of points, x in memory": (lambda n, k: (_uneven(n, 20), (3, k - 3)), True),
}


def _as_dask(x, y, keywords, chunking):
    rows, series = CHUNKINGS[chunking][0](*y.shape)
    dx = x if CHUNKINGS[chunking][1] else da.from_array(x, chunks=(rows,), asarray=False)
    given = {}
    for name, value in keywords.items():
        if isinstance(value, np.ndarray):
            value = da.from_array(value, chunks=(rows,) if value.ndim == 1 else (rows, series), asarray=False)
        given[name] = value
    return dx, da.from_array(y, chunks=(rows, series), asarray=False), given


ARRAYS = ["coefficients", "standard_deviations", "covariance", "unscaled_covariance", "residual_standard_deviation",
          "r_squared", "points_used", "degrees_of_freedom", "points_omitted"]
CORE = ["center", "half_width", "chebyshev", "chebyshev_covariance", "p_values"]


def _assert_same_series(got, expected):
    assert got.errors == expected.errors
    for name in ARRAYS:
        a, b = np.asarray(getattr(got, name)), np.asarray(getattr(expected, name))
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), name
    for k, error in enumerate(expected.errors):
        if error is None:
            for name in CORE:
                assert np.asarray(getattr(got.series(k), name)).tobytes() == \
                    np.asarray(getattr(expected.series(k), name)).tobytes(), (k, name)


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("case", CASES)
def test_same_bits_as_the_series_fit_in_memory(case, chunking):
    x, y, order, keywords = _case(case)
    expected = wlsfit.fit(x, y, order, **keywords)
    dx, dy, given = _as_dask(x, y, keywords, chunking)
    with dask.config.set(scheduler="threads"):
        got = wlsfit.dask.fit(dx, dy, order, **given, split_every=3)
    _assert_same_series(got, expected)


def test_the_cases_hold_what_they_are_named_for():
    # The refused series are refused and the others fitted, in memory,
    # for the reasons the cases are there to show.
    errors = {name: wlsfit.fit(*_case(name)[:3], **_case(name)[3]).errors for name in CASES}
    assert [e is None for e in errors["refusals among fits"]] == [True, False, True, False, False]
    assert errors["refusals among fits"][3].startswith("point 5 has a negative weight")
    assert errors["a sigma of 0 after a gap"][2].startswith("point 7 has a sigma")
    assert errors["a sigma of 0 after a gap"][4].startswith("point 30 has a sigma")
    assert [e is None for e in errors["NaN under raise"]] == [False, True, True, True, False]
    assert [e is None for e in errors["masked"]] == [True, True, False, True, True]
    assert errors["masked"][2].startswith("point 20 ")
    assert all(e is None for e in errors["residual passes"])
    assert all(e is None for e in errors["masked x, y and weights"])
    x, y, order, _ = _case("residual passes")
    refined = []
    for k in range(K):
        keep = ~np.isnan(y[:, k])
        xs, ys = x[keep], np.ascontiguousarray(y[keep, k])
        plan = _core.plan_fit(_core.survey_chunk(xs, ys, None, 0, order))
        refined.append(_core.needs_residuals(_core.solve_moments(plan, _core.moment_chunk(plan, xs, ys, None, 0))))
    assert any(refined) and not all(refined)


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=40) as cluster:
        yield cluster


@pytest.mark.parametrize("case", ["gaps in x, y, weights and sigma", "residual passes", "a sigma of 0 after a gap"])
def test_same_bits_on_worker_processes(case, cluster):
    # The states and the progress of the series cross processes as bytes.
    x, y, order, keywords = _case(case)
    with Client(cluster) as client:
        client.wait_for_workers(2)
        dx, dy, given = _as_dask(x, y, keywords, "both, a block of one point and one series")
        got = wlsfit.dask.fit(dx, dy, order, **given)
    _assert_same_series(got, wlsfit.fit(x, y, order, **keywords))


def test_a_block_of_many_series_runs_its_series_on_threads():
    x, y, w = series_data(n=300, k=40, seed=11)
    y = series_gaps(y)
    expected = wlsfit.fit(x, y, 3, weights=w, nan_policy="omit")
    with dask.config.set(scheduler="sync"):
        for threads in (1, 3):
            got = wlsfit.dask.fit(da.from_array(x, chunks=70), da.from_array(y, chunks=(70, 25)), 3,
                                  weights=da.from_array(w, chunks=(70, 25)), nan_policy="omit", threads=threads)
            _assert_same_series(got, expected)


@pytest.mark.parametrize("keywords, message", [
    ({"order": "auto"}, '^order="auto" needs a 1-D y'),
    ({"robust": "huber"}, "^robust needs a 1-D y"),
    ({"weights": da.ones((N, K + 1))}, r"^weights must be of shape \(60,\) or \(60, 5\), as y is, not \(60, 6\)\.$"),
    ({"sigma": da.ones(N - 1)}, r"^sigma must be of shape \(60,\) or \(60, 5\)"),
    ({"x": da.arange(N - 1.0)}, "^x and y must have as many points, not 59 and 60"),
    ({"x": da.ones((N, 1))}, "^x must be 1-D"),
])
def test_arguments_a_series_fit_refuses(keywords, message):
    x, y, _ = series_data()
    keywords = dict(keywords)
    x = keywords.pop("x", da.from_array(x, chunks=20))
    order = keywords.pop("order", 2)
    with pytest.raises(ValueError, match=message):
        wlsfit.dask.fit(x, da.from_array(y, chunks=(20, 2)), order, **keywords)


def test_states_and_progress_come_back_from_their_bytes_or_are_refused():
    x, y, order, _ = _case("residual passes")
    progress = _core.start_series(K, order, [(0, 1.0)])
    states = _core.series_pass_block(progress, x, y, None, None, None, np.zeros(K, np.int64), 0, True)
    progress.take(0, states)
    progress.refuse(1, "a refusal of its own.")
    for kind, value in [(_core.SeriesStates, states), (_core.SeriesProgress, progress)]:
        again = pickle.loads(pickle.dumps(value))
        assert pickle.dumps(again) == pickle.dumps(value)
    assert pickle.loads(pickle.dumps(progress)).fits[1].error == "a refusal of its own."
    assert [p for p in pickle.loads(pickle.dumps(progress)).pending] == [True, False, True, True, True]
    data = states.to_bytes()
    assert _core.SeriesStates.from_bytes(data).to_bytes() == data
    for broken in (data[:-1], data + b"\0", b""):
        with pytest.raises(ValueError):
            _core.SeriesStates.from_bytes(broken)
