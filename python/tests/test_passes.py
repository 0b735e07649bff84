"""The fit's passes from Python: states that pickle and travel as bytes,
chunks merged in any grouping giving the in-memory fit's bits, and refusals
as ValueError with the fit's sentence."""
import pickle

import numpy as np
import pytest

import wlsfit
from wlsfit import _core


def _data(n=1500):
    rng = np.random.default_rng(7)
    x = np.sort(rng.uniform(1990.0, 2030.0, n))
    y = 3.0 - 0.02 * (x - 2000.0) + 1e-4 * (x - 2000.0) ** 3 + rng.normal(0.0, 0.1, n)
    w = rng.uniform(0.5, 2.0, n)
    return x, y, w


def _passes(x, y, w, order, bounds, travel):
    """The driver loop over the chunks bounds[i]:bounds[i+1], each state
    passed through `travel` (bytes or pickle) and merged from the last chunk
    to the first."""
    chunks = list(zip(bounds[:-1], bounds[1:]))

    def merged(make):
        states = [travel(make(a, b)) for a, b in chunks]
        total = states[-1]
        for state in reversed(states[:-1]):
            total = travel(state.merge(total))
        return total

    survey = merged(lambda a, b: _core.survey_chunk(x[a:b], y[a:b], w[a:b], a, order))
    plan = travel(_core.plan_fit(survey))
    step = travel(_core.solve_moments(plan, merged(lambda a, b: _core.moment_chunk(plan, x[a:b], y[a:b], w[a:b], a))))
    while _core.needs_residuals(step):
        residuals = merged(lambda a, b: _core.residual_chunk(plan, step, x[a:b], y[a:b], w[a:b], a))
        step = travel(_core.refine(plan, step, residuals))
    return wlsfit.Fit(_core.finish_fit(plan, step))


def _through_bytes(state):
    copy = type(state).from_bytes(state.to_bytes())
    assert copy.to_bytes() == state.to_bytes()
    return copy


@pytest.mark.parametrize("travel", [_through_bytes, lambda s: pickle.loads(pickle.dumps(s))], ids=["bytes", "pickle"])
@pytest.mark.parametrize("bounds", [[0, 1500], [0, 1, 257, 257, 800, 1499, 1500]], ids=["one chunk", "uneven"])
def test_chunks_give_the_bits_of_the_fit_in_memory(travel, bounds):
    x, y, w = _data()
    whole = wlsfit.fit(x, y, 3, weights=w)
    chunked = _passes(x, y, w, 3, bounds, travel)
    for name in ("coefficients", "standard_deviations", "covariance", "chebyshev", "chebyshev_covariance"):
        assert getattr(chunked, name).tobytes() == getattr(whole, name).tobytes(), name
    assert chunked.residual_standard_deviation == whole.residual_standard_deviation
    assert chunked.r_squared == whole.r_squared


def test_refusals_name_the_point_by_its_index_in_the_whole_data():
    x, y, w = _data()
    w[1234] = -1.0
    with pytest.raises(ValueError) as whole:
        wlsfit.fit(x, y, 3, weights=w)
    with pytest.raises(ValueError) as chunked:
        _passes(x, y, w, 3, [0, 1000, 1500], _through_bytes)
    assert str(chunked.value) == str(whole.value) == "point 1234 has a negative weight (-1)."


@pytest.mark.parametrize(
    "chunks, message",
    [
        ([(0, 600), (599, 1500)], "point 599 is in two chunks."),
        ([(0, 700), (701, 1500)], "the chunks hold 1499 points, not the 1500 the survey saw, each once."),
    ],
)
def test_chunks_that_are_not_the_data_once_each_are_refused(chunks, message):
    x, y, w = _data()
    plan = _core.plan_fit(_core.survey_chunk(x, y, w, 0, 3))
    with pytest.raises(ValueError, match=message):
        first, *rest = [_core.moment_chunk(plan, x[a:b], y[a:b], w[a:b], a) for a, b in chunks]
        for state in rest:
            first = first.merge(state)
        _core.solve_moments(plan, first)


