"""wlsfit.fit and its results, Fit and (for a 2-D y) SeriesFit: the checks,
dtypes and weights in Python, the fit and every evaluation in C++
(wlsfit._core)."""
import datetime
import functools
import operator
import sys
import warnings
from typing import NamedTuple

import numpy as np

from . import _core

_NAN_POLICIES = ("raise", "omit")
_CRITERIA = ("bic", "aic")


class Prediction(NamedTuple):
    """The result of :meth:`Fit.predict`: arrays of x's shape."""

    value: np.ndarray
    standard_error: np.ndarray
    lower: np.ndarray
    upper: np.ndarray


class Robust(NamedTuple):
    """How a robust fit went: :attr:`Fit.robust` of ``fit(..., robust=...)``.

    Attributes
    ----------
    loss : str
        ``"huber"`` (k = 1.345) or ``"bisquare"`` (c = 4.685).
    scale : float
        The MAD scale of the last iteration, ``median |s_i| / 0.6745`` of
        the standardised residuals ``s_i = sqrt(w_i) (y_i - p(x_i))``, as
        MASS::rlm's ``s``.
    iterations : int
        Reweighted fits made.
    converged : bool
        The residuals changed by 1e-10 or less (relative), or the scale
        was 0; False after 100 iterations without.
    zero_scale : bool
        Stopped because the scale was 0: more than half the points lie on
        the curve. Not an error.
    """

    loss: str
    scale: float
    iterations: int
    converged: bool
    zero_scale: bool


class ErrorsInX(NamedTuple):
    """How a fit with errors in x went: :attr:`Fit.errors_in_x` of
    ``fit(..., sigma_x=...)``.

    Attributes
    ----------
    iterations : int
        Gauss-Newton steps taken, each a weighted fit of the reduced problem.
    converged : bool
        Always True: a fit that does not settle is refused, not returned.
    sum_of_squares : float
        ``S = sum_i w_i (y_i - p(x_i + d_i))**2 + sum_i wx_i d_i**2`` at the
        answer, ``wx = 1 / sigma_x**2``.
    residual_variance : float
        ``S / (n - order - 1)`` (orthogonal distance codes' ``res_var``);
        NaN without a degree of freedom.
    """

    iterations: int
    converged: bool
    sum_of_squares: float
    residual_variance: float


class YorkLine(NamedTuple):
    """The straight line of :func:`york_line`, ``y = intercept + slope x``.

    Attributes
    ----------
    intercept, slope : float
    intercept_standard_error, slope_standard_error : float
        York's standard errors, for sigmas known to be right: not scaled by
        the goodness of fit (multiply by ``sqrt(goodness_of_fit)`` for
        :func:`fit`'s ``standard_deviations`` of the same line when every
        correlation is 0).
    covariance : float
        Of the intercept and the slope, on the same footing.
    sum_of_squares : float
        ``S = sum_i W_i (y_i - intercept - slope x_i)**2`` with York's
        weights ``W_i``.
    goodness_of_fit : float
        ``S / (n - 2)``, about 1 when the sigmas are right.
    iterations : int
        Steps of York's iteration for the slope.
    """

    intercept: float
    slope: float
    intercept_standard_error: float
    slope_standard_error: float
    covariance: float
    sum_of_squares: float
    goodness_of_fit: float
    iterations: int


class OrderScore(NamedTuple):
    """One order of :attr:`Fit.order_selection`, scored as R's ``logLik``,
    ``AIC`` and ``BIC`` score the weighted ``lm`` of that order (the
    coefficients and the variance are its ``order + 2`` parameters)."""

    order: int
    residual_standard_deviation: float
    r_squared: float
    log_likelihood: float
    aic: float
    bic: float


class OrderSelection(tuple):
    """The table of orders of ``fit(..., order="auto")``: a tuple of
    :class:`OrderScore`, orders 0, 1, ... as far as they go.

    Attributes
    ----------
    chosen : int
        The order of lowest criterion (of equal ones, the lowest order), the
        order of the fit returned.
    criterion : str
        ``"bic"`` or ``"aic"``.
    limit : str
        Why the table stops below ``max_order`` (too few distinct x, no
        degree of freedom left, or an order the fit refuses), or ``""``.
    """

    def __new__(cls, scores, chosen, criterion, limit=""):
        table = super().__new__(cls, (OrderScore(*score) for score in scores))
        table.chosen, table.criterion, table.limit = int(chosen), str(criterion), str(limit)
        return table

    def __reduce__(self):
        return (OrderSelection, (tuple(tuple(score) for score in self), self.chosen, self.criterion, self.limit))

    def __repr__(self):
        return (f"OrderSelection({tuple.__repr__(self)}, chosen={self.chosen}, criterion={self.criterion!r}, "
                f"limit={self.limit!r})")


