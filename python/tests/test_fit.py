"""wlsfit.fit's arguments: weights and sigma, NaNs, refusals, dtypes and
strides, evaluation, and that float64 columns are used in place."""
import pickle
import re
import tracemalloc

import numpy as np
import pytest

import wlsfit


def assert_same_fit(a, b):
    """Bit for bit: the same arithmetic on the same numbers."""
    for name in ("coefficients", "standard_deviations", "covariance", "chebyshev", "chebyshev_covariance"):
        assert getattr(a, name).dtype == getattr(b, name).dtype, name
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    for name in ("residual_standard_deviation", "r_squared", "points_used", "degrees_of_freedom",
                 "center", "half_width"):
        assert getattr(a, name) == getattr(b, name), name


@pytest.fixture
def cubic(rng):
    x = rng.uniform(-3.0, 5.0, 200)
    y = 0.5 - 1.5 * x + 0.25 * x**2 + 0.125 * x**3 + rng.normal(0, 0.1, x.size)
    sigma = rng.uniform(0.05, 0.5, x.size)
    return x, y, sigma


# ---- weights and sigma

@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_sigma_is_the_weights_one_over_sigma_squared(cubic, dtype):
    x, y, sigma = (a.astype(dtype) for a in cubic)
    by_sigma = wlsfit.fit(x, y, 3, sigma=sigma)
    weights = (1.0 / (sigma.astype(np.float64) ** 2)).astype(dtype)
    assert_same_fit(by_sigma, wlsfit.fit(x, y, 3, weights=weights))
    assert by_sigma.dtype == dtype


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_an_infinite_sigma_drops_its_point(cubic, dtype):
    x, y, sigma = (a.astype(dtype) for a in cubic)
    sigma[[5, 17]] = np.inf
    by_sigma = wlsfit.fit(x, y, 3, sigma=sigma)
    weights = (1.0 / (sigma.astype(np.float64) ** 2)).astype(dtype)
    assert weights[5] == weights[17] == 0
    assert_same_fit(by_sigma, wlsfit.fit(x, y, 3, weights=weights))
    assert by_sigma.points_used == len(x) - 2


def test_sigma_is_numpy_polyfit_w_of_one_over_sigma(cubic):
    x, y, sigma = cubic
    fit = wlsfit.fit(x, y, 3, sigma=sigma)
    np.testing.assert_allclose(fit.coefficients, np.polyfit(x, y, 3, w=1 / sigma)[::-1], rtol=1e-10)
    # and not polyfit's w of the weights themselves, with sigma this uneven
    assert not np.allclose(fit.coefficients, np.polyfit(x, y, 3, w=1 / sigma**2)[::-1], rtol=1e-6)


def test_standard_deviations_are_the_covariance_diagonal(cubic):
    x, y, sigma = cubic
    fit = wlsfit.fit(x, y, 3, sigma=sigma)
    np.testing.assert_allclose(fit.standard_deviations, np.sqrt(np.diag(fit.covariance)), rtol=1e-12)
    _, numpy_covariance = np.polyfit(x, y, 3, w=1 / sigma, cov="unscaled")
    scaled = numpy_covariance[::-1, ::-1] * fit.residual_standard_deviation**2
    np.testing.assert_allclose(fit.covariance, scaled, rtol=1e-8)


# ---- NaNs

def test_omit_drops_the_points_with_a_nan_and_keeps_the_callers_indices(cubic):
    x, y, sigma = (a.copy() for a in cubic)
    x[3], y[10], sigma[42] = np.nan, np.nan, np.nan
    kept = np.ones(x.size, bool)
    kept[[3, 10, 42]] = False
    fit = wlsfit.fit(x, y, 3, sigma=sigma, nan_policy="omit")
    assert_same_fit(fit, wlsfit.fit(x[kept], y[kept], 3, sigma=sigma[kept]))
    assert (fit.points_omitted, fit.points_used) == (3, x.size - 3)
    assert "points_omitted=3" in repr(fit)

    sigma[57] = -1.0
    with pytest.raises(ValueError, match=r"^point 57 has a sigma that is not positive \(-1\)\.$"):
        wlsfit.fit(x, y, 3, sigma=sigma, nan_policy="omit")
    weights = 1 / cubic[2] ** 2
    weights[57] = -1.0
    with pytest.raises(ValueError, match=r"^point 57 has a negative weight \(-1\)\.$"):
        wlsfit.fit(x, y, 3, weights=weights, nan_policy="omit")


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_omit_without_weights_and_without_nans(cubic, dtype):
    x, y, _ = (a.astype(dtype) for a in cubic)
    whole = wlsfit.fit(x, y, 2, nan_policy="omit")
    assert whole.points_omitted == 0
    assert_same_fit(whole, wlsfit.fit(x, y, 2))
    x = x.copy()
    x[-1] = np.nan
    fit = wlsfit.fit(x, y, 2, nan_policy="omit")
    assert fit.dtype == dtype and fit.points_omitted == 1
    assert_same_fit(fit, wlsfit.fit(x[:-1], y[:-1], 2))


