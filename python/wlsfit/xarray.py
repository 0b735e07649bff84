"""xarray's polyfit with wlsfit's fit: ``wlsfit.xarray.polyfit(obj, dim,
deg)`` and the accessor ``obj.wls.polyfit(dim, deg)``, registered on import.

>>> import wlsfit.xarray                                   # doctest: +SKIP
>>> fit = cube.wls.polyfit("time", 2, skipna=True)          # doctest: +SKIP
>>> xarray.polyval(cube.time, fit.polyfit_coefficients)    # doctest: +SKIP

The result is laid out as xarray's own ``polyfit`` lays it out, variable
for variable and dimension for dimension; its numbers are wlsfit's. A
Dask-backed variable is fitted by :func:`wlsfit.dask.fit` where its chunks
lie, with the same bits as the same variable in memory.
"""
from collections.abc import Hashable

import numpy as np
import xarray
# xarray's own maps from a coordinate to the x it fits against (datetimes to
# nanoseconds since 1970) and from a name to a free one: calling them keeps
# the x, and so what xarray.polyval evaluates the result at, xarray's.
from xarray.core.missing import get_clean_interp_index
from xarray.core.utils import get_temp_dimname

from ._fit import fit

__all__ = ["polyfit"]


def polyfit(obj, dim, deg, skipna=None, *, rcond=None, w=None, full=False, cov=False, threads=None):
    """Least-squares polynomials along ``dim``, as ``obj.polyfit`` returns
    them, each series fitted by :func:`wlsfit.fit`.

    Parameters
    ----------
    obj : xarray.DataArray or xarray.Dataset
        In memory or Dask-backed, chunked along any dimension, ``dim``
        included: a Dask-backed variable is fitted by
        :func:`wlsfit.dask.fit` in passes over its chunks, none of which
        leaves its worker, with the bits of the same variable in memory.
    dim : hashable
        The coordinate to fit along; datetimes become nanoseconds since
        1970-01-01, exactly as xarray's ``polyfit`` and ``polyval`` make
        them.
    deg : int
        The degree of the polynomials.
    skipna : bool or None
        False: a series with a NaN is refused (its coefficients NaN); True
        or None: each series is fitted on its points without a NaN, which
        for a series without gaps is the same fit.
    rcond : None
        Taken for xarray's signature and not used: no singular value is
        cut off; a series with fewer distinct x than ``deg + 1`` is refused.
    w : hashable or array_like, optional
        As xarray's (and numpy.polyfit's): ``w`` multiplies the unsquared
        residuals, so wlsfit's weights are ``w**2``. A name is that of a
        coordinate of ``obj``.
    full : bool
        Also ``polyfit_residuals`` (the sum of the squared weighted
        residuals of each series) and ``<dim>_matrix_rank`` and
        ``<dim>_singular_values``, xarray's figures of its scaled
        Vandermonde matrix, computed as xarray computes them.
    cov : bool or "unscaled"
        Also ``polyfit_covariance`` of each series (dimensions ``cov_i``,
        ``cov_j`` and the series'), in descending powers; with True also
        ``polyfit_residuals``. "unscaled": ``(A^T W A)^-1``, one matrix of
        ``cov_i, cov_j`` as xarray gives it when every series has every
        point, one for each series otherwise.
    threads : int, optional
        As :func:`wlsfit.fit`'s: the series go to up to this many threads.
        For a Dask-backed variable, the threads of each chunk's task
        (default 1, as :func:`wlsfit.dask.fit`'s, since Dask runs the tasks
        side by side).

    Returns
    -------
    xarray.Dataset
        ``polyfit_coefficients`` for a DataArray, ``<name>_polyfit_coefficients``
        for each variable of a Dataset along ``dim``, with the ``degree``
        coordinate from ``deg`` down to 0, and the variables of ``full`` and
        ``cov``, in xarray's order. Each series' numbers are those of
        ``wlsfit.fit`` on its points (float64), so where a series has gaps
        its covariance is that of its own points (xarray's counts every
        point of the dimension). The variables are numpy arrays, for
        Dask-backed input too (where xarray's are Dask arrays): the fit is
        computed when polyfit is called, as :func:`wlsfit.dask.fit`
        computes it, and its results are of the size of the coefficients
        alone.

    Raises
    ------
    ValueError
        As xarray's ``polyfit`` for ``cov=True`` with no more points than
        coefficients.
    TypeError
        As xarray's: for ``w`` not 1-D or not of ``dim``'s length.
    """
    dataset = obj if isinstance(obj, xarray.Dataset) else None
    if dataset is None and not isinstance(obj, xarray.DataArray):
        raise TypeError(f"polyfit takes an xarray DataArray or Dataset, not {type(obj).__name__}.")
    x = get_clean_interp_index(obj, dim, strict=False)
    xname = f"{obj[dim].name}_"
    order = int(deg) + 1
    weights = None
    if w is not None:
        if isinstance(w, Hashable):
            w = obj.coords[w]
        w = np.asarray(w)
        if w.ndim != 1:
            raise TypeError("Expected a 1-d array for weights.")
        if w.shape[0] != x.shape[0]:
            raise TypeError(f"Expected w and {dim} to have the same length")
        weights = np.square(w.astype(np.float64))
    degree_dim = get_temp_dimname(obj.dims, "degree")
    variables = {}
    if full:
        variables.update(_design_figures(x, order, w, xname, degree_dim))
    named = obj.data_vars.items() if dataset is not None else [(None, obj)]
    for name, da in named:
        if dim not in da.dims:
            continue
        prefix = f"{name}_" if isinstance(name, str) else ""
        variables.update(_fit_variable(da, dim, x, order, weights, skipna, full, cov, threads, prefix, degree_dim))
    return xarray.Dataset(data_vars=variables, attrs=dataset.attrs.copy() if dataset is not None else {})