class Fit:
    """A weighted least-squares polynomial fit, coefficients in ascending powers.

    Made by :func:`fit`, or as ``Fit(result, points_omitted)`` from a
    result of ``wlsfit._core`` (a ValueError with its sentence when the fit
    was refused). A robust fit is its last weighted fit, with ``robust``
    and ``robust_weights`` besides. Arrays are read-only and of the fit's precision:
    float32 for a fit of float32 data, float64 otherwise; ``center``,
    ``half_width``, ``chebyshev`` and ``chebyshev_covariance`` are float64
    in both.

    Attributes
    ----------
    coefficients : numpy.ndarray
        ``c[0] ... c[order]`` of ``c[0] + c[1] x + ... + c[order] x**order``,
        each the exact least-squares solution of the given data rounded to
        the fit's precision, to within one unit in the last place.
    standard_deviations : numpy.ndarray
        Of each coefficient, scaled by the residual variance.
    covariance : numpy.ndarray
        ``s**2 (A^T W A)^-1`` of the coefficients, ``s`` the residual
        standard deviation.
    unscaled_covariance : numpy.ndarray
        ``(A^T W A)^-1`` itself: the covariance of the coefficients when
        the weights are known to be ``1 / sigma**2`` (numpy.polyfit's
        ``cov="unscaled"``, whose matrix is this one reversed, in
        descending powers). From the Gram matrix, so there also when no
        degree of freedom is left; a held coefficient's row and column are
        0. Within 12 significant digits of the exact one for float64 data.
    residual_standard_deviation : float
        ``sqrt(sum w r**2 / degrees_of_freedom)``. NaN when no degree of
        freedom is left (as many points of positive weight as coefficients):
        the residual variance is then unknown, not 0, and the standard
        deviations, the covariance and the standard errors at new x are NaN
        too, as R gives them. An uncertainty beyond the dtype's range (x near
        1e-200: the variance of the slope goes as 1/x**2) is ``inf`` (a
        covariance entry ``±inf``) while the coefficients and the rest stand.
    r_squared : float
        ``1 - sum w r**2 / sum w (y - weighted mean of y)**2``.
    points_used : int
        Points of positive weight.
    degrees_of_freedom : int
        ``points_used - order - 1``.
    points_omitted : int
        Points dropped: masked in a numpy masked array, or with a NaN or a
        missing value (``pd.NA``) under ``nan_policy="omit"``.
    center, half_width : float
        The scaled variable ``t = (x - center) / half_width`` on ``[-1, 1]``.
    chebyshev : numpy.ndarray
        The same polynomial as ``sum_k chebyshev[k] T_k(t)``, where it is
        well conditioned.
    chebyshev_covariance : numpy.ndarray
        The covariance of ``chebyshev``.
    robust : Robust or None
        For a fit made with ``robust=``: the loss, scale, iterations and
        whether it converged; None for a least-squares fit.
    robust_weights : numpy.ndarray or None
        For a robust fit, float64: ``psi(u)/u`` of each given point in the
        given order, the weights of the last fit divided by the prior
        weights (1 for a point of weight 0); None for a least-squares fit.
        From :func:`wlsfit.dask.fit`, a dask array of x's chunks.
    order_selection : OrderSelection or None
        For a fit of ``order="auto"``: every order's scores and the order
        chosen; None for a fit of a given order.
    robust_standard_deviations : numpy.ndarray or None
        For a robust fit, float64: the Std. Error column of MASS's
        ``summary.rlm`` (method "XtX"), beside ``standard_deviations``,
        which are those of the last weighted fit; None otherwise.
    t_values, p_values : numpy.ndarray
        float64, over the coefficients: ``coefficient / standard deviation``
        and its two-sided p-value for Student's t on the degrees of freedom,
        as R's ``summary.lm``; NaN for a held coefficient (R's offset) and
        for all with no degree of freedom left. The p-values are Boost.Math's
        in 128-bit software floating point: the same bits on every platform.
    adjusted_r_squared : float
        ``1 - (1 - R**2) (n - 1) / degrees_of_freedom`` (``n`` in place of
        ``n - 1`` when the constant is held).
    f_statistic, f_p_value : float
        The F test of the free terms against the constant alone (against
        nothing when the constant is held), as R's ``summary.lm``; NaN when
        no term but the constant is free, or no degree of freedom is left.
    f_degrees_of_freedom : tuple of int
        Its ``(numerator, denominator)`` degrees of freedom.
    log_likelihood, aic, bic : float or None
        As R's ``logLik``, ``AIC`` and ``BIC`` of the weighted ``lm``, with
        the free coefficients and the variance as parameters (the formula
        ``order="auto"`` scores orders by); ``inf`` and ``-inf`` for a fit
        with no degree of freedom left. None for a Fit made from a core
        result without the weights' ``sum of log w``. The statistics are
        computed when first read (their p-values cost more than a small
        fit); until then a weighted Fit holds its float64 weights.
    errors_in_x : ErrorsInX or None
        For a fit made with ``sigma_x=``: its iterations, ``S`` and residual
        variance; None for a fit that takes x as exact.
    corrections : numpy.ndarray or None
        For a fit made with ``sigma_x=`` and ``corrections=True``, float64:
        each point's ``d_i``, its x at the answer being ``x_i + d_i`` (0 for
        an exact x and for a point left out); None otherwise.
    fitted_values, residuals, leverage : numpy.ndarray or None
        With ``fit(..., diagnostics=True)``, float64 in the order of the
        points given: ``p(x_i)``, ``y_i - p(x_i)`` (unweighted, as R's
        ``residuals``) and the hat values (R's ``hatvalues``; 0 for a point
        of weight 0, 1 for every point with no degree of freedom left).
        None otherwise.
    """

    order_selection = None

    def __init__(self, core, points_omitted=0, robust=None, robust_weights=None, *, sum_of_log_weights=None,
                 fixed=(), diagnostics=None, robust_standard_deviations=None, errors_in_x=None, corrections=None):
        if not core.fitted:
            raise ValueError(core.error)
        self._core = core
        self.dtype = np.dtype(np.float32 if isinstance(core, _core.FloatFit) else np.float64)
        scalar = self.dtype.type
        self.coefficients = _frozen(core.coefficients)
        self.standard_deviations = _frozen(core.standard_deviations)
        self.covariance = _frozen(core.covariance)
        self.unscaled_covariance = _frozen(core.unscaled_covariance)
        self.residual_standard_deviation = scalar(core.residual_standard_deviation)
        self.r_squared = scalar(core.r_squared)
        self.points_used = int(core.points_used)
        self.degrees_of_freedom = int(core.degrees_of_freedom)
        self.points_omitted = int(points_omitted)
        self.center = float(core.center)
        self.half_width = float(core.half_width)
        self.chebyshev = _frozen(core.chebyshev)
        self.chebyshev_covariance = _frozen(core.chebyshev_covariance)
        self.robust = None if robust is None else Robust(*robust)
        self.robust_weights = None if robust_weights is None else _frozen(np.array(robust_weights, np.float64))
        # A number, None (not known: a Fit of a core result alone), or the
        # float64 weights (None inside for every weight 1) whose sum of log w
        # is taken on first use: the logarithms cost half as much as the fit.
        self._sum_of_log_weights = sum_of_log_weights
        self._fixed = [(int(power), float(value)) for power, value in fixed]
        self.fitted_values, self.residuals, self.leverage = (
            (None, None, None) if diagnostics is None else (_frozen(np.array(a, np.float64)) for a in diagnostics))
        self.robust_standard_deviations = (None if robust_standard_deviations is None
                                           else _frozen(np.array(robust_standard_deviations, np.float64)))
        self.errors_in_x = None if errors_in_x is None else ErrorsInX(*errors_in_x)
        self.corrections = None if corrections is None else _frozen(np.array(corrections, np.float64))

    @functools.cached_property
    def _statistics(self):
        # On first use: the p-values, in 128-bit software floating point,
        # cost several times a small fit itself.
        log_weights = self._log_weights()
        (t_values, p_values, adjusted, f, df1, df2, f_p, log_likelihood, aic, bic, _) = self._core.summary(
            0.0 if log_weights is None else log_weights, self._fixed)
        known = log_weights is not None
        return {"t_values": _frozen(t_values), "p_values": _frozen(p_values), "adjusted_r_squared": float(adjusted),
                "f_statistic": float(f), "f_degrees_of_freedom": (int(df1), int(df2)), "f_p_value": float(f_p),
                "log_likelihood": float(log_likelihood) if known else None, "aic": float(aic) if known else None,
                "bic": float(bic) if known else None}

    def _log_weights(self):
        if isinstance(self._sum_of_log_weights, _PendingWeights):
            self._sum_of_log_weights = _core.sum_of_log_weights(self._sum_of_log_weights.weight)
        return self._sum_of_log_weights

    t_values = property(lambda self: self._statistics["t_values"])
    p_values = property(lambda self: self._statistics["p_values"])
    adjusted_r_squared = property(lambda self: self._statistics["adjusted_r_squared"])
    f_statistic = property(lambda self: self._statistics["f_statistic"])
    f_degrees_of_freedom = property(lambda self: self._statistics["f_degrees_of_freedom"])
    f_p_value = property(lambda self: self._statistics["f_p_value"])
    log_likelihood = property(lambda self: self._statistics["log_likelihood"])
    aic = property(lambda self: self._statistics["aic"])
    bic = property(lambda self: self._statistics["bic"])

    @property
    def order(self):
        """The order of the polynomial, ``len(coefficients) - 1``."""
        return len(self.coefficients) - 1

    def __call__(self, x):
        """The fitted polynomial at x.

        Parameters
        ----------
        x : array_like
            Any shape; converted to the fit's dtype.

        Returns
        -------
        numpy.ndarray or numpy scalar
            The same shape as x, of the fit's dtype. Evaluated from the
            scaled Chebyshev form in double precision, so without the
            cancellation the powers of x suffer far from 0.
        """
        return _shaped(self._core.values(_new_x(x)))

    def standard_error(self, x, *, scale=None):
        """The standard deviation of the fitted value at x.

        Parameters
        ----------
        x : array_like
            Any shape.
        scale : float, optional
            A known standard deviation sigma of an observation of weight 1,
            in place of the residual one: the standard error is then
            ``sigma |L^-1 T|``, as R's ``predict.lm(scale = sigma)`` gives
            it, with or without a degree of freedom left.

        Returns
        -------
        numpy.ndarray or numpy scalar
            The same shape as x, of the fit's dtype: ``sqrt(T^T C T)`` with
            ``T`` the Chebyshev polynomials at the scaled x and ``C``
            ``chebyshev_covariance`` (with ``scale``, the same form of
            ``sigma**2 G^-1``), which keeps its digits at any x; NaN with no
            degree of freedom left unless ``scale`` is given.

        Raises
        ------
        ValueError
            For a scale that is not positive and finite, and for an x of
            dates or times.
        """
        return _shaped(self._core.standard_deviations_at(np.asarray(_new_x(x), np.float64), _scale(scale)))

    def predict(self, x, *, interval="confidence", level=0.95, weights=None, scale=None):
        """The fitted value at x with its standard error and an interval.

        Parameters
        ----------
        x : array_like
            Any shape.
        interval : {"confidence", "prediction"}
            ``"confidence"``: for the fitted mean, ``value ± t SE``;
            ``"prediction"``: for a new observation, ``value ± t sqrt(SE**2
            + s**2 / w)``, with t Student's quantile for the fit's degrees
            of freedom, as R's ``predict.lm`` gives them.
        level : float
            The interval's coverage, strictly between 0 and 1.
        weights : array_like, optional
            The weight of each new observation (broadcast to x's shape);
            1 when not given, as R assumes.
        scale : float, optional
            A known standard deviation sigma of an observation of weight 1,
            taken in place of the residual one, as R's ``predict.lm(scale =
            sigma, df = Inf)``: ``SE = sigma |L^-1 T|``, the prediction
            interval ``value ± z sqrt(SE**2 + sigma**2 / w)``, z the normal
            quantile. These intervals need no degree of freedom.

        Returns
        -------
        Prediction
            ``value``, ``standard_error``, ``lower`` and ``upper``, each of
            x's shape, in float64. Where the fit has no interval (no degree
            of freedom left, or a residual standard deviation of 0) the
            bounds are NaN and a RuntimeWarning says why.

        Raises
        ------
        ValueError
            For an unknown interval, a level outside (0, 1), a weight or a
            scale that is not positive and finite, or an x of dates or
            times.
        """
        x, level, weights, scale = _prediction_arguments(x, interval, level, weights, scale)
        *columns, why = self._core.predictions(x, interval == "prediction", level, weights, scale)
        if why:
            warnings.warn(why, RuntimeWarning, stacklevel=2)
        return Prediction(*(_shaped(column) for column in columns))

    def to_polynomial(self):
        """The fit as ``numpy.polynomial.Polynomial(coefficients)``."""
        return np.polynomial.Polynomial(self.coefficients)

    def __reduce__(self):
        # The first two as before robust fits, so that either reads the other's
        # least-squares pickles; what the summary needs besides the result
        # goes by keyword, through _rebuilt; the choice of order as the state
        # that follows.
        extra = {"sum_of_log_weights": self._log_weights(), "fixed": tuple(self._fixed),
                 "diagnostics": None if self.fitted_values is None else
                 (np.array(self.fitted_values), np.array(self.residuals), np.array(self.leverage)),
                 "robust_standard_deviations": None if self.robust_standard_deviations is None else
                 np.array(self.robust_standard_deviations)}
        if self.errors_in_x is not None:
            extra["errors_in_x"] = tuple(self.errors_in_x)
            extra["corrections"] = None if self.corrections is None else np.array(self.corrections)
        chosen = None if self.order_selection is None else {"order_selection": self.order_selection}
        if self.robust is None:
            return (_rebuilt, (self._core, self.points_omitted, None, None, extra), chosen)
        return (_rebuilt, (self._core, self.points_omitted, tuple(self.robust), np.array(self.robust_weights), extra),
                chosen)

    def summary(self):
        """The fit as R's ``print(summary(lm(...)))`` lays it out.

        Returns
        -------
        str
            The residuals' quartiles (with ``diagnostics=True``; weighted
            residuals ``sqrt(w) r`` for a weighted fit, as R prints them, are
            not kept, so a weighted fit shows them only unweighted), the table
            of coefficients with standard errors, t values, p-values and
            R's significance stars, then the residual standard error, R**2
            and adjusted R**2, the F statistic, and the log-likelihood with
            AIC and BIC. A held coefficient is marked, and a robust fit adds
            the standard errors of ``summary.rlm``.
        """
        return _summary_text(self)

    def __repr__(self):
        terms = ", ".join(f"{c!r} ± {s:.3g}" for c, s in zip(self.coefficients.tolist(),
                                                              self.standard_deviations.tolist()))
        omitted = f", points_omitted={self.points_omitted}" if self.points_omitted else ""
        if self.robust is not None:
            omitted += (f", robust={self.robust.loss!r}, scale={self.robust.scale:.6g}, "
                        f"iterations={self.robust.iterations}, converged={self.robust.converged}")
        if self.errors_in_x is not None:
            omitted += f", errors_in_x=True, iterations={self.errors_in_x.iterations}"
        return (f"Fit(order={self.order}, dtype={self.dtype.name}, coefficients=[{terms}], "
                f"residual_standard_deviation={float(self.residual_standard_deviation):.6g}, "
                f"r_squared={float(self.r_squared):.6g}, points_used={self.points_used}, "
                f"degrees_of_freedom={self.degrees_of_freedom}{omitted})")


