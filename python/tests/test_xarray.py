"""wlsfit.xarray.polyfit against xarray's own polyfit: the same variables,
dimensions and coordinates, the same values where xarray is accurate, and
exact ones (rational arithmetic) where it is not."""
from fractions import Fraction

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pd = pytest.importorskip("pandas")
import wlsfit  # noqa: E402
import wlsfit.xarray  # noqa: E402

T, LAT, LON = 30, 3, 4


def _cube(dims=("time", "lat", "lon"), dates=False, gaps=False, seed=5):
    rng = np.random.default_rng(seed)
    t = np.linspace(-2.0, 3.0, T)
    sizes = {"time": T, "lat": LAT, "lon": LON}
    coords = {"time": pd.date_range("2000-01-01", periods=T, freq="6H") if dates else t,
              "lat": [-10.0, 0.0, 10.0], "lon": [0, 90, 180, 270]}
    trend = 1.5 + 0.75 * t - 0.3 * t ** 2
    values = trend[:, None, None] * rng.uniform(0.5, 2.0, (1, LAT, LON)) + rng.normal(0, 0.2, (T, LAT, LON))
    if gaps:
        values[rng.random(values.shape) < 0.15] = np.nan
        values[:, 0, 0] = np.nan  # a series with nothing to fit
        values[3, 1, 1] = np.nan
    cube = xr.DataArray(values, dims=("time", "lat", "lon"), coords={k: coords[k] for k in sizes},
                        attrs={"units": "K"}, name="temperature")
    cube = cube.assign_coords(area=(("lat", "lon"), np.ones((LAT, LON))))
    return cube.transpose(*dims)


def _dataset(gaps=False):
    cube = _cube(gaps=gaps)
    return xr.Dataset({"temperature": cube, "pressure": 2.0 * cube.isel(lat=1, drop=True),
                       "height": ("lat", [1.0, 2.0, 3.0])}, attrs={"source": "test"})


def _weights():
    return np.random.default_rng(9).uniform(0.5, 1.5, T)


CASES = {
    "a series": (lambda: _cube().isel(lat=0, lon=0, drop=True), {}),
    "a cube": (_cube, {}),
    "a dimension not first": (lambda: _cube(("lat", "lon", "time")), {}),
    "between the others": (lambda: _cube(("lat", "time", "lon")), {"cov": True}),
    "a dataset": (_dataset, {"full": True}),
    "gaps, skipna": (lambda: _cube(gaps=True), {"skipna": True}),
    "gaps, skipna by default": (lambda: _dataset(gaps=True), {"full": True}),
    "weights": (_cube, {"w": _weights(), "cov": True}),
    "weights by name": (lambda: _cube().assign_coords(wt=("time", _weights())), {"w": "wt", "full": True}),
    "full": (_cube, {"full": True}),
    "covariance": (_cube, {"cov": True}),
    "unscaled covariance": (_cube, {"cov": "unscaled"}),
    "a series with everything": (lambda: _cube().isel(lat=1, lon=2, drop=True), {"full": True, "cov": True}),
    "dates": (lambda: _cube(dates=True), {"cov": True}),
    "float32 data": (lambda: _cube().astype(np.float32), {"full": True}),
    "no coordinate along dim": (lambda: _cube().drop_vars("time"), {"cov": True}),
}
# With dates, x is nanoseconds since 1970 (about 1e18): xarray's fit of its
# Vandermonde matrix keeps 9 or so digits of the coefficients and none of
# the covariance (its inverse of the scaled Gram matrix is off by a factor
# of 10 here); test_dates_fit_the_exact_solution checks wlsfit's against the
# exact ones. (rtol, variables whose values are not compared.)
INEXACT_IN_XARRAY = {"dates": (1e-6, {"polyfit_covariance"})}


