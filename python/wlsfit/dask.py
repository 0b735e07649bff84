"""The accurate fit of data held in Dask arrays or dataframe columns.

The fit runs as passes over the chunks where they lie: every pass turns each
chunk into a small state, merges the states in a tree and brings only the
merged state to the client, which decides the next pass. No chunk leaves its
worker, and the result is bit for bit that of :func:`wlsfit.fit` on the same
points gathered into one array, whatever the chunking.
"""

import functools
import itertools
import math
import struct
import uuid
import warnings

import numpy

import dask
import dask.array
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _core
from ._fit import (Fit, OrderSelection, SeriesFit, _check_lengths, _check_series_column, _check_series_shapes,
                   _checked_choices, _fixed_terms, _given_columns, _refuse_dates, _refuse_series_choices)

__all__ = ["fit"]

# FitRobust's, robust_fit.h.
_MOST_ITERATIONS = 100
_TOLERANCE = 1e-10
# The digits of the radix selection of the median |s|, from the top bit of
# the doubles' patterns: six passes at most, each state 2^11 counts at most.
_DIGIT_WIDTHS = (11, 11, 11, 11, 10, 10)
# Sizes few enough to bring from the chunks as they are, in one pass: at
# most 32 kB, the size of a few passes' counts.
_MOST_GATHERED = 4096