@pytest.mark.parametrize("column, keyword, message", [
    ("x", None, "point 5 has a positive weight and no number for x."),
    ("y", None, "point 5 has a positive weight and no number for y."),
    ("w", "weights", "point 5 has a weight that is not a number."),
    ("w", "sigma", "point 5 has a sigma that is not a number."),
])
def test_raise_refuses_a_nan_naming_its_point(cubic, column, keyword, message):
    x, y, sigma = (a.copy() for a in cubic)
    columns = {"x": x, "y": y, "w": sigma}
    columns[column][5] = np.nan
    spread = {keyword: sigma} if keyword else {}
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        wlsfit.fit(x, y, 3, **spread)


# ---- refusals and bad arguments

@pytest.mark.parametrize("x, weights, message", [
    ([0, 1, 2, 3, 4, 5, 6, 7, 8], [1, 1, 1, 1, 1, 1, 1, -1, 1], "point 7 has a negative weight (-1)."),
    ([0, 1, 2, 3, 4, 5, 6, 7, 8], [1, 1, 1, 1, 1, 1, np.inf, 1, 1], "point 6 has an infinite weight."),
    ([1, 1, 2, 2, 3, 3, 3, 1, 2], None,
     "a polynomial of order 3 needs 4 distinct x of positive weight, and there are 3."),
    ([0, 1, 2, 3, 4, 5, 6, 7, 8], [0, 0, 0, 0, 0, 0, 0, 0, 1],
     "a polynomial of order 3 needs 4 distinct x of positive weight, and there is 1."),
    ([], None, "a polynomial of order 3 needs 4 distinct x of positive weight, and there are 0."),
])
def test_refusals_are_value_errors_with_the_fits_sentence(x, weights, message):
    y = np.arange(len(x), dtype=float) ** 2
    for dtype in (np.float64, np.float32):
        w = None if weights is None else np.array(weights, dtype)
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            wlsfit.fit(np.array(x, dtype), y.astype(dtype), 3, weights=w)


# Refusals name what is out of reach: the weights, the x, or a held
# coefficient, not the chunks of the passes.
@pytest.mark.parametrize("x, y, keywords, message", [
    ([0, 1, 2, 3], [1, 3, 5, 8], {"weights": [1e-10, 1e300, 1, 1]},
     "the weights span too many orders of magnitude (the largest is 1e+300) for the fit's sums to stay within a "
     "double's range, even in double-double precision."),
    ([0, 1, 2, 3], [1, 3, 5, 8], {"fixed": {0: 1e308}},
     "the coefficient of x^0 is held at 1e+308, so far from the data (y at most 8) that the squares of the "
     "residuals are beyond a double's range."),
    ([0, 1, 2, 3, 4], [1, 3, 5, 8, 9], {"weights": [1, 1e100, 1, 1, 1]},
     "the weights span too many orders of magnitude to tell 2 coefficients apart, even in double-double "
     "precision: nearly all the weight lies on fewer than 2 points (the largest weight is 1e+100)."),
])
def test_refusals_name_their_cause(x, y, keywords, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        wlsfit.fit(np.array(x, float), np.array(y, float), 1, **keywords)


@pytest.mark.parametrize("arguments, keywords, message", [
    (([[1.0, 2.0]], [[1.0, 2.0]], 0), {}, "x must be 1-D"),
    (([1.0, 2.0, 3.0], [1.0, 2.0], 1), {}, "same length"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1), {"weights": [1.0, 1.0]}, "same length"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1), {"sigma": np.ones((3, 1))}, "sigma must be 1-D"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1), {"weights": [1.0] * 3, "sigma": [1.0] * 3}, "not both"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1), {"sigma": [1.0, 0.0, 1.0]}, r"^point 1 has a sigma that is not positive \(0\)\.$"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1), {"sigma": [1.0, 1e-200, 1.0]},
     r"^point 1 has a sigma of 1e-200, whose weight 1 / sigma\*\*2 is beyond the range of float64\.$"),
    ((np.arange(3, dtype=np.float32), np.arange(3, dtype=np.float32), 1),
     {"sigma": np.array([1.0, 1.0, 1e-20], np.float32)},
     r"^point 2 has a sigma of 1e-20, whose weight 1 / sigma\*\*2 is beyond the range of float32\.$"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1), {"nan_policy": "propagate"}, "nan_policy"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], -1), {}, "order"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 256), {}, "order"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0), {}, "order"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], True), {}, "order"),
    (([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], "1"), {}, "order"),
])
def test_bad_arguments_are_value_errors(arguments, keywords, message):
    with pytest.raises(ValueError, match=message):
        wlsfit.fit(*arguments, **keywords)