def fit(x, y, order, *, weights=None, sigma=None, nan_policy="raise", fixed=None, robust=None, threads=None,
        max_order=None, criterion=None, diagnostics=False, sigma_x=None, corrections=False):
    """Fit a polynomial to (x, y) by weighted least squares.

    Minimises ``sum_i w_i (y_i - p(x_i))**2`` with ``p(x) = c[0] + c[1] x +
    ... + c[order] x**order``, and returns each coefficient as the exact
    solution of the given numbers rounded to their precision, to within one
    unit in the last place, with standard deviations.

    Parameters
    ----------
    x, y : array_like
        1-D, of the same length: numbers, not dates or time spans (convert
        those first, such as ``(t - start) / np.timedelta64(1, 'D')``). A
        numpy masked array's masked values drop their points, as
        ``numpy.ma.polyfit`` drops them, whatever lies under the mask; a
        pandas column of a nullable dtype (``Float64``, ``Int64``) or with
        ``pd.NA`` gives a missing value for each NA, which ``nan_policy``
        decides on as on a NaN. The same holds for ``weights`` and
        ``sigma``. y may also be 2-D, of shape (n, K), as ``numpy.polyfit``
        takes it: K series that share x, each fitted on its own points (a
        point with a NaN in its series, its x or its weight left out of that
        series alone under ``nan_policy="omit"``), giving a
        :class:`SeriesFit`; ``weights`` and ``sigma`` are then of shape
        (n,), shared, or (n, K), one column a series. Not with
        ``order="auto"``, ``robust`` nor ``diagnostics`` yet.
    order : int or "auto"
        0 (a weighted mean) to 255; or ``"auto"``: every order from 0 to
        ``max_order`` is fitted and scored as R's ``AIC()`` and ``BIC()``
        score the weighted ``lm`` fit, and the fit of the order of lowest
        ``criterion`` is returned, with the table in
        :attr:`Fit.order_selection`, as ``polyfit --order auto`` chooses
        (bit for bit the same fit). Not with ``fixed`` (which powers can be
        held depends on the order) nor ``robust`` (the orders are chosen by
        least squares). The table stops below ``max_order`` where there are
        too few distinct x or no degree of freedom would be left
        (``order_selection.limit`` says so).
    weights : array_like, optional
        ``w_i``, which multiply the squared residuals: ``1 / sigma_i**2``.
        (numpy.polyfit's ``w`` multiplies the unsquared residuals, so its
        ``w`` is ``1 / sigma``, the square root of these.) A weight of 0
        drops its point whatever its x and y. Default: every weight 1.
    sigma : array_like, optional
        The standard deviation of each y instead of ``weights``:
        ``w = 1 / sigma**2``. Each must be positive; an infinite one drops
        its point.
    nan_policy : {"raise", "omit"}
        ``"raise"``: a NaN or missing value (``pd.NA``) in x, y,
        ``weights`` or ``sigma`` is a ValueError that names its point.
        ``"omit"``: points with a NaN or NA in any of them are dropped
        (given weight 0) and counted in ``Fit.points_omitted``, as masked
        points are; indices in messages remain those of the given arrays.
    fixed : dict of int to float, optional
        Coefficients held at given values, ``{power: value}``, while the
        others are fitted: ``{0: 0.0}`` is a fit through the origin. The
        held coefficients come back as given with standard deviation 0; the
        degrees of freedom count the fitted terms only; ``r_squared`` is
        the fitted polynomial's share of the sum of squares, about its mean
        (about 0 when the constant is held), as R reports it. Float data
        with held terms are fitted as doubles and the results rounded to
        float32.
    robust : {None, "huber", "bisquare"}
        None: least squares. Otherwise a fit that resists outliers, by
        M-estimation as R's ``MASS::rlm(..., weights = w, psi = psi.huber``
        or ``psi.bisquare)`` with its other defaults: from the least-squares
        fit, each iteration takes the MAD scale of the standardised
        residuals ``sqrt(w_i) (y_i - p(x_i))`` over the points of positive
        weight, weights each point by ``psi(u)/u`` of its residual over the
        scale (Huber ``min(1, 1.345/|u|)``, bisquare ``(1 - min(1,
        |u|/4.685)**2)**2``) and fits again with ``w_i psi(u)/u`` and the
        same held terms, until the residuals change by 1e-10 or less or for
        100 iterations. The result is the last weighted fit (its standard
        deviations are those of weighted least squares with those weights),
        with :attr:`Fit.robust` and :attr:`Fit.robust_weights`. Unlike rlm,
        a point of weight 0 takes no part in the scale either. Float data
        are fitted as doubles and the results rounded to float32.
    threads : int, optional
        The most threads the fit may run on; None (the default): as many as
        the machine has cores. Small fits run on one whatever this says. The
        result is bit for bit the same for every number of threads: the
        points go in chunks fixed by their number alone, whose sums are
        added in a fixed order.
    diagnostics : bool
        Also compute each point's fitted value, residual and leverage
        (:attr:`Fit.fitted_values`, :attr:`Fit.residuals`,
        :attr:`Fit.leverage`), one more pass over the points in C++.

    sigma_x : float or array_like, optional
        The standard deviation of each x (a scalar for all): a fit with
        errors in both coordinates, which minimises ``S = sum_i w_i (y_i -
        p(x_i + d_i))**2 + wx_i d_i**2`` over the coefficients and a
        correction ``d_i`` of each x, ``wx = 1 / sigma_x**2``, as orthogonal
        distance regression does. 0 takes that x as exact (its ``d`` is 0);
        an infinite, negative or NaN sigma_x is refused (NaN drops its point
        under ``nan_policy="omit"``). Each Gauss-Newton step is the weighted
        fit of ``y_i + p'(t_i) d_i`` at ``t_i = x_i + d_i`` with the weights
        ``wx w / (wx + w p'(t_i)**2)``, in the fit's exact arithmetic, and
        the result is the last step's fit: its ``unscaled_covariance`` is
        the inverse of the reduced Gauss-Newton matrix (``cov_beta``), its
        ``residual_standard_deviation`` is ``sqrt(S / (n - order - 1))``
        (``sqrt(res_var)``) and its ``standard_deviations`` are ``sqrt(diag
        (cov_beta) res_var)`` (``sd_beta``); ``r_squared`` and the
        statistics are those of that weighted fit, and the likelihood is
        None. :attr:`Fit.errors_in_x` tells how it went. Fitted in double
        precision whatever the dtype; 1-D y only; ``fixed`` holds its
        terms in every step, as in the fit with exact x; not with
        ``robust``, ``order="auto"`` nor ``diagnostics`` yet. A fit that
        does not settle within 200 steps is refused (a ValueError).
    corrections : bool
        With ``sigma_x``: keep each ``d_i`` in :attr:`Fit.corrections`.

    max_order : int, optional
        With ``order="auto"``: the highest order tried, 0 to 255. Default:
        10, or the points of positive weight less 2 where they are fewer.
    criterion : {"bic", "aic"}, optional
        With ``order="auto"``: the criterion minimised; default ``"bic"``.

    Returns
    -------
    Fit or SeriesFit
        A :class:`SeriesFit` for a 2-D y: each series bit for bit the
        :class:`Fit` of that series' points alone, and a series that cannot
        be fitted refused in its own slot of :attr:`SeriesFit.errors`
        rather than by a ValueError.

    Raises
    ------
    ValueError
        For arguments of the wrong shape or value, and for data the fit
        refuses, with its reason, which names the point's index: a negative,
        NaN or infinite weight, a NaN or infinite x or y of positive weight,
        fewer distinct x of positive weight than ``order + 1``; dates or
        time spans instead of numbers; an unknown
        ``robust`` loss, ``threads`` that is not None or a positive
        integer, or a reweighted fit that cannot be made (the bisquare's
        weights of 0 can leave too few distinct x); for ``order="auto"``,
        a ``max_order`` or ``criterion`` out of reach, ``fixed`` or
        ``robust`` given, or data with fewer than 2 points of positive
        weight; ``max_order`` or ``criterion`` with a given order; a
        ``sigma_x`` that is negative, NaN, infinite or of a weight that
        underflows, ``sigma_x`` with a 2-D y, ``robust``,
        ``order="auto"`` or ``diagnostics``, ``corrections`` without it, and
        a fit with errors in x that has not settled in 200 steps; x, y or
        the weights written by another thread while the fit read them.

    Warns
    -----
    RuntimeWarning
        When a robust fit has not converged in 100 iterations; the result
        is its last fit.

    Notes
    -----
    float64 data are fitted in double precision. When x, y and the weights
    (or sigma) are all float32, they are fitted as floats and the results
    are float32 (with ``order="auto"``, the orders are chosen on the doubles
    the floats are, and the fit chosen is rounded to float32; the table
    stays float64). Anything else (lists, integers, mixed dtypes) is converted
    to float64. A C-contiguous array of the precision fitted is used in
    place, without a copy; others are copied. The fit runs without the GIL;
    a digest of the columns taken before and after it tells whether
    another thread wrote them meanwhile, and then the fit is refused, so
    that it never returns a fit of data torn between before and after.

    Examples
    --------
    >>> import wlsfit
    >>> f = wlsfit.fit([0, 1, 2, 3], [1, 3, 5, 7], 1)
    >>> f.coefficients
    array([1., 2.])
    >>> f(4.0)
    9.0
    >>> r = wlsfit.fit([0, 1, 2, 3, 4, 5], [1, 3, 5, 7, 30, 11], 1, robust="bisquare")
    >>> r.robust_weights[4] < 0.5
    True
    """
    order, max_order, criterion, threads = _checked_choices(order, max_order, criterion, fixed, robust, threads,
                                                            nan_policy, weights, sigma)
    if sigma_x is not None or corrections:
        return _fit_errors_in_x(x, y, order, weights, sigma, sigma_x, corrections, nan_policy, fixed, robust,
                                threads, diagnostics)
    columns, masks = {}, {}
    for name, values in _given_columns(x, y, weights, sigma).items():
        columns[name], masks[name] = _input_column(values, name)
    if columns["y"].ndim == 2 and columns["x"].ndim == 1:
        return _fit_series(columns, masks, order, fixed, robust, threads, nan_policy, diagnostics)
    for name, column in columns.items():
        if column.ndim != 1:
            raise ValueError(f"{name} must be 1-D, not of shape {column.shape}.")
    _check_lengths({name: len(column) for name, column in columns.items()})

    single = all(column.dtype == np.float32 for column in columns.values())
    dtype = np.float32 if single else np.float64
    # astype(copy=False) keeps a float64 array, contiguous or not, as it is;
    # _core copies only what is not C-contiguous.
    x, y = (columns[name].astype(dtype, copy=False) for name in ("x", "y"))
    masked, weight = _masked_and_y_weight(columns, masks, dtype, nan_policy == "omit")

    # Nothing the size of the columns is made unless something is dropped.
    dropped = masked
    if nan_policy == "omit":
        missing = np.isnan(x) | np.isnan(y)
        if weight is not None:
            missing |= np.isnan(weight)
        dropped = missing if dropped is None else dropped | missing
    omitted = 0 if dropped is None else int(np.count_nonzero(dropped))
    if omitted:
        weight = np.ones(len(x), dtype) if weight is None else np.array(weight, dtype)
        weight[dropped] = 0

    if order is None:
        select = _core.select_order_float if single else _core.select_order_double
        core, scores, chosen, limit = select(x, y, weight, max_order, criterion, threads)
        result = Fit(core, omitted, **_summary_inputs(core, x, y, weight, [], diagnostics))
        result.order_selection = OrderSelection(scores, chosen, criterion, limit)
        return result
    held = _fixed_terms(fixed)
    if robust is None:
        fit_columns = _core.fit_float if single else _core.fit_double
        core = fit_columns(x, y, weight, order, held, threads)
        return Fit(core, omitted, **_summary_inputs(core, x, y, weight, held, diagnostics))
    fit_columns = _core.fit_robust_float if single else _core.fit_robust_double
    core, scale, iterations, converged, zero_scale, robust_weights = fit_columns(
        x, y, weight, order, robust, held, threads)
    inputs = _summary_inputs(core, x, y, weight, held, diagnostics)
    if core.fitted:
        inputs["robust_standard_deviations"] = core.robust_standard_deviations(
            robust, float(scale), *_wide_columns(x, y, weight), held)
    result = Fit(core, omitted, (robust, float(scale), int(iterations), bool(converged), bool(zero_scale)),
                 robust_weights, **inputs)
    if not converged:
        warnings.warn(f"the robust fit did not converge in {iterations} iterations; the result is its last fit.",
                      RuntimeWarning, stacklevel=2)
    return result