def fit(x, y, order, *, weights=None, sigma=None, nan_policy="raise", fixed=None, robust=None, threads=1,
        max_order=None, criterion=None, split_every=8):
    """Fit a polynomial by weighted least squares to data held by Dask.

    Parameters
    ----------
    x, y : dask.array.Array or dask.dataframe.Series
        The points, 1-D and of the same length. y (and the weights or
        sigma) are rechunked to the chunks of x where they differ. Other
        array_likes are taken as one chunk. As in :func:`wlsfit.fit`: a
        Series of a pandas nullable dtype (``Float64``, ``Int64``) gives a
        missing value for each NA, which ``nan_policy`` decides on as on a
        NaN; masked chunks (``dask.array.ma``) drop their masked points;
        dates and time spans are refused. The same holds for the weights
        and sigma. y may also be a 2-D dask array (n, K), chunked along
        either axis or both: K series that share x, as :func:`wlsfit.fit`
        takes a 2-D y, each fitted on its own points; x (1-D) and weights
        or sigma of shape (n,) are then rechunked to y's chunks of points,
        and weights or sigma of shape (n, K) to y's chunks. Not with
        ``order="auto"`` nor ``robust`` yet.
    order : int or "auto"
        0 (a weighted mean) to 255, or ``"auto"`` for the order of lowest
        ``criterion`` up to ``max_order``, as in :func:`wlsfit.fit`.
    weights : dask.array.Array or dask.dataframe.Series, optional
        ``w_i``, which multiply the squared residuals, as in
        :func:`wlsfit.fit`. Default: every weight 1.
    sigma : dask.array.Array or dask.dataframe.Series, optional
        The standard deviation of each y instead of ``weights``:
        ``w = 1 / sigma**2``.
    nan_policy : {"raise", "omit"}
        As in :func:`wlsfit.fit`.
    fixed : dict of int to float, optional
        Coefficients held at given values, as in :func:`wlsfit.fit`.
    robust : {None, "huber", "bisquare"}
        The robust fit of :func:`wlsfit.fit`, iteration for iteration.
    threads : int or None, optional
        The most threads each chunk's task may use (default 1, since Dask
        runs the chunks' tasks side by side; None: as many as the machine
        has cores). Chunks below 2^17 points take one whatever this says.
        Every number gives the same bits.
    max_order, criterion : optional
        With ``order="auto"``, as in :func:`wlsfit.fit`.
    split_every : int, optional
        How many states each merge task takes (default 8).

    Returns
    -------
    wlsfit.Fit or wlsfit.SeriesFit
        To the last bit the fit :func:`wlsfit.fit` makes of the same points
        as float64 numpy arrays, whatever the chunks. For a robust fit,
        ``robust_weights`` is a dask array of x's chunks, made where the
        points are when it is computed. For a 2-D y, the SeriesFit of
        :func:`wlsfit.fit` of the same (n, K) array, every series to the
        last bit and each refusal in its slot of ``errors``.

    Raises
    ------
    ValueError
        For arguments of the wrong shape or value, and for data the fit
        refuses, with the sentence of :func:`wlsfit.fit`, which names the
        point by its index in the whole data.

    Warns
    -----
    RuntimeWarning
        When a robust fit has not converged in 100 iterations.

    Notes
    -----
    Each pass over the data is one computation on the default scheduler, or
    on the distributed client if one is active: a state of each chunk (a few
    kilobytes at most), a tree of merges, and the merged state brought to
    the caller, who decides the next pass. No chunk leaves the worker that
    holds it. A survey of the points comes first, then the moments, then a
    pass over the residuals for as long as the solution needs refining (for
    ill-conditioned data only). The choice of order takes one pass of the
    moments, at the highest order, for every order, and the residual passes
    each order's solution needs. Each iteration of a robust fit takes up to
    six passes for the exact median of the residuals' sizes (a radix
    selection on their bits, which brings the sizes themselves once at most
    4096 share the digits found: two or three passes for most data; the
    first also sums the change of the residuals) and the
    passes of a weighted fit. Every pass reads the data again, so persist
    them first unless they are cheap to make again.

    The fit is always in double precision: float32 columns are converted,
    where :func:`wlsfit.fit` would fit them as floats.

    A 2-D y takes the same passes for every series at once: each round is
    one computation, a task a block of (points x series) that makes the
    state of every series in it for the pass that series needs, merged
    along the points for each column of blocks. Each series' points in a
    block are numbered on from the count of points its blocks above keep,
    a running count made in the graph of the first pass and kept by the
    caller for the others (a number for each block and series), so that
    its passes are those of its own points gathered, as in memory. Only
    the merged states (kilobytes a series) and those counts come to the
    caller.

    Examples
    --------
    >>> import dask.array as da
    >>> import wlsfit.dask
    >>> x = da.arange(1_000_000.0, chunks=100_000)
    >>> f = wlsfit.dask.fit(x, 1 + 2 * x, 1)
    >>> f.coefficients
    array([1., 2.])
    """
    order, max_order, criterion, threads = _checked_choices(order, max_order, criterion, fixed, robust, threads,
                                                            nan_policy, weights, sigma)
    if split_every < 2:
        raise ValueError(f"split_every must be 2 or more, not {split_every!r}.")
    if getattr(y, "ndim", 1) == 2:
        return _fit_series(x, y, order, weights, sigma, nan_policy, fixed, robust, threads, split_every)
    third_name = "sigma" if sigma is not None else "weights"
    columns, masks = {}, {}
    for name, values in _given_columns(x, y, weights, sigma).items():
        columns[name], masks[name] = _column(values, name)
    _check_lengths({name: column.shape[0] for name, column in columns.items()})
    x = columns["x"]
    y, third = (_rechunked(columns[name], x) if name in columns else None for name in ("y", third_name))
    # Masked points drop out whatever nan_policy says, as in wlsfit.fit.
    masked = None
    for mask in masks.values():
        if mask is not None:
            mask = _rechunked(mask, x)
            masked = mask if masked is None else masked | mask

    checks = {}
    weights = third
    if sigma is not None:
        weights = third.map_blocks(_weights_of_sigma, dtype=numpy.float64)
        flags = (third,) if masked is None else (third, masked)
        firsts = dask.array.map_blocks(_first_bad_sigma, *flags, omit_nan=nan_policy == "omit",
                                       chunks=((1,) * third.numblocks[0],), dtype=numpy.int64)
        checks["first bad sigma"] = firsts.min()
    if nan_policy == "omit" or masked is not None:
        dropped = masked if nan_policy != "omit" else dask.array.isnan(x) | dask.array.isnan(y)
        if nan_policy == "omit":
            if weights is not None:
                dropped |= dask.array.isnan(weights)
            if masked is not None:
                dropped |= masked
        checks["omitted"] = dropped.sum()
        weights = dask.array.where(dropped, 0.0, 1.0 if weights is None else weights)

    passes = _Passes(x, y, weights, split_every, threads)
    # The choice of order surveys at its bound; the default bound, which
    # depends on the points, is at most the default for many points.
    surveyed = order if order is not None else max_order if max_order >= 0 else _core.default_max_order(1 << 62)
    survey, checks = dask.compute(passes.reduction("survey", _survey_chunk, surveyed), checks)
    if "first bad sigma" in checks and checks["first bad sigma"] < _NONE:
        index = int(checks["first bad sigma"])
        raise ValueError(f"point {index} has {_core.sigma_error(float(third[index].compute()))}.")
    omitted = int(checks.get("omitted", 0))
    if order is None:
        return _chosen_order(passes, survey, max_order, criterion, omitted)
    fixed_terms = _fixed_terms(fixed)
    core = _least_squares(passes, order, survey, fixed_terms)
    if robust is None:
        return Fit(core, omitted)
    return _robust(passes, core, order, robust, fixed_terms, omitted)