@pytest.mark.parametrize("name", CASES)
def test_the_result_is_xarrays_polyfits(name):
    make, keywords = CASES[name]
    obj = make()
    # xarray's polyfit multiplies its input by w in place where stacking
    # gives a view of it: it gets a copy of its own.
    theirs = make().polyfit("time", 2, **keywords)
    ours = wlsfit.xarray.polyfit(obj, "time", 2, **keywords)
    xr.testing.assert_identical(ours, obj.wls.polyfit("time", 2, **keywords))
    assert list(ours.data_vars) == list(theirs.data_vars)
    assert list(ours.coords) == list(theirs.coords) and ours.attrs == theirs.attrs
    rtol, unlike = INEXACT_IN_XARRAY.get(name, (1e-9, set()))
    for variable in theirs.data_vars:
        mine, peer = ours[variable], theirs[variable]
        assert mine.dims == peer.dims and mine.dtype == peer.dtype, variable
        xr.testing.assert_identical(mine.coords.to_dataset(), peer.coords.to_dataset())
        if variable in unlike:
            continue
        scale = float(np.nanmax(np.abs(peer.values))) if np.any(np.isfinite(peer.values)) else 1.0
        np.testing.assert_allclose(mine.values, peer.values, rtol=rtol, atol=rtol * scale, err_msg=variable)
        np.testing.assert_array_equal(np.isnan(mine.values), np.isnan(peer.values), err_msg=variable)
    coefficients = [v for v in ours.data_vars if v.endswith("polyfit_coefficients")]
    for variable in coefficients:
        fitted = xr.polyval(obj["time"], ours[variable])
        source = obj if isinstance(obj, xr.DataArray) else obj[variable[:-len("_polyfit_coefficients")]]
        assert float(np.abs(fitted - source).mean()) < 1.0


def _exact_fit(x, y, order):
    """The exact least-squares coefficients (ascending) of the given doubles
    and their covariance, s**2 (A^T A)^-1."""
    xs, ys = [Fraction(v) for v in x], [Fraction(v) for v in y]
    m = order + 1

    def solve(rhs):
        gram = [[sum(v ** (i + j) for v in xs) for j in range(m)] for i in range(m)]
        rhs = list(rhs)
        for col in range(m):
            for row in range(col + 1, m):
                factor = gram[row][col] / gram[col][col]
                gram[row] = [a - factor * b for a, b in zip(gram[row], gram[col])]
                rhs[row] -= factor * rhs[col]
        solution = [Fraction(0)] * m
        for row in reversed(range(m)):
            solution[row] = (rhs[row] - sum(gram[row][j] * solution[j] for j in range(row + 1, m))) / gram[row][row]
        return solution

    coefficients = solve([sum(v ** i * w for v, w in zip(xs, ys)) for i in range(m)])
    residuals = [w - sum(c * v ** i for i, c in enumerate(coefficients)) for v, w in zip(xs, ys)]
    variance = sum(r * r for r in residuals) / (len(xs) - m)
    inverse = [solve([Fraction(int(i == j)) for i in range(m)]) for j in range(m)]
    return coefficients, [[variance * inverse[i][j] for j in range(m)] for i in range(m)]


def test_dates_fit_the_exact_solution():
    cube = _cube(dates=True)
    ours = cube.wls.polyfit("time", 2, cov=True)
    # xarray's own mapping of dates: what xarray.polyval evaluates at.
    x = cube["time"].values.astype("datetime64[ns]").astype(np.int64).astype(np.float64)
    for lat, lon in [(0, 0), (2, 3)]:
        y = cube.isel(lat=lat, lon=lon).values
        exact, covariance = _exact_fit(x, y, 2)
        got = ours.polyfit_coefficients.isel(lat=lat, lon=lon).sel(degree=[0, 1, 2]).values
        assert [float(c) for c in exact] == pytest.approx(list(got), rel=1e-14)
        assert got.tobytes() == wlsfit.fit(x, np.ascontiguousarray(y), 2).coefficients.tobytes()
        matrix = ours.polyfit_covariance.isel(lat=lat, lon=lon).values[::-1, ::-1]
        np.testing.assert_allclose(matrix, np.array(covariance, dtype=float), rtol=1e-10)