_ONE_LEAST_SQUARES_FIT = "errors in x are fitted by a plain least-squares fit of a given order only for now"


def _fit_errors_in_x(x, y, order, weights, sigma, sigma_x, corrections, nan_policy, fixed, robust, threads,
                     diagnostics):
    """wlsfit.fit with sigma_x: the choices as _checked_choices returned
    them."""
    if sigma_x is None:
        raise ValueError("corrections needs sigma_x: only a fit with errors in x corrects x.")
    if order is None:
        raise ValueError(f'sigma_x needs a given order, not "auto": {_ONE_LEAST_SQUARES_FIT}.')
    if robust is not None:
        raise ValueError(f"sigma_x does not go with robust: {_ONE_LEAST_SQUARES_FIT}.")
    if diagnostics:
        raise ValueError("sigma_x does not go with diagnostics yet: the residuals of a fit with errors in x are "
                         "not made.")
    columns, masks = {}, {}
    for name, values in {**_given_columns(x, y, weights, sigma), "sigma_x": sigma_x}.items():
        columns[name], masks[name] = _input_column(values, name)
    if columns["y"].ndim != 1:
        raise ValueError(f"sigma_x needs a 1-D y, not of shape {columns['y'].shape}: fits of several series with "
                         f"errors in x are not made yet; {_ONE_SERIES_ONLY}.")
    if columns["sigma_x"].ndim == 0:
        columns["sigma_x"] = np.broadcast_to(columns["sigma_x"], columns["x"].shape)
        if masks["sigma_x"] is not None:
            masks["sigma_x"] = np.broadcast_to(masks["sigma_x"], columns["x"].shape)
    for name, column in columns.items():
        if column.ndim != 1:
            raise ValueError(f"{name} must be 1-D, not of shape {column.shape}.")
    _check_lengths({name: len(column) for name, column in columns.items()})
    # The core fits with errors in x in double only.
    x, y, sx = (np.asarray(columns[name], np.float64) for name in ("x", "y", "sigma_x"))
    masked, weight = _masked_and_y_weight(columns, masks, np.float64, nan_policy == "omit")
    dropped = masked
    if nan_policy == "omit":
        missing = np.isnan(x) | np.isnan(y) | np.isnan(sx)
        if weight is not None:
            missing |= np.isnan(weight)
        dropped = missing if dropped is None else dropped | missing
    omitted = 0 if dropped is None else int(np.count_nonzero(dropped))
    if omitted:
        weight = np.ones(len(x)) if weight is None else np.array(weight, np.float64)
        weight[dropped] = 0
    x_weight = _x_weights_of_sigma(sx, dropped)
    held = _fixed_terms(fixed)
    core, sum_of_squares, variance, iterations, converged, kept = _core.fit_errors_in_x(
        x, y, x_weight, weight, order, bool(corrections), threads, held=held)
    return Fit(core, omitted, fixed=held, errors_in_x=(int(iterations), bool(converged), float(sum_of_squares),
                                                     float(variance)),
               corrections=kept)


