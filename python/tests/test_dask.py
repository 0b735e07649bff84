"""wlsfit.dask.fit against wlsfit.fit on the same points, on the threaded
scheduler and on a cluster of two worker processes."""

import os
import pathlib
import re
import signal
import threading
import time

import numpy
import pytest

import dask
import dask.array as da
import dask.dataframe as dd
import pandas
from distributed import Client, LocalCluster

import wlsfit
import wlsfit.dask
from wlsfit import _core

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"


def read_columns(path):
    """The named columns of a fixture: '#' comments, a header, numbers."""
    lines = [line for line in path.read_text().splitlines() if line and not line.startswith("#")]
    names = lines[0].split()
    values = numpy.array([[float(field) for field in line.split()] for line in lines[1:]])
    return {name: values[:, k].copy() for k, name in enumerate(names)}


# name: (file, order, the column of y's weight or sigma to use, if any)
CASES = {
    "weighted cubic": ("exact_double/random_weighted_cubic.txt", 3, "weight"),
    "unweighted cubic": ("exact_double/random_weighted_cubic.txt", 3, None),
    "sigma, x far from 0": ("exact_double/mjd_sigma.txt", 3, "sigma"),
    "timestamps": ("exact_double/timestamps.txt", 2, None),
    "Wampler1": ("nist/Wampler1.dat", 5, None),
    "Filip": ("nist/Filip.dat", 10, None),
    "heavy weights": ("exact_double/heavy_1e15.txt", 3, "weight"),
    # Exact zeros among the coefficients: odd terms of a symmetric grid, and
    # the rounding's small terms of an order-20 polynomial.
    "odd terms 0": ("exact_zero/cos3x_symmetric.txt", 7, None),
    "order 20, y rounded": ("exact_zero/poly20_rounded.txt", 20, None),
}
# The ones whose solution residual passes refine: one pass, two passes.
REFINED = ["Wampler1", "heavy weights"]


def load(case):
    path, order, spread = CASES[case]
    columns = read_columns(FIXTURES / path)
    keywords = {} if spread is None else {{"weight": "weights"}.get(spread, spread): columns[spread]}
    return columns["x"], columns["y"], order, keywords


def as_dask(keywords, chunks):
    return {name: da.from_array(values, chunks=(chunks,)) for name, values in keywords.items()}


