"""wlsfit.fit of a 2-D y, several series that share x, and its result,
SeriesFit: the checks and layouts in Python, the fits in C++
(wlsfit._core.fit_series_*)."""
import warnings

import numpy as np

from . import _core
from ._fit import Fit, Prediction, _fixed_terms, _frozen, _new_x, _scale

_ONE_SERIES_ONLY = "fit each column on its own for now"


class SeriesFit:
    """The fits of the K series of a 2-D y (n, K) that share x, each a
    weighted least-squares polynomial, coefficients in ascending powers.

    Made by :func:`wlsfit.fit` for a y of shape (n, K). Each series is bit
    for bit the :class:`Fit` of ``wlsfit.fit(x, y[:, k], order, ...)`` on
    that series' points alone, its missing ones left out. A series that
    cannot be fitted gives its refusal sentence in :attr:`errors` and NaN in
    the arrays, and leaves the others fitted. Arrays are read-only and of
    the fit's precision (float32 for float32 data, float64 otherwise).

    Attributes
    ----------
    coefficients, standard_deviations : numpy.ndarray
        Of shape (order + 1, K): column k holds series k's ``c[0] ...
        c[order]`` (ascending powers, as
        ``numpy.polynomial.polynomial.polyfit`` lays out a 2-D y) and their
        standard deviations.
    covariance, unscaled_covariance : numpy.ndarray
        Of shape (order + 1, order + 1, K): ``[:, :, k]`` is series k's
        ``s**2 (A^T W A)^-1`` and ``(A^T W A)^-1``, as
        ``numpy.polyfit(..., cov=True)`` lays out a 2-D y (though in
        ascending powers).
    residual_standard_deviation, r_squared : numpy.ndarray
        Of shape (K,), as :class:`Fit`'s of each series.
    points_used, degrees_of_freedom, points_omitted : numpy.ndarray
        Of shape (K,), int64: points of positive weight, ``points_used -
        order - 1`` (both 0 for a series refused), and the points left out
        of each series (a NaN under ``nan_policy="omit"``, or masked).
    errors : list
        None for each series fitted, its refusal sentence (which names a
        point by its index in the arrays given) for each that is not.
    """

    def __init__(self, cores, order, points_omitted, fixed=()):
        self._cores = list(cores)
        self._fixed = [(int(power), float(value)) for power, value in fixed]
        single = any(isinstance(core, _core.FloatFit) for core in self._cores)
        self.dtype = np.dtype(np.float32 if single else np.float64)
        terms, series = order + 1, len(self._cores)
        arrays = {"coefficients": (terms, series), "standard_deviations": (terms, series),
                  "covariance": (terms, terms, series), "unscaled_covariance": (terms, terms, series),
                  "residual_standard_deviation": (series,), "r_squared": (series,)}
        values = {name: np.full(shape, np.nan, self.dtype) for name, shape in arrays.items()}
        self.points_used = np.zeros(series, np.int64)
        self.degrees_of_freedom = np.zeros(series, np.int64)
        self.errors = []
        for k, core in enumerate(self._cores):
            if not core.fitted:
                self.errors.append(core.error)
                continue
            self.errors.append(None)
            for name in arrays:
                values[name][..., k] = getattr(core, name)
            self.points_used[k] = core.points_used
            self.degrees_of_freedom[k] = core.degrees_of_freedom
        for name, array in values.items():
            setattr(self, name, _frozen(array))
        self.points_used = _frozen(self.points_used)
        self.degrees_of_freedom = _frozen(self.degrees_of_freedom)
        self.points_omitted = _frozen(np.array(points_omitted, np.int64))

    @property
    def order(self):
        """The order of the polynomials, ``coefficients.shape[0] - 1``."""
        return self.coefficients.shape[0] - 1

    @property
    def series_count(self):
        """K, the number of series."""
        return len(self._cores)

    def series(self, k):
        """Series k's fit as a :class:`Fit`, with its statistics.

        Its ``log_likelihood``, ``aic`` and ``bic`` are None (the series'
        weights are not kept); a series refused raises a ValueError with its
        sentence.
        """
        return Fit(self._cores[k], int(self.points_omitted[k]), fixed=self._fixed)

    def _each(self, x, dtype, evaluate):
        """evaluate(core, x) of every fitted series, stacked on a last axis;
        NaN for the series refused."""
        out = np.full(x.shape + (len(self._cores),), np.nan, dtype)
        for k, core in enumerate(self._cores):
            if core.fitted:
                out[..., k] = evaluate(core, x)
        return out

    def __call__(self, x):
        """The fitted polynomials at x: ``x.shape + (K,)``, of the fit's dtype;
        ``[..., k]`` is series k's :meth:`Fit.__call__` at x to the bit."""
        x = np.asarray(_new_x(x), self.dtype)
        return self._each(x, self.dtype, lambda core, at: core.values(at))

    def standard_error(self, x, *, scale=None):
        """The standard deviation of each series' fitted value at x, as
        :meth:`Fit.standard_error`: ``x.shape + (K,)``."""
        scale = _scale(scale)
        x = np.asarray(_new_x(x), np.float64)
        return self._each(x, self.dtype, lambda core, at: core.standard_deviations_at(at, scale))

    def predict(self, x, *, interval="confidence", level=0.95, weights=None, scale=None):
        """Each series' :meth:`Fit.predict` at x, with the same arguments.

        Returns
        -------
        Prediction
            ``value``, ``standard_error``, ``lower`` and ``upper``, each of
            shape ``x.shape + (K,)``, float64; NaN for a series refused. One
            RuntimeWarning gives the first reason a series has no interval.
        """
        if interval not in ("confidence", "prediction"):
            raise ValueError(f'interval must be "confidence" or "prediction", not {interval!r}.')
        level = float(level)
        if not 0 < level < 1:
            raise ValueError(f"the level of an interval must lie between 0 and 1, not {level!r}.")
        scale = _scale(scale)
        x = np.asarray(_new_x(x), dtype=np.float64)
        weights = np.broadcast_to(np.asarray(1.0 if weights is None else weights, dtype=np.float64), x.shape)
        if interval == "prediction" and not np.all(np.isfinite(weights) & (weights > 0)):
            raise ValueError("the weight of a new observation must be positive and finite.")
        weights = np.ascontiguousarray(weights)
        columns = [np.full(x.shape + (len(self._cores),), np.nan) for _ in range(4)]
        why = ""
        for k, core in enumerate(self._cores):
            if not core.fitted:
                continue
            *values, reason = core.predictions(x, interval == "prediction", level, weights, scale)
            for column, value in zip(columns, values):
                column[..., k] = value
            why = why or reason
        if why:
            warnings.warn(why, RuntimeWarning, stacklevel=2)
        return Prediction(*columns)

    def __repr__(self):
        refused = sum(error is not None for error in self.errors)
        return (f"SeriesFit(order={self.order}, dtype={self.dtype.name}, series={len(self._cores)}, "
                f"refused={refused})")