def _design_figures(x, order, w, xname, degree_dim):
    """full's rank and singular values of xarray's scaled Vandermonde
    matrix, made as xarray makes them: they describe its design matrix,
    not a fit's numbers."""
    lhs = np.vander(x, order)
    if w is not None:
        lhs *= w[:, np.newaxis]
    lhs /= np.sqrt((lhs * lhs).sum(axis=0))
    rank = xarray.DataArray(np.linalg.matrix_rank(lhs), name=xname + "matrix_rank")
    singular = xarray.DataArray(np.linalg.svd(lhs, compute_uv=False), dims=(degree_dim,),
                                coords={degree_dim: np.arange(int(rank) - 1, -1, -1)},
                                name=xname + "singular_values")
    return {rank.name: rank, singular.name: singular}


def _fit_variable(da, dim, x, order, weights, skipna, full, cov, threads, prefix, degree_dim):
    """The variables of one DataArray's fit, stacked and unstacked as
    xarray's polyfit stacks its series, so that the coordinates come out
    alike."""
    others = [name for name in da.dims if name != dim]
    stacked_coords = {}
    rhs = da
    if others:
        stacked = get_temp_dimname(others, "stacked")
        rhs = da.transpose(dim, *others).stack({stacked: others})
        stacked_coords = {stacked: rhs[stacked]}
    nan_policy = "raise" if skipna is False else "omit"
    if rhs.chunks is not None:
        # Imported here: xarray without Dask needs no Dask of wlsfit's.
        from . import dask as wlsfit_dask

        y = rhs.data.astype(np.float64)
        fits = wlsfit_dask.fit(x, y.reshape(len(x), -1) if y.ndim == 1 else y, order - 1, weights=weights,
                               nan_policy=nan_policy, threads=1 if threads is None else threads)
    else:
        y = np.asarray(rhs.data, dtype=np.float64)
        fits = fit(x, y.reshape(len(x), -1), order - 1, weights=weights, nan_policy=nan_policy, threads=threads)
    series_dims = list(stacked_coords)

    def laid_out(values, dims, name=None, coords=None):
        array = xarray.DataArray(values if others else values[..., 0], dims=dims + series_dims,
                                 coords={**(coords or {}), **stacked_coords}, name=name)
        return array.unstack(*series_dims) if others else array

    out = {}
    coefficients = laid_out(np.asarray(fits.coefficients)[::-1], [degree_dim], prefix + "polyfit_coefficients",
                            {degree_dim: np.arange(order)[::-1]})
    out[coefficients.name] = coefficients
    if full or cov is True:
        sums = np.square(np.asarray(fits.residual_standard_deviation, np.float64)) * fits.degrees_of_freedom
        residuals = laid_out(sums, [], prefix + "polyfit_residuals")
        out[residuals.name] = residuals
    if cov:
        if cov != "unscaled" and x.shape[0] <= order:
            raise ValueError("The number of data points must exceed order to scale the covariance matrix.")
        matrices = np.asarray(fits.unscaled_covariance if cov == "unscaled" else fits.covariance)[::-1, ::-1]
        if cov == "unscaled" and not np.any(fits.points_omitted) and fits.errors[0] is None:
            # Every series has every point: one matrix, as xarray's.
            covariance = xarray.DataArray(matrices[:, :, 0], dims=("cov_i", "cov_j"))
        else:
            covariance = laid_out(matrices, ["cov_i", "cov_j"])
        out[prefix + "polyfit_covariance"] = covariance
    return out


class _Accessor:
    """``obj.wls``: wlsfit's fits of an xarray object."""

    def __init__(self, obj):
        self._obj = obj

    def polyfit(self, dim, deg, skipna=None, *, rcond=None, w=None, full=False, cov=False, threads=None):
        """:func:`wlsfit.xarray.polyfit` of this object."""
        return polyfit(self._obj, dim, deg, skipna, rcond=rcond, w=w, full=full, cov=cov, threads=threads)


xarray.register_dataarray_accessor("wls")(_Accessor)
xarray.register_dataset_accessor("wls")(_Accessor)