@pytest.mark.parametrize(
    "kind, data, message",
    [
        (_core.Moments, b"", "the bytes are not a fit's moments."),
        (_core.Plan, b"WLSF\x01\x03", "the bytes are not a fit's plan."),
        (_core.Survey, b"WLSF\x01\x01" + b"\x00" * 7, "the bytes are not a whole fit's survey."),
    ],
)
def test_bytes_that_are_not_a_state_are_refused(kind, data, message):
    with pytest.raises(ValueError, match=message):
        kind.from_bytes(data)


def _heavy_cubic(n=3000):
    """A cubic with three points that carry nearly all the weight: its
    solution is refined by passes over the residuals."""
    x = (np.arange(n) % 97) / 7.0
    y = 1 + x * (2 - x * (0.5 - x / 9)) + (np.arange(n) % 13) / 100 + 1e-9 * np.arange(n)
    w = 1 + (np.arange(n) % 5).astype(float)
    w[[7, 1001, 2002]] = 1e15
    return x, y, w


def _driven(x, y, w, order, fixed, bounds):
    """The passes the progress asks for, over the chunks bounds[i]:bounds[i+1]
    merged in order: the progress at the end and the passes it asked for."""
    chunks = list(zip(bounds[:-1], bounds[1:]))

    def merged(make):
        states = [make(a, b) for a, b in chunks]
        total = states[0]
        for state in states[1:]:
            total = total.merge(state)
        return total

    progress = _core.start_fit(order, fixed)
    asked = []
    while progress.next != "done":
        asked.append(progress.next)
        plan, step = progress.plan, progress.step
        if progress.next == "survey":
            progress.take_survey(merged(lambda a, b: _core.survey_chunk(x[a:b], y[a:b], w[a:b], a, progress.order)))
        elif progress.next == "moments":
            progress.take_moments(merged(lambda a, b: _core.moment_chunk(plan, x[a:b], y[a:b], w[a:b], a)))
        else:
            progress.take_residuals(
                merged(lambda a, b: _core.residual_chunk(plan, step, x[a:b], y[a:b], w[a:b], a)))
    return progress, asked


@pytest.mark.parametrize(
    "data, order, fixed, asked",
    [
        (_data, 3, {}, ["survey", "moments"]),
        (_data, 3, {1: -0.02}, ["survey", "moments"]),
        (_heavy_cubic, 3, {}, ["survey", "moments", "residuals", "residuals"]),
    ],
    ids=["plain", "held term", "refined"],
)
def test_the_progress_asks_for_the_passes_the_fit_needs(data, order, fixed, asked):
    x, y, w = data()
    whole = wlsfit.fit(x, y, order, weights=w, fixed=fixed or None)
    bounds = [0, 1, 700, 700, 1499, len(x)]
    progress, passes = _driven(x, y, w, order, sorted(fixed.items()), bounds)
    assert passes == asked
    driven = wlsfit.Fit(progress.fit)
    for name in ("coefficients", "covariance", "chebyshev"):
        assert getattr(driven, name).tobytes() == getattr(whole, name).tobytes(), name
    assert driven.residual_standard_deviation == whole.residual_standard_deviation


def _weight_at(index, value):
    def data():
        x, y, w = _data()
        w[index] = value
        return x, y, w
    return data


@pytest.mark.parametrize(
    "data, asked",
    [
        (_weight_at(1234, -1.0), ["survey"]),
        (_weight_at(17, 1e300), ["survey", "moments"]),
    ],
    ids=["bad point", "one point outweighs the rest"],
)
def test_a_refusal_ends_the_passes_and_the_fit_raises_it(data, asked):
    x, y, w = data()
    with pytest.raises(ValueError) as whole:
        wlsfit.fit(x, y, 2, weights=w)
    progress, passes = _driven(x, y, w, 2, [], [0, 900, len(x)])
    assert passes == asked
    with pytest.raises(ValueError) as driven:
        progress.fit
    assert str(driven.value) == str(whole.value)


def test_a_fit_not_done_raises_rather_than_giving_a_result():
    progress = _core.start_fit(2)
    with pytest.raises(ValueError, match="the fit needs another pass over the points."):
        progress.fit