def _series_block(values, dtype):
    """values in dtype, copied only where not C- or Fortran-ordered: a
    column of y is read with its stride either way."""
    values = values.astype(dtype, copy=False)
    if not (values.flags.c_contiguous or values.flags.f_contiguous):
        values = np.ascontiguousarray(values)
    return values


def _joined_masks(masks, shape):
    """The masks of x, y and the weights (None where there is none) as one,
    (n,) where all are 1-D, (n, K) otherwise; None without any."""
    given = [mask for mask in masks if mask is not None]
    if not given:
        return None
    if all(mask.ndim == 1 for mask in given):
        return np.logical_or.reduce(given)
    joined = np.zeros(shape, bool)
    for mask in given:
        joined |= mask[:, None] if mask.ndim == 1 else mask
    return joined


def fit_series(columns, masks, order, fixed, robust, threads, nan_policy, diagnostics):
    """wlsfit.fit of a 2-D y: columns and masks as fit made them, the
    choices as _checked_choices returned them."""
    if order is None:
        raise ValueError(f'order="auto" needs a 1-D y: the choice of order of several series at once is not '
                         f'made yet; {_ONE_SERIES_ONLY}.')
    if robust is not None:
        raise ValueError(f"robust needs a 1-D y: robust fits of several series at once are not made yet; "
                         f"{_ONE_SERIES_ONLY}.")
    if diagnostics:
        raise ValueError(f"diagnostics needs a 1-D y: the diagnostics of several series at once are not made yet; "
                         f"{_ONE_SERIES_ONLY}.")
    x, y = columns["x"], columns["y"]
    if x.ndim != 1:
        raise ValueError(f"x must be 1-D, not of shape {x.shape}.")
    if len(x) != len(y):
        raise ValueError(f"x and y must have as many points, not {len(x)} and {len(y)} (y is of shape {y.shape}).")
    for name in ("weights", "sigma"):
        column = columns.get(name)
        if column is not None and column.shape not in ((len(x),), y.shape):
            raise ValueError(f"{name} must be of shape {(len(x),)} or {y.shape}, as y is, not {column.shape}.")
    single = all(column.dtype == np.float32 for column in columns.values())
    dtype = np.float32 if single else np.float64
    weight = None if "weights" not in columns else _series_block(columns["weights"], dtype)
    sigma = None if "sigma" not in columns else _series_block(columns["sigma"], np.float64)
    mask = _joined_masks([masks.get(name) for name in columns], y.shape)
    held = _fixed_terms(fixed)
    fit_columns = _core.fit_series_float if single else _core.fit_series_double
    cores, omitted = fit_columns(x.astype(dtype, copy=False), _series_block(y, dtype), weight, sigma, mask,
                                 nan_policy == "omit", order, held, threads)
    return SeriesFit(cores, order, omitted, held)