def test_numpy_integer_orders_and_the_bounds_are_accepted():
    x = np.arange(300.0)
    assert wlsfit.fit(x, x, np.uint8(1)).order == 1
    assert wlsfit.fit(x, np.ones_like(x), 0).coefficients.tolist() == [1.0]
    # 255 reaches the fit whole, not wrapped into a byte's smaller values
    with pytest.raises(ValueError, match=r"^a polynomial of order 255 needs 256 distinct x"):
        wlsfit.fit(x[:10], x[:10], 255)


# ---- dtypes and strides

@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("view", ["every third", "reversed", "a column of 2-D"])
def test_a_strided_view_fits_as_its_contiguous_copy(rng, dtype, view):
    blocks = rng.uniform(1.0, 2.0, (3, 300, 3)).astype(dtype)
    take = {"every third": lambda a: a.ravel()[::3],
            "reversed": lambda a: a.ravel()[::-1],
            "a column of 2-D": lambda a: a[:, 1]}[view]
    x, y, w = (take(block) for block in blocks)
    assert not x.flags.c_contiguous
    strided = wlsfit.fit(x, y, 4, weights=w)
    assert_same_fit(strided, wlsfit.fit(*(np.ascontiguousarray(a) for a in (x, y)), 4,
                                        weights=np.ascontiguousarray(w)))
    assert strided.dtype == dtype


def test_lists_integers_and_mixed_dtypes_are_fitted_as_float64():
    x = [0, 1, 2, 3, 4, 5, 7]
    y = [3, 1, 4, 1, 5, 9, 2]
    w = [1, 2, 1, 2, 1, 2, 1]
    reference = wlsfit.fit(np.array(x, float), np.array(y, float), 2, weights=np.array(w, float))
    assert reference.dtype == np.float64
    for arguments in [(x, y, w),
                      (np.array(x, np.int32), np.array(y, np.int64), np.array(w, np.uint8)),
                      (np.array(x, np.float32), np.array(y, np.float32), np.array(w, np.float64)),
                      (np.array(x, np.float32), np.array(y, np.float64), np.array(w, np.float32)),
                      (tuple(x), np.array(y, np.float16), w)]:
        assert_same_fit(wlsfit.fit(arguments[0], arguments[1], 2, weights=arguments[2]), reference)
    single = wlsfit.fit(np.array(x, np.float32), np.array(y, np.float32), 2)
    assert single.dtype == np.float32


# ---- evaluation

@pytest.mark.parametrize("shape", [(), (0,), (7,), (2, 3), (2, 0, 4)])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_evaluation_keeps_the_shape_and_matches_the_powers_near_zero(rng, shape, dtype):
    x = rng.uniform(-1.0, 1.0, 50)
    y = 1 + x - 2 * x**2 + 0.5 * x**4 + rng.normal(0, 0.01, x.size)
    fit = wlsfit.fit(x.astype(dtype), y.astype(dtype), 4)
    at = rng.uniform(-1.0, 1.0, shape)
    values, errors = fit(at), fit.standard_error(at)
    assert np.shape(values) == np.shape(errors) == shape
    assert values.dtype == errors.dtype == dtype
    tolerance = 1e-13 if dtype == np.float64 else 1e-5
    np.testing.assert_allclose(values, fit.to_polynomial()(at.astype(dtype)), rtol=tolerance, atol=tolerance)
    # sqrt(v^T C v) in powers of x: fine near 0, where it cancels little
    powers = np.asarray(at, np.float64)[..., None] ** np.arange(fit.order + 1)
    direct = np.sqrt(np.einsum("...i,ij,...j->...", powers, fit.covariance.astype(np.float64), powers))
    np.testing.assert_allclose(errors, direct, rtol=1e-11 if dtype == np.float64 else 1e-5)


def test_evaluation_takes_scalars_and_lists():
    fit = wlsfit.fit([0, 1, 2, 3], [1, 3, 5, 7], 1)
    assert fit(4) == 9.0 and np.ndim(fit(4)) == 0
    assert fit([4, 5]).tolist() == [9.0, 11.0]
    assert fit.to_polynomial() == np.polynomial.Polynomial([1.0, 2.0])
    assert 0 <= fit.standard_error(10.0) < 1e-15  # a line through every point leaves nothing


