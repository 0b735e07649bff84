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

import numpy

import dask
import dask.array
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _core
from ._fit import Fit, _fixed_terms, _order, _refuse_dates

__all__ = ["fit"]


def fit(x, y, order, *, weights=None, sigma=None, nan_policy="raise", fixed=None, split_every=8):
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
        and sigma.
    order : int
        0 (a weighted mean) to 255.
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
    split_every : int, optional
        How many states each merge task takes (default 8).

    Returns
    -------
    wlsfit.Fit
        To the last bit the fit :func:`wlsfit.fit` makes of the same points
        as float64 numpy arrays, whatever the chunks.

    Raises
    ------
    ValueError
        For arguments of the wrong shape or value, and for data the fit
        refuses, with the sentence of :func:`wlsfit.fit`, which names the
        point by its index in the whole data.

    Notes
    -----
    Each pass over the data is one computation on the default scheduler, or
    on the distributed client if one is active: a state of each chunk (a few
    hundred bytes), a tree of merges, and the merged state brought to the
    caller, who decides the next pass. No chunk leaves the worker that holds
    it. A survey of the points comes first, then the moments, then a pass
    over the residuals for as long as the solution needs refining (for
    ill-conditioned data only). Every pass reads the data again, so persist
    them first unless they are cheap to make again.

    The fit is always in double precision: float32 columns are converted,
    where :func:`wlsfit.fit` would fit them as floats.

    Examples
    --------
    >>> import dask.array as da
    >>> import wlsfit.dask
    >>> x = da.arange(1_000_000.0, chunks=100_000)
    >>> f = wlsfit.dask.fit(x, 1 + 2 * x, 1)
    >>> f.coefficients
    array([1., 2.])
    """
    order = _order(order)
    if nan_policy not in ("raise", "omit"):
        raise ValueError(f"nan_policy must be 'raise' or 'omit', not {nan_policy!r}.")
    if weights is not None and sigma is not None:
        raise ValueError("give weights or sigma, not both.")
    if split_every < 2:
        raise ValueError(f"split_every must be 2 or more, not {split_every!r}.")
    third_name = "sigma" if sigma is not None else "weights"
    given = {"x": x, "y": y}
    if weights is not None or sigma is not None:
        given[third_name] = weights if weights is not None else sigma
    columns, masks = {}, {}
    for name, values in given.items():
        columns[name], masks[name] = _column(values, name)
    lengths = {name: column.shape[0] for name, column in columns.items()}
    if len(set(lengths.values())) > 1:
        names = ", ".join(list(lengths)[:-1]) + " and " + list(lengths)[-1]
        sizes = ", ".join(str(n) for n in lengths.values())
        raise ValueError(f"{names} must have the same length, not {sizes}.")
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
        bad = ~(third > 0)
        if nan_policy == "omit":
            bad &= ~dask.array.isnan(third)
        if masked is not None:
            bad &= ~masked
        firsts = bad.map_blocks(_first_true, chunks=((1,) * bad.numblocks[0],), dtype=numpy.int64)
        checks["first bad sigma"] = firsts.min()
        weights = third.map_blocks(_weights_of_sigma, dtype=numpy.float64)
    if nan_policy == "omit" or masked is not None:
        dropped = masked if nan_policy != "omit" else dask.array.isnan(x) | dask.array.isnan(y)
        if nan_policy == "omit":
            if weights is not None:
                dropped |= dask.array.isnan(weights)
            if masked is not None:
                dropped |= masked
        checks["omitted"] = dropped.sum()
        weights = dask.array.where(dropped, 0.0, 1.0 if weights is None else weights)

    passes = _Passes(x, y, weights, order, split_every)
    survey, checks = dask.compute(passes.reduction("survey", _survey_chunk, order), checks)
    if "first bad sigma" in checks and checks["first bad sigma"] < _NONE:
        index = int(checks["first bad sigma"])
        value = float(third[index].compute())
        why = "a sigma that is not a number" if math.isnan(value) else f"a sigma that is not positive ({value:g})"
        raise ValueError(f"point {index} has {why}.")
    plan = _core.plan_fit(survey, _fixed_terms(fixed))
    moments = dask.compute(passes.reduction("moments", _moment_chunk, plan))[0]
    step = _core.solve_moments(plan, moments)
    while _core.needs_residuals(step):
        residuals = dask.compute(passes.reduction("residuals", _residual_chunk, plan, step))[0]
        step = _core.refine(plan, step, residuals)
    return Fit(_core.finish_fit(plan, step), int(checks.get("omitted", 0)))


class _Passes:
    """The graphs of the passes over one set of columns."""

    def __init__(self, x, y, weights, order, split_every):
        self.columns = [x, y] if weights is None else [x, y, weights]
        self.unweighted = weights is None
        self.firsts = list(itertools.accumulate(x.chunks[0][:-1], initial=0))
        self.split_every = split_every
        self.token = tokenize(*(column.name for column in self.columns), order, split_every)
        self.made = 0

    def reduction(self, kind, chunk_state, *constants):
        """A Delayed of the merged state that chunk_state makes of each chunk.

        chunk_state takes the constants, the chunk's columns (weights None
        when every weight is 1) and the index of its first point.
        """
        self.made += 1
        name = f"wlsfit-{kind}-{tokenize(self.token, self.made)}"
        layer = {}
        constant_keys = []
        for k, value in enumerate(constants):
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
            layer[key] = (chunk_state, *constant_keys, *blocks, first)
            level.append(key)
        depth = 0
        while len(level) > 1:
            depth += 1
            level, below = [], level
            for j in range(0, len(below), self.split_every):
                key = (name, depth, j // self.split_every)
                layer[key] = (_merge, below[j : j + self.split_every])
                level.append(key)
        graph = HighLevelGraph.from_collections(name, layer, dependencies=self.columns)
        return Delayed(level[0], graph, layer=name)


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
    mask = None
    if isinstance(values._meta, numpy.ma.MaskedArray):
        mask = dask.array.ma.getmaskarray(values)
        values = dask.array.ma.getdata(values)
    if values.ndim != 1:
        raise ValueError(f"{name} must be 1-D, not of shape {values.shape}.")
    if any(math.isnan(size) for size in values.chunks[0]):
        values = values.compute_chunk_sizes()
        mask = None if mask is None else mask.compute_chunk_sizes()
    if values.dtype != numpy.float64:
        values = values.astype(numpy.float64)
    return values, mask


def _rechunked(values, x):
    return values if values.chunks == x.chunks else values.rechunk(x.chunks)


_NONE = numpy.iinfo(numpy.int64).max


def _first_true(flags, block_info=None):
    """The index in the whole array of the block's first true flag, or _NONE."""
    (start, _), = block_info[0]["array-location"]
    true = numpy.flatnonzero(flags)
    return numpy.array([start + true[0] if len(true) else _NONE], dtype=numpy.int64)


def _weights_of_sigma(sigma):
    # The rule of wlsfit.fit, so the weights carry the same bits; a sigma of
    # 0 is refused before these weights are used.
    with numpy.errstate(divide="ignore", over="ignore"):
        return 1.0 / (sigma * sigma)


def _float64(values):
    return None if values is None else numpy.ascontiguousarray(values, dtype=numpy.float64)


def _survey_chunk(order, x, y, weights, first):
    return _core.survey_chunk(_float64(x), _float64(y), _float64(weights), first, order)


def _moment_chunk(plan, x, y, weights, first):
    return _core.moment_chunk(plan, _float64(x), _float64(y), _float64(weights), first)


def _residual_chunk(plan, step, x, y, weights, first):
    return _core.residual_chunk(plan, step, _float64(x), _float64(y), _float64(weights), first)


def _merge(states):
    return functools.reduce(lambda a, b: a.merge(b), states)
