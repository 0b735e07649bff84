"""Arrays written by another thread while a fit reads them: the fit compares
digests of its columns taken before and after it and refuses when they
differ, so that it never reports a fit of data torn between before and
after as a success. Each case writes once, at a moment that varies from run
to run; whatever the moment, the result is the fit of the data before, that
of the data after, or the refusal."""
import threading
import time

import numpy as np
import pytest

import wlsfit
from wlsfit import _core

WRITTEN = "x, y or the weights were written while the fit read them (by another thread)"


def _data(n=200_000):
    x = np.linspace(-1.0, 1.0, n)
    y = 1.0 + 2.0 * x - 0.5 * x**3 + 0.01 * np.sin(40 * x)
    return x, y, np.ones(n)


def _passes(x, y, w, order):
    """The passes over one chunk, as a driver of the passes makes them."""
    plan = _core.plan_fit(_core.survey_chunk(x, y, w, 0, order))
    step = _core.solve_moments(plan, _core.moment_chunk(plan, x, y, w, 0))
    while _core.needs_residuals(step):
        step = _core.refine(plan, step, _core.residual_chunk(plan, step, x, y, w, 0))
    return wlsfit.Fit(_core.finish_fit(plan, step))


FITS = {
    "fit": lambda x, y, w: wlsfit.fit(x, y, 3, weights=w).coefficients,
    "fit of floats": lambda x, y, w: wlsfit.fit(x, y, 3, weights=w).coefficients,
    "robust": lambda x, y, w: wlsfit.fit(x, y, 3, weights=w, robust="huber").coefficients,
    "order chosen": lambda x, y, w: wlsfit.fit(x, y, "auto", weights=w, max_order=4).coefficients,
    "passes": lambda x, y, w: _passes(x, y, w, 3).coefficients,
}

# The column written and what is written over it: weights made -1 (a data
# set that is refused), and y made 2 y (one that fits).
WRITES = {
    "weights to -1": ("w", lambda a: -1.0),
    "y doubled": ("y", lambda a: 2.0 * a),
}


def _outcome(fit, columns):
    try:
        return fit(*columns)
    except ValueError as error:
        return str(error)


@pytest.mark.parametrize("write", WRITES, ids=list(WRITES))
@pytest.mark.parametrize("name", FITS, ids=list(FITS))
def test_a_write_mid_fit_gives_the_fit_before_or_after_or_a_refusal(name, write):
    fit = FITS[name]
    dtype = np.float32 if name == "fit of floats" else np.float64
    base = [a.astype(dtype) for a in _data()]
    index = "xyw".index(WRITES[write][0])
    after = [a.copy() for a in base]
    after[index][:] = WRITES[write][1](base[index])
    expected = [_outcome(fit, base), _outcome(fit, after)]
    for run in range(6):
        columns = [a.copy() for a in base]
        start = threading.Event()

        def writer():
            start.wait()
            time.sleep(0.001 * run)
            columns[index][:] = WRITES[write][1](base[index])

        thread = threading.Thread(target=writer)
        thread.start()
        start.set()
        result = _outcome(fit, columns)
        thread.join()
        if isinstance(result, str):
            assert result.startswith(WRITTEN) or result in [e for e in expected if isinstance(e, str)], result
        else:
            assert any(not isinstance(e, str) and e.tobytes() == result.tobytes() for e in expected), result