def _least_squares(passes, order, survey, fixed_terms):
    """The fit of the points surveyed at the order (a DoubleFit), as
    FitPolynomial makes it."""
    progress = _core.start_fit(order, fixed_terms)
    progress.take_survey(survey)
    return _driven(passes, progress)


def _driven(passes, progress):
    """The fit at the end of the passes the progress calls for, each run over
    the chunks; the progress alone decides which pass comes next."""
    while progress.next != "done":
        if progress.next == "survey":
            progress.take_survey(passes.compute("survey", _survey_chunk, progress.order))
        elif progress.next == "moments":
            progress.take_moments(passes.compute("moments", _moment_chunk, progress.plan))
        else:
            progress.take_residuals(passes.compute("residuals", _residual_chunk, progress.plan, progress.step))
    return progress.fit


def _chosen_order(passes, survey, max_order, criterion, omitted):
    """SelectOrder over the chunks: the pieces of order_selection.h in its order."""
    if max_order < 0:
        max_order = _core.default_max_order(survey.used)
        survey = _core.survey_for_order(survey, max_order)
    orders = _core.orders_within(survey, max_order)
    moments, log_weights = dask.compute(passes.reduction("moments", _moment_chunk, orders.plan),
                                        passes.reduction("log-weights", _log_weight_chunk))
    selection = _core.no_orders(criterion, orders)
    for order in range(orders.highest + 1):
        try:
            core = _driven(passes, _core.progress_for_order(survey, moments, order))
        except ValueError as refusal:
            more = _core.add_refused_order(selection, str(refusal))
        else:
            more = _core.add_order(selection, core, log_weights.total)
        if not more:
            break
    core, scores, chosen, limit = selection.result
    # The choice of order's own sum of log w gives the chosen fit its
    # log-likelihood, AIC and BIC.
    result = Fit(core, omitted, sum_of_log_weights=log_weights.total)
    result.order_selection = OrderSelection(scores, chosen, criterion, limit)
    return result


def _robust(passes, core, order, loss, fixed_terms, omitted):
    """FitRobust over the chunks, iteration for iteration (robust_fit.h)."""
    fit, before = core, None
    iterations, converged, zero_scale, scale, weighting = 0, False, False, 0.0, None
    while True:
        counts = passes.compute("sizes", _size_count_chunk, fit, before, 0, 0, _DIGIT_WIDTHS[0])
        if before is not None and counts.change <= _TOLERANCE:
            converged = True
            break
        if iterations >= _MOST_ITERATIONS:
            break
        scale = _mad_scale(passes, fit, counts)
        if scale == 0:
            zero_scale = converged = True
            break
        if not math.isfinite(scale):
            raise ValueError("the residuals of the fit are beyond a double's range.")
        weighting = (fit, loss, scale)
        reweighted = passes.reweighted(*weighting)
        iterations += 1
        try:
            following = _driven(reweighted, _core.start_fit(order, fixed_terms))
        except ValueError as refusal:
            raise ValueError(f"the {loss} weights of iteration {iterations} leave a fit that cannot be made: "
                             f"{refusal}") from None
        fit, before = following, fit
    result = Fit(fit, omitted, (loss, float(scale), iterations, converged, zero_scale))
    result.robust_weights = passes.robust_weights(weighting)
    if not converged:
        warnings.warn(f"the robust fit did not converge in {iterations} iterations; the result is its last fit.",
                      RuntimeWarning, stacklevel=3)
    return result