def _x_weights_of_sigma(sigma_x, dropped):
    """1 / sigma_x**2, +inf for an exact x (sigma_x 0) and for a point left
    out; a sigma_x that gives no weight refused by the first point's index."""
    kept = np.ones(len(sigma_x), bool) if dropped is None else ~dropped
    bad = kept & ~((sigma_x >= 0) & np.isfinite(sigma_x))
    with np.errstate(divide="ignore", over="ignore"):
        x_weight = 1 / (sigma_x * sigma_x)
    bad |= kept & (x_weight == 0)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        s = float(sigma_x[i])
        if s != s:
            why = "a sigma_x that is not a number"
        elif s < 0:
            why = f"a negative sigma_x ({s!r})"
        elif np.isinf(s):
            why = "an infinite sigma_x: its x says nothing (leave the point out, or give its sigma_x)"
        else:
            why = f"a sigma_x of {s!r}, whose weight 1 / sigma_x**2 is below the range of float64"
        raise ValueError(f"point {i} has {why}.")
    if dropped is not None:
        x_weight[dropped] = np.inf
    return x_weight


def york_line(x, y, sigma_x, sigma_y, correlation=None):
    """York's straight line through points with errors in both x and y.

    The line ``y = a + b x`` of York et al. (2004), "Unified equations for
    the slope, intercept, and standard errors of the best straight line",
    which allows the errors of each point's x and y to be correlated. With
    every correlation 0 it is the line of ``fit(x, y, 1, sigma=sigma_y,
    sigma_x=sigma_x)``, its standard errors those of known sigmas.

    Parameters
    ----------
    x, y : array_like
        1-D, of the same length, at least 3 points, finite.
    sigma_x, sigma_y : float or array_like
        The standard deviation of each x and each y (a scalar for all),
        positive and finite.
    correlation : float or array_like, optional
        The correlation ``r_i`` of each point's errors in x and y, strictly
        between -1 and 1; default 0.

    Returns
    -------
    YorkLine
        intercept, slope, their standard errors and covariance,
        ``sum_of_squares``, ``goodness_of_fit`` (``S / (n - 2)``) and the
        iterations taken.

    Raises
    ------
    ValueError
        For columns of different lengths, fewer than 3 points, an x or y
        that is not finite, a sigma that is not positive and finite, a
        correlation outside (-1, 1), or an iteration that does not settle,
        with the reason.

    Examples
    --------
    >>> import wlsfit
    >>> line = wlsfit.york_line([0, 1, 2, 3], [1, 3, 5, 7], 0.1, 0.1)
    >>> round(line.slope, 12), round(line.intercept, 12)
    (2.0, 1.0)
    """
    columns = {"x": x, "y": y, "sigma_x": sigma_x, "sigma_y": sigma_y}
    if correlation is not None:
        columns["correlation"] = correlation
    arrays = {}
    for name, values in columns.items():
        array, mask = _input_column(values, name)
        if mask is not None and mask.any():
            raise ValueError(f"{name} has masked values: York's line takes every point given.")
        arrays[name] = np.asarray(array, np.float64)
    n = arrays["x"].shape[0] if arrays["x"].ndim == 1 else -1
    for name, array in arrays.items():
        if array.ndim == 0 and name not in ("x", "y") and n >= 0:
            arrays[name] = np.full(n, float(array))
        elif array.ndim != 1:
            raise ValueError(f"{name} must be 1-D, not of shape {array.shape}.")
    _check_lengths({name: len(array) for name, array in arrays.items()})
    weights = {}
    for name in ("sigma_x", "sigma_y"):
        s = arrays[name]
        with np.errstate(divide="ignore", over="ignore"):
            w = 1 / (s * s)
        bad = ~((s > 0) & np.isfinite(s) & np.isfinite(w) & (w > 0))
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise ValueError(f"point {i} has a {name} of {float(s[i])!r}: York's line needs every sigma positive "
                             f"and finite, with a weight 1 / sigma**2 in the range of float64.")
        weights[name] = w
    fitted, error, *figures = _core.york_line(arrays["x"], arrays["y"], weights["sigma_x"], weights["sigma_y"],
                                              arrays.get("correlation"))
    if not fitted:
        raise ValueError(error)
    *numbers, iterations = figures
    return YorkLine(*(float(v) for v in numbers), int(iterations))