def test_each_series_is_wlsfits_fit_to_the_bit():
    cube = _cube(("lon", "time", "lat"), gaps=True)
    w = _weights()
    ours = wlsfit.xarray.polyfit(cube, "time", 2, w=w, cov=True)
    x = cube["time"].values
    for lat, lon in [(1, 1), (2, 0), (0, 3)]:
        y = cube.isel(lat=lat, lon=lon).values
        keep = ~np.isnan(y)
        single = wlsfit.fit(x[keep], y[keep], 2, weights=np.square(w[keep]))
        where = {"lat": lat, "lon": lon}
        assert ours.polyfit_coefficients.isel(where).values[::-1].tobytes() == single.coefficients.tobytes()
        assert ours.polyfit_covariance.isel(where).values[::-1, ::-1].tobytes() == single.covariance.tobytes()
    assert np.isnan(ours.polyfit_coefficients.isel(lat=0, lon=0)).all()


def test_gaps_without_skipna_refuse_their_series_only():
    cube = _cube()
    cube[4, 0, 1] = cube[9, 2, 2] = np.nan
    refused = wlsfit.xarray.polyfit(cube, "time", 1, skipna=False).polyfit_coefficients
    skipped = wlsfit.xarray.polyfit(cube, "time", 1, skipna=True).polyfit_coefficients
    whole = ~cube.isnull().any("time")
    assert bool(whole.any()) and not bool(whole.all())
    xr.testing.assert_identical(refused.where(whole), skipped.where(whole))
    assert bool(refused.isnull().all("degree").where(~whole, True).all())


@pytest.mark.parametrize("obj, keywords, error, message", [
    (lambda: _cube().chunk({"lat": 1}), {"w": np.ones(T - 1)}, TypeError, "same length"),
    (_cube, {"w": np.ones(T - 1)}, TypeError, "same length"),
    (_cube, {"w": np.ones((T, 2))}, TypeError, "1-d array"),
    (lambda: _cube().isel(time=slice(0, 3)), {"cov": True}, ValueError, "must exceed order"),
])
def test_refusals_are_xarrays(obj, keywords, error, message):
    with pytest.raises(error, match=message):
        wlsfit.xarray.polyfit(obj(), "time", 2, **keywords)


# Chunks along the dimension fitted, along the others, along both.
CHUNKINGS = {"along time": {"time": 7}, "along the others": {"lat": 1, "lon": 3},
             "along every dimension": {"time": 11, "lon": 3}}


def _chunked(obj, chunks):
    return obj.chunk({dim: size for dim, size in chunks.items() if dim in obj.dims})


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("name", CASES)
def test_dask_backed_gives_the_bits_in_memory(name, chunking):
    pytest.importorskip("dask")
    make, keywords = CASES[name]
    in_memory = wlsfit.xarray.polyfit(make(), "time", 2, **keywords)
    chunked = _chunked(make(), CHUNKINGS[chunking])
    assert any(v.chunks for v in (chunked.data_vars.values() if isinstance(chunked, xr.Dataset) else [chunked]))
    ours = chunked.wls.polyfit("time", 2, **keywords)
    xr.testing.assert_identical(ours, in_memory)
    for variable in in_memory.data_vars:
        assert isinstance(ours[variable].data, np.ndarray), variable
        assert ours[variable].values.tobytes() == in_memory[variable].values.tobytes(), variable


@pytest.mark.parametrize("name", ["a cube", "gaps, skipna by default", "weights", "dates", "between the others"])
def test_dask_backed_is_laid_out_as_xarrays_own_fit_of_it(name):
    pytest.importorskip("dask")
    make, keywords = CASES[name]
    chunks = CHUNKINGS["along every dimension"]
    theirs = _chunked(make(), chunks).polyfit("time", 2, **keywords)
    ours = wlsfit.xarray.polyfit(_chunked(make(), chunks), "time", 2, **keywords)
    assert list(ours.data_vars) == list(theirs.data_vars) and list(ours.coords) == list(theirs.coords)
    rtol, unlike = INEXACT_IN_XARRAY.get(name, (1e-9, set()))
    for variable in theirs.data_vars:
        mine, peer = ours[variable], theirs[variable].compute()
        assert mine.dims == peer.dims and mine.shape == peer.shape and mine.dtype == peer.dtype, variable
        xr.testing.assert_identical(mine.coords.to_dataset(), peer.coords.to_dataset())
        if variable not in unlike:
            scale = float(np.nanmax(np.abs(peer.values))) if np.any(np.isfinite(peer.values)) else 1.0
            np.testing.assert_allclose(mine.values, peer.values, rtol=rtol, atol=rtol * scale, err_msg=variable)
