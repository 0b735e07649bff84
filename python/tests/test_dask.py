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