class _PendingWeights(NamedTuple):
    """The weights of a fit whose sum of log w is not taken yet."""

    weight: object


def _rebuilt(core, points_omitted, robust, robust_weights, extra):
    """Fit from its pickle (Fit.__reduce__)."""
    return Fit(core, points_omitted, robust, robust_weights, **extra)


def _wide_columns(x, y, weight):
    """x, y and the weights in float64, as the statistics take them; float32
    widens exactly, so they are the very numbers fitted."""
    wide = (np.asarray(column, np.float64) for column in (x, y))
    return (*wide, None if weight is None else np.asarray(weight, np.float64))


def _summary_inputs(core, x, y, weight, held, diagnostics):
    """What Fit takes besides the core result for its statistics."""
    if not core.fitted:
        return {}
    # The weights as given: _core widens float32 exactly when it sums.
    inputs = {"sum_of_log_weights": _PendingWeights(weight), "fixed": held}
    if diagnostics:
        inputs["diagnostics"] = core.diagnostics(*_wide_columns(x, y, weight))
    return inputs


def _fixed_terms(fixed):
    """{power: value} as the (power, value) pairs _core takes, by power."""
    if fixed is None:
        return []
    if not isinstance(fixed, dict):
        raise ValueError(f"fixed must be a dict of powers to values, not {type(fixed).__name__}.")
    pairs = []
    for power, value in fixed.items():
        if isinstance(power, (bool, np.bool_)):
            raise ValueError(f"a held power must be an integer from 0 to 255, not {power!r}.")
        try:
            index = operator.index(power)
        except TypeError:
            index = -1
        if not 0 <= index <= 255:
            raise ValueError(f"a held power must be an integer from 0 to 255, not {power!r}.")
        try:
            held = float(value)
        except (TypeError, ValueError):
            raise ValueError(f"the value held for x^{index} must be a number, not {value!r}.") from None
        pairs.append((index, held))
    return sorted(pairs)


def _checked_choices(order, max_order, criterion, fixed, robust, threads, nan_policy, weights, sigma):
    """The choices wlsfit.fit and wlsfit.dask.fit share, checked in one
    order, so that both refuse a call with the same sentence: (order,
    max_order, criterion, threads) as _core takes them."""
    order, max_order, criterion = _order_choice(order, max_order, criterion, fixed, robust)
    threads = _threads(threads)
    losses = _core.robust_loss_names()
    if robust is not None and robust not in losses:
        quoted = [f'"{name}"' for name in losses]
        choices = ", ".join(["None", *quoted[:-1]]) + " or " + quoted[-1]
        raise ValueError(f"robust must be {choices}, not {robust!r}.")
    if nan_policy not in _NAN_POLICIES:
        raise ValueError(f"nan_policy must be 'raise' or 'omit', not {nan_policy!r}.")
    if weights is not None and sigma is not None:
        raise ValueError("give weights or sigma, not both.")
    return order, max_order, criterion, threads


