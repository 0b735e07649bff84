"""Weighted least-squares polynomial fits, accurate to the last digit, with uncertainties.

>>> import wlsfit
>>> f = wlsfit.fit(x, y, 3, sigma=dy)       # doctest: +SKIP
>>> f.coefficients, f.standard_deviations    # doctest: +SKIP
>>> f(x_new), f.standard_error(x_new)        # doctest: +SKIP
>>> r = wlsfit.fit(x, y, 1, robust="huber")  # doctest: +SKIP
>>> r.robust, r.robust_weights               # doctest: +SKIP
>>> a = wlsfit.fit(x, y, "auto", sigma=dy)   # doctest: +SKIP
>>> a.order, a.order_selection               # doctest: +SKIP
>>> e = wlsfit.fit(x, y, 3, sigma=dy, sigma_x=dx)  # doctest: +SKIP
>>> e.errors_in_x, wlsfit.york_line(x, y, dx, dy)  # doctest: +SKIP
"""
from ._core import __version__
from ._fit import (ErrorsInX, Fit, OrderScore, OrderSelection, Prediction, Robust, SeriesFit, YorkLine, fit,
                   york_line)

__all__ = ["ErrorsInX", "Fit", "OrderScore", "OrderSelection", "Prediction", "Robust", "SeriesFit", "YorkLine",
           "fit", "york_line"]