def test_evaluation_far_from_zero_uses_the_scaled_form(rng):
    # At x near 1.7e9 the powers of x cancel to nothing; the scaled form does not.
    t = np.arange(200.0)
    x = 1.733e9 + 60 * t
    y = 20 + 1e-3 * t - 1e-6 * t**2 + rng.normal(0, 1e-4, t.size)
    fit = wlsfit.fit(x, y, 2)
    np.testing.assert_allclose(fit(x), np.polynomial.Polynomial.fit(t, y, 2)(t), rtol=1e-12)
    assert np.all(fit.standard_error(x) > 0) and np.all(fit.standard_error(x) < 1e-4)


# ---- the result

def test_a_fit_pickles_and_is_read_only(cubic):
    x, y, sigma = cubic
    fit = wlsfit.fit(x, y, 3, sigma=sigma)
    again = pickle.loads(pickle.dumps(fit))
    assert_same_fit(again, fit)
    np.testing.assert_array_equal(again(x), fit(x))
    with pytest.raises(ValueError):
        fit.coefficients[0] = 0


def test_repr_shows_the_coefficients_and_the_counts():
    fit = wlsfit.fit([0, 1, 2, 3], [1, 3, 5, 7.5], 1)
    text = repr(fit)
    for part in ("Fit(order=1", "dtype=float64", f"{fit.coefficients[0]!r} ±", "points_used=4",
                 "degrees_of_freedom=2"):
        assert part in text, text


# ---- memory

def test_contiguous_float64_columns_are_not_copied():
    n = 1 << 21
    x = np.linspace(-1.0, 1.0, n)
    y = x * x
    weights = np.ones(n)
    tracemalloc.start()
    try:
        wlsfit.fit(x, y, 3, weights=weights)
        in_place = tracemalloc.get_traced_memory()[1]
        tracemalloc.reset_peak()
        wlsfit.fit(x[::2], y[::2], 3, weights=weights[::2])
        copied = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert in_place < x.nbytes / 50
    # the same measure sees the copies a strided view needs
    assert copied >= x[::2].nbytes


# ---- threads

FIELDS = ("coefficients", "standard_deviations", "covariance", "chebyshev", "chebyshev_covariance",
          "residual_standard_deviation", "r_squared", "points_used", "degrees_of_freedom", "center", "half_width")


def fit_bytes(f):
    """Every field of a fit as bytes, so that equal means the same bits."""
    fields = {name: np.asarray(getattr(f, name)).tobytes() for name in FIELDS}
    if f.robust is not None:
        fields["robust"] = repr(f.robust).encode()
        fields["robust_weights"] = np.asarray(f.robust_weights).tobytes()
    return fields


@pytest.fixture(scope="module")
def large_cubic():
    """Enough points for the fits' threads: three chunks of 2**16 and part of another."""
    rng = np.random.default_rng(20261217)
    x = rng.uniform(-2.0, 3.0, 3 * 65536 + 301)
    y = 1 - x + 0.5 * x**2 - 0.25 * x**3 + rng.normal(0, 0.1, x.size)
    y[::97] += 4
    weights = rng.uniform(0.5, 1.5, x.size)
    weights[::13] = 0
    return x, y, weights


@pytest.mark.parametrize("dtype, options", [
    (np.float64, {}),
    (np.float32, {}),
    (np.float64, {"robust": "huber"}),
    (np.float32, {"robust": "bisquare"}),
    (np.float64, {"fixed": {0: 1.0}}),
    (np.float32, {"fixed": {1: -1.0}}),
], ids=["float64", "float32", "robust_float64", "robust_float32", "fixed_float64", "fixed_float32"])
def test_every_thread_count_gives_the_same_bits(large_cubic, dtype, options):
    x, y, weights = (a.astype(dtype) for a in large_cubic)
    one = wlsfit.fit(x, y, 3, weights=weights, threads=1, **options)
    assert one.dtype == dtype
    for threads in (2, 3, None):
        assert fit_bytes(wlsfit.fit(x, y, 3, weights=weights, threads=threads, **options)) == fit_bytes(one), threads


@pytest.mark.parametrize("threads", [0, -1, 1.5, "2", True, np.bool_(True)])
def test_threads_must_be_none_or_a_positive_integer(threads):
    with pytest.raises(ValueError, match=re.escape(f"threads must be None or a positive integer, not {threads!r}.")):
        wlsfit.fit([0.0, 1.0, 2.0], [1.0, 2.0, 4.0], 1, threads=threads)


def test_threads_take_numpy_integers():
    a = wlsfit.fit([0.0, 1.0, 2.0], [1.0, 2.0, 4.0], 1, threads=np.int64(2))
    assert fit_bytes(a) == fit_bytes(wlsfit.fit([0.0, 1.0, 2.0], [1.0, 2.0, 4.0], 1))