def _given_columns(x, y, weights, sigma):
    """x, y and the weights or sigma (whichever is given) by the names the
    messages call them, in that order."""
    given = {"x": x, "y": y}
    if weights is not None:
        given["weights"] = weights
    elif sigma is not None:
        given["sigma"] = sigma
    return given


def _check_lengths(lengths):
    """Refuses columns ({name: length}) of different lengths."""
    if len(set(lengths.values())) > 1:
        names = ", ".join(list(lengths)[:-1]) + " and " + list(lengths)[-1]
        sizes = ", ".join(str(n) for n in lengths.values())
        raise ValueError(f"{names} must have the same length, not {sizes}.")


def _threads(threads):
    """threads as _core takes it: 0 for every core."""
    if threads is None:
        return 0
    if not isinstance(threads, (bool, np.bool_)):
        try:
            count = operator.index(threads)
        except TypeError:
            count = 0
        if count > 0:
            # No fit uses more threads than it has chunks of 2**16 points.
            return min(count, 1 << 16)
    raise ValueError(f"threads must be None or a positive integer, not {threads!r}.")


def _order_choice(order, max_order, criterion, fixed, robust):
    """(order, max_order, criterion) as _core takes them: order None for
    "auto", max_order -1 for the default bound; the polyfit command's rules."""
    if isinstance(order, str) and order == "auto":
        if fixed is not None and _fixed_terms(fixed):
            raise ValueError("fixed needs a given order: which powers can be held depends on it.")
        if robust is not None:
            raise ValueError("robust needs a given order: the orders are chosen by least squares.")
        criterion = "bic" if criterion is None else criterion
        if criterion not in _CRITERIA:
            raise ValueError(f'criterion must be "bic" or "aic", not {criterion!r}.')
        if max_order is None:
            return None, -1, criterion
        try:
            return None, _order(max_order), criterion
        except ValueError:
            raise ValueError(f"max_order must be an integer from 0 to 255, not {max_order!r}.") from None
    if max_order is not None or criterion is not None:
        raise ValueError(f'{"max_order" if max_order is not None else "criterion"} needs order="auto".')
    if isinstance(order, str):
        raise ValueError(f'order must be an integer from 0 to 255 or "auto", not {order!r}.')
    return _order(order), None, None


def _order(order):
    if isinstance(order, (bool, np.bool_)):
        raise ValueError(f"order must be an integer from 0 to 255, not {order!r}.")
    try:
        value = operator.index(order)
    except TypeError:
        raise ValueError(f"order must be an integer from 0 to 255, not {order!r}.") from None
    if not 0 <= value <= 255:
        raise ValueError(f"order must be an integer from 0 to 255, not {value}.")
    return value


def _masked_and_y_weight(columns, masks, dtype, omit_nan):
    # A masked value drops its point whatever nan_policy says, as
    # numpy.ma.polyfit drops it, and whatever lies under the mask; y's
    # weight comes from sigma or weights, whichever was given.
    masked = None
    for mask in masks.values():
        if mask is not None:
            masked = mask if masked is None else masked | mask
    if "sigma" in columns:
        return masked, _weights_of_sigma(columns["sigma"], dtype, omit_nan, masked)
    if "weights" in columns:
        return masked, columns["weights"].astype(dtype, copy=False)
    return masked, None


def _weights_of_sigma(sigma, dtype, omit_nan, masked=None):
    # wls::WeightFromSigma in _core: the weights carry the bits the polyfit
    # command gives the same sigma, and wlsfit.dask.fit's.
    single = dtype == np.float32
    weights_of_sigma = _core.weights_of_sigma_float if single else _core.weights_of_sigma
    weight, bad = weights_of_sigma(sigma, omit_nan, masked)
    if bad >= 0:
        raise ValueError(f"point {bad} has {_core.sigma_error(float(sigma[bad]), single)}.")
    return weight


def _input_column(values, name):
    """values as a numpy array, and its mask (None without one).

    A numpy masked array gives its data and mask; a pandas column of a
    nullable dtype (Float64, Int64, ...), or an object array holding pd.NA,
    gives NaN for each missing value, which nan_policy then decides on;
    dates and time spans are refused.
    """
    if isinstance(values, np.ma.MaskedArray):
        data = np.ma.getdata(values)
        _refuse_dates(data.dtype, name)
        return data, (np.ma.getmaskarray(values) if values.mask is not np.ma.nomask else None)
    dtype = getattr(values, "dtype", None)
    if dtype is not None and not isinstance(dtype, np.dtype) and hasattr(values, "to_numpy"):
        # A pandas extension dtype: its NA has no float value until asked
        # for one.
        _refuse_dates(dtype, name)
        single = getattr(dtype, "numpy_dtype", None) == np.float32
        return values.to_numpy(dtype=np.float32 if single else np.float64, na_value=np.nan), None
    array = np.asarray(values)
    _refuse_dates(array.dtype, name)
    if array.dtype == object:
        array = _numbers_of_objects(array, name)
    return array, None


def _numbers_of_objects(array, name):
    """An object array as float64, pd.NA and None as NaN; dates refused."""
    pandas = sys.modules.get("pandas")
    missing = getattr(pandas, "NA", None)
    numbers = np.empty(array.shape, np.float64)
    for index, value in np.ndenumerate(array):
        if value is None or (missing is not None and value is missing):
            numbers[index] = np.nan
            continue
        if isinstance(value, (datetime.date, datetime.timedelta, np.datetime64, np.timedelta64)):
            _refuse_dates(np.asarray(value).dtype if isinstance(value, np.generic) else
                          np.dtype("M8" if isinstance(value, datetime.date) else "m8"), name)
        numbers[index] = float(value)
    return numbers


def _refuse_dates(dtype, name):
    kind = getattr(dtype, "kind", "")
    if kind == "M":
        raise ValueError(
            f"{name} holds dates ({dtype}), not numbers: give them as numbers, such as days since a start, "
            f"(t - start) / np.timedelta64(1, 'D'), and evaluate and predict at numbers made the same way.")
    if kind == "m":
        raise ValueError(
            f"{name} holds time spans ({dtype}), not numbers: give them as numbers, such as seconds, "
            f"t / np.timedelta64(1, 's'), and evaluate and predict at numbers made the same way.")


def _new_x(x):
    """The x at which a fit is evaluated: any shape, numbers only."""
    return _input_column(x, "x")[0]


def _scale(scale):
    """A known sigma as _core takes it: None, or a positive finite float."""
    if scale is None:
        return None
    value = float(scale)
    if not (np.isfinite(value) and value > 0):
        raise ValueError(f"a known standard deviation (scale) must be positive and finite, not {scale!r}.")
    return value


def _frozen(array):
    array = np.asarray(array)
    array.flags.writeable = False
    return array