# Each takes the number of points and gives the chunk sizes.
CHUNKINGS = {
    "one chunk": lambda n: (n,),
    "equal chunks": lambda n: (n // 4,) * 4 + ((n % 4,) if n % 4 else ()),
    "uneven chunks": lambda n: tuple(numpy.diff([0, *sorted(numpy.random.default_rng(n).choice(n, 6, False)), n])),
    "a chunk of one point": lambda n: (n // 2, 1, n - n // 2 - 1),
    "empty chunks": lambda n: (0, 3, 0, 0, n - 5, 1, 0, 1, 0),
    # Of one point or none for the smallest sets: a tree of several levels.
    "fifty chunks": lambda n: tuple(len(part) for part in numpy.array_split(numpy.arange(n), 50)),
}

FIELDS = [
    "coefficients",
    "standard_deviations",
    "covariance",
    "residual_standard_deviation",
    "r_squared",
    "points_used",
    "degrees_of_freedom",
    "center",
    "half_width",
    "chebyshev",
    "chebyshev_covariance",
    "points_omitted",
]


def assert_same_fit(got, expected):
    for field in FIELDS:
        a, b = getattr(got, field), getattr(expected, field)
        assert numpy.array_equal(a, b, equal_nan=True), f"{field}: {a!r} != {b!r}"


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    ) as cluster:
        yield cluster


@pytest.fixture
def client(cluster):
    # A client made the usual way becomes the default scheduler for as long
    # as it is open; each test closes its own.
    with Client(cluster) as client:
        client.wait_for_workers(2)
        yield client


@pytest.fixture(params=["threads", "distributed"])
def scheduler(request):
    if request.param == "distributed":
        request.getfixturevalue("client")
    return request.param


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("case", CASES)
def test_same_bits_as_the_fit_in_memory(case, chunking, scheduler):
    x, y, order, keywords = load(case)
    chunks = CHUNKINGS[chunking](len(x))
    assert sum(chunks) == len(x)
    result = wlsfit.dask.fit(
        da.from_array(x, chunks=(chunks,)), da.from_array(y, chunks=(chunks,)), order, **as_dask(keywords, chunks)
    )
    assert_same_fit(result, wlsfit.fit(x, y, order, **keywords))


@pytest.mark.parametrize("case", REFINED)
def test_refined_cases_take_the_residual_passes(case):
    x, y, order, keywords = load(case)
    weights = keywords.get("weights")
    survey = _core.survey_chunk(x, y, weights, 0, order)
    plan = _core.plan_fit(survey)
    step = _core.solve_moments(plan, _core.moment_chunk(plan, x, y, weights, 0))
    assert _core.needs_residuals(step)


@pytest.mark.parametrize("split_every", [2, 3, 8, 100])
def test_any_tree_of_merges(split_every):
    # y and the weights come in other chunks than x, so the fit rechunks them.
    x, y, order, keywords = load("heavy weights")
    result = wlsfit.dask.fit(
        da.from_array(x, chunks=4), da.from_array(y, chunks=7), order, split_every=split_every,
        weights=da.from_array(keywords["weights"], chunks=5),
    )
    assert_same_fit(result, wlsfit.fit(x, y, order, **keywords))


def test_dataframe_columns(scheduler):
    x, y, order, keywords = load("weighted cubic")
    frame = dd.from_pandas(pandas.DataFrame({"x": x, "y": y, "w": keywords["weights"]}), npartitions=5)
    result = wlsfit.dask.fit(frame.x, frame.y, order, weights=frame.w)
    assert_same_fit(result, wlsfit.fit(x, y, order, **keywords))


@pytest.mark.parametrize("chunking", ["one chunk", "uneven chunks", "empty chunks"])
def test_omitted_nans(chunking, scheduler):
    x, y, order, keywords = load("weighted cubic")
    y[[0, 17, 250]] = numpy.nan
    keywords["weights"][[3, 499]] = numpy.nan
    x[42] = numpy.nan
    chunks = CHUNKINGS[chunking](len(x))
    result = wlsfit.dask.fit(
        da.from_array(x, chunks=(chunks,)), da.from_array(y, chunks=(chunks,)), order,
        nan_policy="omit", **as_dask(keywords, chunks)
    )
    assert result.points_omitted == 6
    assert_same_fit(result, wlsfit.fit(x, y, order, nan_policy="omit", **keywords))


def refusal_data(kind):
    """Points in chunks of 10 that wlsfit.fit refuses, the fault in chunk 7."""
    x = numpy.linspace(-1, 1, 100)
    y = 1 + x - x**3
    keywords = {"weights": numpy.ones(100)}
    if kind == "negative weight":
        keywords["weights"][73] = -1
    elif kind == "nan y":
        y[78] = numpy.nan
    elif kind == "infinite x":
        x[70] = numpy.inf
    elif kind == "sigma of 0":
        keywords = {"sigma": numpy.ones(100)}
        keywords["sigma"][75] = 0
    elif kind == "negative sigma":
        keywords = {"sigma": numpy.ones(100)}
        keywords["sigma"][71] = -2
    elif kind == "sigma whose weight overflows":
        keywords = {"sigma": numpy.ones(100)}
        keywords["sigma"][76] = 1e-200
    elif kind == "nan sigma":
        keywords = {"sigma": numpy.ones(100)}
        keywords["sigma"][74] = numpy.nan
    elif kind == "bad sigmas in two chunks":
        # The first in the whole data, though the later chunk's is found too.
        keywords = {"sigma": numpy.ones(100)}
        keywords["sigma"][[35, 82]] = [-1, 0]
    elif kind == "too few distinct x":
        x = numpy.repeat([0.0, 1.0, 2.0], [40, 30, 30])
    elif kind == "too few positive weights":
        keywords["weights"][3:] = 0
    return x, y, keywords


# kind: the index of the point at fault, if one is
REFUSALS = {
    "negative weight": 73,
    "nan y": 78,
    "infinite x": 70,
    "sigma of 0": 75,
    "negative sigma": 71,
    "sigma whose weight overflows": "76 has a sigma of 1e-200",
    "nan sigma": "74 has a sigma that is not a number",
    "bad sigmas in two chunks": r"35 has a sigma that is not positive \(-1",
    "too few distinct x": None,
    "too few positive weights": None,
}


@pytest.mark.parametrize("kind", REFUSALS)
def test_refusals_read_as_in_memory(kind, scheduler):
    x, y, keywords = refusal_data(kind)
    with pytest.raises(ValueError) as in_memory:
        wlsfit.fit(x, y, 3, **keywords)
    message = str(in_memory.value)
    if REFUSALS[kind] is not None:
        assert re.search(rf"\b{REFUSALS[kind]}\b", message), message
    dask_keywords = {name: da.from_array(values, chunks=10) for name, values in keywords.items()}
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        wlsfit.dask.fit(da.from_array(x, chunks=10), da.from_array(y, chunks=10), 3, **dask_keywords)


@pytest.mark.parametrize(
    "arguments",
    [
        {"weights": numpy.ones(10), "sigma": numpy.ones(10)},
        {"y": numpy.ones(9)},
        {"weights": numpy.ones(11)},
        {"sigma": numpy.ones(12)},
        {"x": numpy.ones((5, 2))},
        {"order": -1},
        {"order": 1.5},
        {"order": 256},
        {"nan_policy": "ignore"},
        {"robust": "l1"},
        {"threads": 0},
        {"order": "auto", "fixed": {0: 1.0}},
        {"order": "auto", "robust": "huber"},
        {"order": "auto", "criterion": "cp"},
        {"order": "auto", "max_order": 300},
        {"max_order": 3},
    ],
    ids=repr,
)
def test_bad_arguments_read_as_in_memory(arguments):
    call = {"x": numpy.arange(10.0), "y": numpy.arange(10.0), "order": 1, **arguments}
    x, y, order = call.pop("x"), call.pop("y"), call.pop("order")
    with pytest.raises(ValueError) as in_memory:
        wlsfit.fit(x, y, order, **call)
    dask_call = {name: da.asarray(value) if isinstance(value, numpy.ndarray) else value for name, value in call.items()}
    with pytest.raises(ValueError, match=f"^{re.escape(str(in_memory.value))}$"):
        wlsfit.dask.fit(da.asarray(x), da.asarray(y), order, **dask_call)


def slow(block, seconds):
    time.sleep(seconds)
    return block


def test_a_worker_killed_during_the_fit_changes_nothing(client):
    state = da.random.RandomState(20261216)
    x = state.uniform(1, 50, size=40 * 2000, chunks=2000)
    y = 4 + 3 * x + 1.2 * x**2 - 0.001 * x**3 + state.normal(0, 50, size=x.shape, chunks=x.chunks)
    x, y = client.persist([x, y])
    expected = wlsfit.fit(*dask.compute(x, y), 3)
    # Each pass takes about two seconds, so the kill lands in one of them.
    y_slowly = y.map_blocks(slow, 0.1, dtype=y.dtype)
    outcome = {}

    def run():
        try:
            outcome["fit"] = wlsfit.dask.fit(x, y_slowly, 3)
        except BaseException as error:
            outcome["error"] = error

    fitting = threading.Thread(target=run)
    fitting.start()
    deadline = time.monotonic() + 30
    while not any("wlsfit-moments" in str(key) for keys in client.processing().values() for key in keys):
        assert time.monotonic() < deadline, "the moment pass never started"
        time.sleep(0.02)
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    # Points it holds are lost with it and must be made again.
    assert any(x.name in key for key in client.has_what()[victim])
    os.kill(pids[victim], signal.SIGKILL)
    fitting.join(timeout=60)
    assert not fitting.is_alive()
    assert "error" not in outcome, outcome.get("error")
    assert_same_fit(outcome["fit"], expected)
    # The nanny started a new process in place of the one killed.
    client.wait_for_workers(2, timeout=30)
    assert pids[victim] not in client.run(os.getpid).values()


# ---- robust fits, the choice of order and threads: the bits of wlsfit.fit


def load_file(path, order, spread):
    columns = read_columns(FIXTURES / path)
    keywords = {} if spread is None else {{"weight": "weights"}.get(spread, spread): columns[spread]}
    return columns["x"], columns["y"], order, keywords


def dask_call(x, y, keywords, chunks):
    return da.from_array(x, chunks=(chunks,)), da.from_array(y, chunks=(chunks,)), as_dask(keywords, chunks)


def assert_same_robust_fit(got, expected):
    assert_same_fit(got, expected)
    assert got.robust == expected.robust
    assert isinstance(got.robust_weights, da.Array)
    assert numpy.array_equal(got.robust_weights.compute(), expected.robust_weights)


def assert_same_choice(got, expected):
    assert_same_fit(got, expected)
    assert tuple(got.order_selection) == tuple(expected.order_selection)
    for field in ("chosen", "criterion", "limit"):
        assert getattr(got.order_selection, field) == getattr(expected.order_selection, field), field


ROBUST_CASES = {
    "cars": ("r/cars.txt", 2, None),
    "phones": ("r/phones.txt", 1, None),
    "weighted, few points": ("r/loblolly_ivw.txt", 2, "weight"),
    "weighted cubic": ("exact_double/random_weighted_cubic.txt", 3, "weight"),
    "sigma, x far from 0": ("exact_double/mjd_sigma.txt", 3, "sigma"),
}
ROBUST_CHUNKINGS = ["one chunk", "uneven chunks", "empty chunks", "fifty chunks"]


@pytest.mark.parametrize("chunking", ROBUST_CHUNKINGS)
@pytest.mark.parametrize("loss", ["huber", "bisquare"])
@pytest.mark.parametrize("case", ROBUST_CASES)
def test_robust_fits_have_the_bits_of_the_fit_in_memory(case, loss, chunking):
    x, y, order, keywords = load_file(*ROBUST_CASES[case])
    X, Y, dask_keywords = dask_call(x, y, keywords, CHUNKINGS[chunking](len(x)))
    assert_same_robust_fit(wlsfit.dask.fit(X, Y, order, robust=loss, **dask_keywords),
                           wlsfit.fit(x, y, order, robust=loss, **keywords))


@pytest.mark.parametrize("loss", ["huber", "bisquare"])
def test_robust_fits_on_a_cluster(loss, client):
    x, y, order, keywords = load_file(*ROBUST_CASES["weighted cubic"])
    X, Y, dask_keywords = dask_call(x, y, keywords, CHUNKINGS["uneven chunks"](len(x)))
    assert_same_robust_fit(wlsfit.dask.fit(X, Y, order, robust=loss, **dask_keywords),
                           wlsfit.fit(x, y, order, robust=loss, **keywords))


@pytest.mark.parametrize("loss", ["huber", "bisquare"])
def test_robust_fits_hold_terms_and_omit_points(loss):
    x, y, order, keywords = load_file("r/outliers_quadratic.txt", 2, "weight")
    x, y, w = numpy.insert(x, 3, numpy.nan), numpy.insert(y, 3, 1e300), numpy.insert(keywords["weights"], 3, 0.0)
    y[7] = numpy.nan
    X, Y, dask_keywords = dask_call(x, y, {"weights": w}, CHUNKINGS["uneven chunks"](len(x)))
    got = wlsfit.dask.fit(X, Y, order, robust=loss, fixed={0: 3.0}, nan_policy="omit", **dask_keywords)
    assert got.points_omitted == 2  # the NaN x of weight 0 counts too
    assert_same_robust_fit(got, wlsfit.fit(x, y, order, weights=w, robust=loss, fixed={0: 3.0}, nan_policy="omit"))


@pytest.mark.parametrize("loss", ["huber", "bisquare"])
def test_robust_fits_stop_at_a_scale_of_zero(loss):
    x = numpy.array([-4, -3, -2, -1, 0, 1, 2, 3, 4, 2, 2], float)
    y = 1 + 2 * x
    y[-2:] += [10, -10]
    got = wlsfit.dask.fit(da.from_array(x, chunks=4), da.from_array(y, chunks=4), 1, robust=loss)
    assert got.robust == wlsfit.Robust(loss, 0.0, 0, True, True)
    assert_same_robust_fit(got, wlsfit.fit(x, y, 1, robust=loss))


def test_a_robust_fit_that_does_not_converge_warns_as_in_memory():
    x, y, order, keywords = load_file("r/slow_bisquare.txt", 1, None)
    X, Y, _ = dask_call(x, y, {}, CHUNKINGS["uneven chunks"](len(x)))
    with pytest.warns(RuntimeWarning, match="did not converge in 100 iterations"):
        got = wlsfit.dask.fit(X, Y, order, robust="bisquare")
    with pytest.warns(RuntimeWarning):
        expected = wlsfit.fit(x, y, order, robust="bisquare")
    assert_same_robust_fit(got, expected)


def test_a_robust_refusal_reads_as_in_memory():
    x = numpy.array([0, 0, 0, 0, 0, 0, 0, 1, 2], float)
    y = numpy.array([0, 0.1, -0.1, 0.2, -0.2, 0.05, -0.05, 100, -100])
    with pytest.raises(ValueError) as in_memory:
        wlsfit.fit(x, y, 1, robust="bisquare")
    assert "bisquare weights of iteration 1 leave a fit that cannot be made" in str(in_memory.value)
    with pytest.raises(ValueError, match=f"^{re.escape(str(in_memory.value))}$"):
        wlsfit.dask.fit(da.from_array(x, chunks=2), da.from_array(y, chunks=2), 1, robust="bisquare")


# Sizes |s| whose median tests the selection: ties across the middle, an
# even count whose two middles differ in their top digits or only in their
# last bit, zeros, subnormals and huge values; the weights of 0 leave their
# point out.
def _sizes(name):
    one = numpy.float64(1.0)
    return {
        "odd, distinct": (numpy.array([5.0, -1.0, 3.0, 2.0, -4.0]), None),
        "even, middles far apart": (numpy.array([1e-300, 2e-300, 1e300, 3e300]), None),
        "even, middles a bit apart": (numpy.array([0.5, one, numpy.nextafter(one, 2), 7.0]), None),
        "even, tied middles": (numpy.array([2.0, -2.0, 2.0, 9.0, 0.0, -2.0]), None),
        "mostly zeros": (numpy.array([0.0, -0.0, 0.0, 0.0, 3.0, 1.0]), None),
        "subnormals": (numpy.array([5e-324, 1e-320, -2e-310, 4e-323]), None),
        "one point": (numpy.array([-3.5]), None),
        "two points": (numpy.array([1.5, 2e-8]), None),
        "weights of 0 left out": (numpy.array([100.0, 1.0, 2.0, 3.0, -50.0]), numpy.array([0, 1, 1, 1, 0.0])),
        "many, with ties": (numpy.random.default_rng(5).integers(-3000, 3000, 20_000) / 8, None),
        "many, odd": (numpy.random.default_rng(6).standard_cauchy(20_001), None),
    }[name]


# Whether the sizes are gathered once few share the digits found, or every
# digit is counted.
@pytest.mark.parametrize("most_gathered", [0, 4096])
@pytest.mark.parametrize("chunks", [1, 2, 5])
@pytest.mark.parametrize("name", ["odd, distinct", "even, middles far apart", "even, middles a bit apart",
                                  "even, tied middles", "mostly zeros", "subnormals", "one point", "two points",
                                  "weights of 0 left out", "many, with ties", "many, odd"])
def test_the_median_of_the_sizes_is_exact(name, chunks, most_gathered):
    sizes, weights = _sizes(name)
    chunks = max(chunks, len(sizes) // 7)
    x = numpy.arange(float(len(sizes)))
    zero = _core.fit_double(x, numpy.zeros(len(x)), None, 0)  # p(x) = 0: the residuals are y itself
    passes = wlsfit.dask._Passes(da.from_array(x, chunks=chunks), da.from_array(sizes, chunks=chunks),
                                 None if weights is None else da.from_array(weights, chunks=chunks), 8, 1)
    first = passes.compute("sizes", wlsfit.dask._size_count_chunk, zero, None, 0, 0, wlsfit.dask._DIGIT_WIDTHS[0])
    kept = numpy.sort(numpy.abs(sizes if weights is None else sizes[weights > 0]))
    half = len(kept) // 2
    median = 0.5 * kept[half - 1] + 0.5 * kept[half] if len(kept) % 2 == 0 else kept[half]
    assert wlsfit.dask._mad_scale(passes, zero, first, most_gathered) == median / 0.6745


ORDER_CASES = {
    "cars": ("r/cars.txt", None),
    "weighted": ("r/loblolly_ivw.txt", "weight"),
    "pressure, few distinct x": ("r/pressure.txt", None),
    "weighted cubic": ("exact_double/random_weighted_cubic.txt", "weight"),
    "sigma, x far from 0": ("exact_double/mjd_sigma.txt", "sigma"),
    "Filip": ("nist/Filip.dat", None),
}


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("options", [{}, {"criterion": "aic", "max_order": 6}, {"max_order": 30}], ids=repr)
@pytest.mark.parametrize("case", ORDER_CASES)
def test_the_choice_of_order_has_the_bits_of_the_fit_in_memory(case, options, chunking):
    path, spread = ORDER_CASES[case]
    x, y, _, keywords = load_file(path, 0, spread)
    X, Y, dask_keywords = dask_call(x, y, keywords, CHUNKINGS[chunking](len(x)))
    assert_same_choice(wlsfit.dask.fit(X, Y, "auto", **options, **dask_keywords),
                       wlsfit.fit(x, y, "auto", **options, **keywords))


def test_the_choice_of_order_on_a_cluster_with_omitted_nans(client):
    x, y, _, keywords = load_file("exact_double/random_weighted_cubic.txt", 0, "weight")
    y[[0, 17, 250]] = numpy.nan
    X, Y, dask_keywords = dask_call(x, y, keywords, CHUNKINGS["uneven chunks"](len(x)))
    got = wlsfit.dask.fit(X, Y, "auto", nan_policy="omit", **dask_keywords)
    assert got.points_omitted == 3
    assert_same_choice(got, wlsfit.fit(x, y, "auto", nan_policy="omit", **keywords))


# name: (order, options)
THREADED = {"given order": (3, {}), "auto": ("auto", {}), "huber": (3, {"robust": "huber"})}


@pytest.mark.parametrize("kind", THREADED)
@pytest.mark.parametrize("threads", [2, 3, None])
def test_every_thread_count_gives_the_bits_of_the_fit_in_memory(threads, kind):
    rng = numpy.random.default_rng(7)
    n = 400_000  # chunks beyond the 2^17 points from which a task takes threads
    x = rng.uniform(-3, 3, n)
    y = 1 - x + 0.25 * x**3 + rng.standard_t(2, n)
    w = rng.uniform(0.5, 2, n)
    X, Y, dask_keywords = dask_call(x, y, {"weights": w}, (150_000, 250_000))
    order, options = THREADED[kind]
    got = wlsfit.dask.fit(X, Y, order, threads=threads, **options, **dask_keywords)
    expected = wlsfit.fit(x, y, order, weights=w, **options)
    if kind == "auto":
        assert_same_choice(got, expected)
    elif kind == "huber":
        assert_same_robust_fit(got, expected)
    else:
        assert_same_fit(got, expected)