def _mad_scale(passes, fit, counts, most_gathered=_MOST_GATHERED):
    """median |s| / 0.6745 over the points of positive weight, exactly: the
    digits of the middle sizes' bit patterns, a pass each, from the counts of
    the first, until at most most_gathered sizes share the digits found:
    then a last pass brings those sizes themselves."""
    total = int(counts.counts.sum())
    rank = total // 2  # of the upper middle, from 0, among the sizes still in the running
    known, prefix = 0, 0
    for k, width in enumerate(_DIGIT_WIDTHS):
        if k:
            counts = passes.compute("sizes", _size_count_chunk, fit, None, known, prefix, width)
        tally = [int(c) for c in counts.counts]
        digit, ahead = 0, 0
        while ahead + tally[digit] <= rank:
            ahead += tally[digit]
            digit += 1
        rank -= ahead
        last_prefix, known, prefix = prefix, known + width, (prefix << width) | digit
        if known < 64 and tally[digit] <= most_gathered:
            gathered = passes.compute("sizes", _size_count_chunk, fit, None, known, prefix, 0)
            upper = gathered.gathered[rank]
            if total % 2 == 1:
                return _core.mad_scale_of(_double_of(upper), _double_of(upper), total)
            lower = gathered.gathered[rank - 1] if rank else gathered.below
            return _core.mad_scale_of(_double_of(lower), _double_of(upper), total)
    upper = prefix
    lower = upper
    if total % 2 == 0 and rank == 0:
        # The lower middle is the largest size below the upper one: in the
        # last pass's counts under the same digits, or below them.
        below = [d for d in range(digit) if tally[d]]
        lower = (last_prefix << _DIGIT_WIDTHS[-1]) | below[-1] if below else counts.below
    return _core.mad_scale_of(_double_of(lower), _double_of(upper), total)