def _shaped(values):
    return values[()] if values.ndim == 0 else values


_STARS = ((0.001, "***"), (0.01, "**"), (0.05, "*"), (0.1, "."))


def _term_name(k):
    return "(Intercept)" if k == 0 else "x" if k == 1 else f"I(x^{k})"


def _stars(p):
    if not p == p:  # NaN
        return ""
    return next((mark for bound, mark in _STARS if p < bound), " ")


def _p_text(p):
    # R's format.pval at 3 digits: below the double's resolution it says so.
    if not p == p:
        return "NaN"
    return "<2e-16" if p < 2.2e-16 else f"{p:.3g}"


def _g(value, digits=4):
    value = float(value)
    return "NaN" if value != value else f"{value:.{digits}g}"


def _summary_text(fit):
    """Fit.summary's text: R's print.summary.lm, line for line."""
    held = dict(fit._fixed)
    call = f"wlsfit.fit(x, y, {fit.order}"
    if held:
        call += ", fixed={" + ", ".join(f"{k}: {v!r}" for k, v in sorted(held.items())) + "}"
    if fit.robust is not None:
        call += f", robust={fit.robust.loss!r}"
    if fit.errors_in_x is not None:
        call += ", sigma_x=..."
    lines = ["", "Call:", call + ")", ""]
    if fit.residuals is not None:
        used = np.asarray(fit.residuals)[np.asarray(fit.leverage) > 0]
        names = ["Min", "1Q", "Median", "3Q", "Max"]
        # numpy's default percentiles are R's quantile type 7.
        values = [_g(v) for v in np.percentile(used, [0, 25, 50, 75, 100])]
        widths = [max(len(n), len(v)) for n, v in zip(names, values)]
        lines += ["Residuals:", " ".join(n.rjust(w) for n, w in zip(names, widths)),
                  " ".join(v.rjust(w) for v, w in zip(values, widths)), ""]
    header = ["", "Estimate", "Std. Error"]
    robust = fit.robust_standard_deviations is not None
    if robust:
        header.append("Robust SE")
    header += ["t value", "Pr(>|t|)", ""]
    rows = []
    for k in range(fit.order + 1):
        if k in held:
            continue
        row = [_term_name(k), _g(fit.coefficients[k]), _g(fit.standard_deviations[k])]
        if robust:
            row.append(_g(fit.robust_standard_deviations[k]))
        t = float(fit.t_values[k])
        row += ["NaN" if t != t else f"{t:.3f}", _p_text(fit.p_values[k]), _stars(fit.p_values[k])]
        rows.append(row)
    widths = [max(len(r[c]) for r in [header] + rows) for c in range(len(header))]
    table = [header] + rows
    lines += ["Coefficients:"]
    for r in table:
        first = r[0].ljust(widths[0])
        rest = " ".join(cell.rjust(w) for cell, w in zip(r[1:-1], widths[1:-1]))
        lines.append((first + " " + rest + " " + r[-1]).rstrip())
    if any(row[-1].strip() for row in rows):
        lines += ["---", "Signif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1"]
    if held:
        lines.append("Held (as R's offset): " + ", ".join(f"{_term_name(k)} = {v!r}" for k, v in sorted(held.items())))
    lines += ["", f"Residual standard error: {_g(fit.residual_standard_deviation)} on {fit.degrees_of_freedom} "
                  "degrees of freedom",
              f"Multiple R-squared:  {_g(fit.r_squared)},\tAdjusted R-squared:  {_g(fit.adjusted_r_squared)} "]
    df1, df2 = fit.f_degrees_of_freedom
    if df1 > 0:
        p = float(fit.f_p_value)
        p_text = "< 2.2e-16" if p < 2.2e-16 else _g(p)
        lines.append(f"F-statistic: {_g(fit.f_statistic)} on {df1} and {df2} DF,  p-value: {p_text}")
    if fit.log_likelihood is not None:
        parameters = fit.order + 2 - len(held)
        lines.append(f"Log-likelihood: {_g(fit.log_likelihood, 7)} (df={parameters}),  AIC: {_g(fit.aic, 7)},  "
                     f"BIC: {_g(fit.bic, 7)}")
    if fit.robust is not None:
        lines.append(f"Robust ({fit.robust.loss}): scale {_g(fit.robust.scale)}, {fit.robust.iterations} iterations, "
                     + ("converged" if fit.robust.converged else "not converged"))
    return "\n".join(lines) + "\n"


# A 2-D y: several series that share x.

_ONE_SERIES_ONLY = "fit each column on its own for now"


def _prediction_arguments(x, interval, level, weights, scale):
    """predict's arguments checked as Fit.predict's Raises says, for Fit and
    SeriesFit alike: x and the weights (broadcast to x, C-ordered) in
    float64, the level as a float, the scale as _scale gives it."""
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
    return x, level, np.ascontiguousarray(weights), scale


def _refuse_series_choices(order, robust):
    """The refusals of a 2-D y that wlsfit.fit and wlsfit.dask.fit share:
    what is made for one series only."""
    if order is None:
        raise ValueError(f'order="auto" needs a 1-D y: the choice of order of several series at once is not '
                         f'made yet; {_ONE_SERIES_ONLY}.')
    if robust is not None:
        raise ValueError(f"robust needs a 1-D y: robust fits of several series at once are not made yet; "
                         f"{_ONE_SERIES_ONLY}.")


def _check_series_shapes(x_shape, y_shape):
    """x 1-D and as long as y's points (a 2-D y), as both fits of many
    series need them."""
    if len(x_shape) != 1:
        raise ValueError(f"x must be 1-D, not of shape {x_shape}.")
    if x_shape[0] != y_shape[0]:
        raise ValueError(f"x and y must have as many points, not {x_shape[0]} and {y_shape[0]} "
                         f"(y is of shape {y_shape}).")


def _check_series_column(name, shape, n, y_shape):
    """The weights or sigma of a 2-D y: a column shared by every series, or
    a block of y's shape."""
    if shape not in ((n,), y_shape):
        raise ValueError(f"{name} must be of shape {(n,)} or {y_shape}, as y is, not {shape}.")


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
        stacked = (_core.stacked_fits_float if single else _core.stacked_fits_double)(self._cores, order + 1)
        self.errors = [None if core.fitted else core.error for core in self._cores]
        for name, array in stacked.items():
            setattr(self, name, _frozen(array))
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
        x, level, weights, scale = _prediction_arguments(x, interval, level, weights, scale)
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


def _fit_series(columns, masks, order, fixed, robust, threads, nan_policy, diagnostics):
    """wlsfit.fit of a 2-D y: columns and masks as fit made them, the
    choices as _checked_choices returned them."""
    _refuse_series_choices(order, robust)
    if diagnostics:
        raise ValueError(f"diagnostics needs a 1-D y: the diagnostics of several series at once are not made yet; "
                         f"{_ONE_SERIES_ONLY}.")
    x, y = columns["x"], columns["y"]
    _check_series_shapes(x.shape, y.shape)
    for name in ("weights", "sigma"):
        if columns.get(name) is not None:
            _check_series_column(name, columns[name].shape, len(x), y.shape)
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