def _double_of(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


class _Passes:
    """The graphs of the passes over one set of columns, their weights
    optionally those of a robust iteration."""

    def __init__(self, x, y, weights, split_every, threads, weighting=None, made=None):
        self.columns = [x, y] if weights is None else [x, y, weights]
        self.unweighted = weights is None
        self.firsts = list(itertools.accumulate(x.chunks[0][:-1], initial=0))
        self.split_every = split_every
        self.threads = threads
        self.weighting = weighting
        # Of this fit alone: another fit of the same columns, at the same
        # time on the same cluster, makes other keys.
        self.token = tokenize(*(column.name for column in self.columns), split_every, uuid.uuid4().hex)
        self.made = itertools.count() if made is None else made

    def reweighted(self, fit, loss, scale):
        """The same columns, each point's weight times psi(u)/u of its
        residual from the fit over the scale."""
        weights = None if self.unweighted else self.columns[2]
        return _Passes(self.columns[0], self.columns[1], weights, self.split_every, self.threads,
                       (fit, loss, scale), self.made)

    def compute(self, kind, chunk_state, *constants):
        """The merged state of a pass, computed."""
        return dask.compute(self.reduction(kind, chunk_state, *constants))[0]

    def reduction(self, kind, chunk_state, *constants):
        """A Delayed of the merged state that chunk_state makes of each chunk.

        chunk_state takes the constants, the chunk's columns (weights None
        when every weight is 1), the index of its first point and the
        threads it may use.
        """
        name = f"wlsfit-{kind}-{tokenize(self.token, next(self.made))}"
        layer = {}
        constant_keys = []
        for k, value in enumerate((*(self.weighting or ()), *constants)):
            # A key of its own: a worker receives the plan or step once, not
            # once for every chunk it holds.
            key = (f"{name}-constant", k)
            layer[key] = value
            constant_keys.append(key)
        level = []
        for i, first in enumerate(self.firsts):
            blocks = [(column.name, i) for column in self.columns]
            if self.unweighted:
                blocks.append(None)
            key = (name, 0, i)
            layer[key] = (_chunk_state, chunk_state, self.weighting is not None, self.threads, *constant_keys,
                          *blocks, first)
            level.append(key)
        top = _merged_levels(layer, name, level, self.split_every)
        graph = HighLevelGraph.from_collections(name, layer, dependencies=self.columns)
        return Delayed(top, graph, layer=name)

    def robust_weights(self, weighting):
        """psi(u)/u of each point for the weighting, a dask array of x's
        chunks (all 1 without one)."""
        x = self.columns[0]
        if weighting is None:
            return dask.array.ones(x.shape, chunks=x.chunks, dtype=numpy.float64)
        fit, loss, scale = weighting
        return dask.array.map_blocks(_robustness_block, *self.columns, fit=fit, loss=loss, scale=scale,
                                     threads=self.threads, dtype=numpy.float64)


def _column(values, name):
    """The values as a 1-D float64 dask array of known chunk sizes, and
    where they are masked (None when they cannot be).

    As in wlsfit.fit: a column of a pandas nullable dtype gives NaN for each
    NA, for nan_policy to decide on; masked chunks drop their masked points;
    dates and time spans are refused.
    """
    _refuse_dates(getattr(values, "dtype", None), name)
    if not isinstance(values, dask.array.Array):
        if hasattr(values, "to_dask_array"):
            if not isinstance(values.dtype, numpy.dtype):
                # A nullable dtype has no numpy array of its own: its NA
                # becomes NaN here, as wlsfit.fit makes it.
                values = values.astype(numpy.float64)
            values = values.to_dask_array(lengths=True)
        else:
            values = dask.array.asarray(values)
    return _unmasked_float64(values, name, 1)


def _rechunked(values, x):
    return values if values.chunks == x.chunks else values.rechunk(x.chunks)


_NONE = numpy.iinfo(numpy.int64).max


def _first_bad_sigma(sigma, masked=None, *, omit_nan, block_info=None):
    """The index in the whole array of the block's first sigma that gives no
    weight (masked points and, under omit_nan, NaN not counted), or _NONE."""
    (start, _), = block_info[0]["array-location"]
    _, bad = _core.weights_of_sigma(_float64(sigma), omit_nan, masked)
    return numpy.array([start + bad if bad >= 0 else _NONE], dtype=numpy.int64)


def _weights_of_sigma(sigma):
    # wlsfit.fit's weights, wls::WeightFromSigma, to the bit; a sigma that
    # gives none is refused before these weights are used.
    return _core.weights_of_sigma(_float64(sigma), False)[0]


def _float64(values):
    return None if values is None else numpy.ascontiguousarray(values, dtype=numpy.float64)


def _chunk_state(chunk_state, reweighted, threads, *arguments):
    """chunk_state of the chunk, whose weights are first made those of the
    robust iteration (fit, loss, scale: the first arguments) if reweighted."""
    *constants, x, y, weights, first = arguments
    x, y, weights = _float64(x), _float64(y), _float64(weights)
    if reweighted:
        (fit, loss, scale), constants = constants[:3], constants[3:]
        weights = _core.robust_weight_chunk(fit, loss, scale, x, y, weights, True, threads)
    return chunk_state(*constants, x, y, weights, first, threads)


def _survey_chunk(order, x, y, weights, first, threads):
    return _core.survey_chunk(x, y, weights, first, order, threads)


def _moment_chunk(plan, x, y, weights, first, threads):
    return _core.moment_chunk(plan, x, y, weights, first, threads)


def _residual_chunk(plan, step, x, y, weights, first, threads):
    return _core.residual_chunk(plan, step, x, y, weights, first, threads)


def _log_weight_chunk(x, y, weights, first, threads):
    return _core.log_weight_chunk(weights)


def _size_count_chunk(fit, before, known, prefix, width, x, y, weights, first, threads):
    return _core.size_count_chunk(fit, before, known, prefix, width, x, y, weights, threads)


def _robustness_block(x, y, weights=None, *, fit, loss, scale, threads):
    return _core.robust_weight_chunk(fit, loss, scale, _float64(x), _float64(y), _float64(weights), False, threads)


def _merge(states):
    return functools.reduce(lambda a, b: a.merge(b), states)


def _merged_levels(layer, name, level, split_every, tail=()):
    """The key of the one state the states of level merge into, split_every
    at a time, a level of the graph each: (name, depth, index, *tail)."""
    depth = 0
    while len(level) > 1:
        depth += 1
        level, below = [], level
        for g in range(0, len(below), split_every):
            key = (name, depth, g // split_every, *tail)
            layer[key] = (_merge, below[g : g + split_every])
            level.append(key)
    return level[0]


# A 2-D y: K series that share x, in blocks of (points x series).

def _fit_series(x, y, order, weights, sigma, nan_policy, fixed, robust, threads, split_every):
    """fit of a 2-D y (n, K): each series bit for bit wlsfit.fit's of the
    same (n, K) array in memory, as a SeriesFit."""
    _refuse_series_choices(order, robust)
    y, y_mask = _block(y, "y")
    x, x_mask = _column(x, "x") if getattr(x, "ndim", 1) == 1 else _block(x, "x")
    _check_series_shapes(x.shape, y.shape)
    rows = y.chunks[0]
    x = x.rechunk((rows,)) if x.chunks[0] != rows else x
    masks = [_along(y_mask, y), _along(x_mask, y)]
    third, third_name = (sigma, "sigma") if sigma is not None else (weights, "weights")
    if third is not None:
        third, third_mask = _column(third, third_name) if getattr(third, "ndim", 1) == 1 else _block(third, third_name)
        _check_series_column(third_name, third.shape, x.shape[0], y.shape)
        third = _along(third, y)
        masks.append(_along(third_mask, y))
    masked = _joined_masks([mask for mask in masks if mask is not None], y)
    passes = _SeriesPasses(x, y, third, sigma is not None, masked, nan_policy == "omit", split_every, threads)
    held = _fixed_terms(fixed)
    progress = _core.start_series(y.shape[1], order, held)
    kept, first_bad, bad_sigma = passes.run(progress, totals=True)
    for k in numpy.flatnonzero(first_bad >= 0):
        progress.refuse(int(k), f"point {int(first_bad[k])} has {_core.sigma_error(float(bad_sigma[k]))}.")
    while any(progress.pending):
        passes.run(progress)
    return SeriesFit(progress.fits, order, y.shape[0] - kept, held)


def _block(values, name):
    """The values as a 2-D float64 dask array of known chunk sizes, and
    where they are masked (None when they cannot be)."""
    _refuse_dates(getattr(values, "dtype", None), name)
    if not isinstance(values, dask.array.Array):
        values = values.to_dask_array(lengths=True) if hasattr(values, "to_dask_array") else dask.array.asarray(values)
    return _unmasked_float64(values, name, 2)


def _unmasked_float64(values, name, ndim):
    """The dask array values of ndim dimensions as float64 of known chunk
    sizes, and its mask apart (None where its chunks cannot be masked)."""
    mask = None
    if isinstance(values._meta, numpy.ma.MaskedArray):
        mask = dask.array.ma.getmaskarray(values)
        values = dask.array.ma.getdata(values)
    if values.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-D, not of shape {values.shape}.")
    if any(math.isnan(size) for sizes in values.chunks for size in sizes):
        values = values.compute_chunk_sizes()
        mask = None if mask is None else mask.compute_chunk_sizes()
    if values.dtype != numpy.float64:
        values = values.astype(numpy.float64)
    return values, mask


def _joined_masks(masks, y):
    """The masks of x, y and the weights as one: (n,) where all are of the
    points alone, else (n, K) in y's chunks; None without any."""
    if not masks:
        return None
    if all(mask.ndim == 1 for mask in masks):
        return functools.reduce(lambda a, b: a | b, masks)
    joined = functools.reduce(lambda a, b: a | b, (mask[:, None] if mask.ndim == 1 else mask for mask in masks))
    return joined if joined.chunks == y.chunks else joined.rechunk(y.chunks)


def _along(values, y):
    """A column (n,) in y's chunks of rows, a block (n, K) in y's chunks."""
    if values is None:
        return None
    chunks = y.chunks[:values.ndim]
    return values if values.chunks == chunks else values.rechunk(chunks)


class _SeriesPasses:
    """The graphs of the passes of a 2-D y's series over its blocks: for
    each block, the state of every series in it for the pass that series
    needs (one call to _core), merged along the points in a tree of
    split_every for each column of blocks, whose merged states alone come
    to the client."""

    def __init__(self, x, y, third, is_sigma, masked, omit_nan, split_every, threads):
        self.x, self.y, self.third, self.masked = x, y, third, masked
        self.is_sigma, self.omit_nan = is_sigma, omit_nan
        self.row_firsts = list(itertools.accumulate(y.chunks[0][:-1], initial=0))
        self.column_firsts = list(itertools.accumulate(y.chunks[1], initial=0))
        self.split_every, self.threads = split_every, threads
        self.collections = [c for c in (x, y, third, masked) if c is not None]
        self.token = tokenize(*(c.name for c in self.collections), split_every, uuid.uuid4().hex)
        self.made = itertools.count()
        # Each block's count of points its series keep above it, (i, j) to
        # an array of the block's series, brought by the first pass: a few
        # numbers a block, which spare every later pass the counting.
        self.offsets = None

    def _inputs(self, i, j):
        """The keys of block (i, j)'s x, y, weights, sigma and mask."""
        def key(array):
            if array is None:
                return None
            return (array.name, i) if array.ndim == 1 else (array.name, i, j)

        third = key(self.third)
        return (key(self.x), key(self.y), None if self.is_sigma else third, third if self.is_sigma else None,
                key(self.masked))

    def run(self, progress, totals=False):
        """One pass of every series still pending, each taking its merged
        state; with totals (the first pass), also (points kept, row of the
        first sigma that gives no weight or -1, that sigma) of every
        series."""
        name = f"wlsfit-series-{tokenize(self.token, next(self.made))}"
        layer, tops, ends, offset_keys = {}, [], [], []
        pending = numpy.asarray(progress.pending, bool)
        for j, (begin, end) in enumerate(zip(self.column_firsts[:-1], self.column_firsts[1:])):
            waiting = pending[begin:end].any()
            if not (waiting or totals):
                continue
            offsets = [(f"{name}-offsets", i, j) for i in range(len(self.row_firsts))]
            if self.offsets is None:
                # The running counts of points each series keeps above each
                # block: its points' places in the series' own sequence.
                above = (f"{name}-above", 0, j)
                layer[above] = (_nothing_above, end - begin)
                for i, first_row in enumerate(self.row_firsts):
                    count = (f"{name}-count", i, j)
                    layer[count] = (_series_counts, *self._inputs(i, j), first_row, self.omit_nan)
                    layer[offsets[i]] = (_kept_of, (f"{name}-above", i, j))
                    layer[(f"{name}-above", i + 1, j)] = (_above_next, (f"{name}-above", i, j), count)
                ends.append((f"{name}-above", len(self.row_firsts), j))
                offset_keys.extend(offsets)
            else:
                # Counted in the first pass: the same for every pass.
                for i, key in enumerate(offsets):
                    layer[key] = self.offsets[i, j]
            if not waiting:
                continue
            constant = (f"{name}-progress", j)
            layer[constant] = progress.part(begin, end)
            level = []
            for i, first_row in enumerate(self.row_firsts):
                key = (name, 0, i, j)
                layer[key] = (_series_states, constant, *self._inputs(i, j), offsets[i], first_row, self.omit_nan,
                              self.threads)
                level.append(key)
            tops.append((begin, _merged_levels(layer, name, level, self.split_every, (j,))))
        wanted = [key for _, key in tops] + ends + offset_keys
        layer[name] = (tuple, wanted)
        graph = HighLevelGraph.from_collections(name, layer, dependencies=self.collections)
        merged = dask.compute(Delayed(name, graph, layer=name))[0]
        for (begin, _), states in zip(tops, merged):
            progress.take(begin, states)
        if self.offsets is None:
            brought = merged[len(tops) + len(ends):]
            self.offsets = {(i, j): offsets for (_, i, j), offsets in zip(offset_keys, brought)}
        if totals:
            counted = merged[len(tops):len(tops) + len(ends)]
            return tuple(numpy.concatenate([part[field] for part in counted]) for field in range(3))
        return None


def _block64(values):
    if values is None:
        return None
    values = numpy.asarray(values, dtype=numpy.float64)
    return values if values.flags.c_contiguous or values.flags.f_contiguous else numpy.ascontiguousarray(values)


def _mask_of(mask):
    if mask is None:
        return None
    mask = numpy.asarray(mask, dtype=bool)
    return mask if mask.flags.c_contiguous or mask.flags.f_contiguous else numpy.ascontiguousarray(mask)


def _series_counts(x, y, weights, sigma, mask, first_row, omit_nan):
    return _core.series_count_block(_float64(x), _block64(y), _block64(weights), _block64(sigma), _mask_of(mask),
                                    first_row, omit_nan)


def _nothing_above(series):
    return (numpy.zeros(series, numpy.int64), numpy.full(series, -1, numpy.int64), numpy.zeros(series))


def _above_next(above, counts):
    """The counts above the next block: the points kept so far, and the
    first bad sigma, which is the block's only where none was above."""
    kept, bad, sigma = above
    none_above = bad < 0
    return (kept + counts[0], numpy.where(none_above, counts[1], bad), numpy.where(none_above, counts[2], sigma))


def _kept_of(above):
    return above[0]


def _series_states(progress, x, y, weights, sigma, mask, offsets, first_row, omit_nan, threads):
    return _core.series_pass_block(progress, _float64(x), _block64(y), _block64(weights), _block64(sigma),
                                   _mask_of(mask), offsets, first_row, omit_nan, threads)
