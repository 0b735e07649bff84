"""Shared helpers: the fixtures of the C++ suite (tests/fixtures/) read as
the C++ tests read them, distances in units in the last place, and the
series that share x of the tests of a 2-D y, in memory and with Dask."""
import pathlib
import struct
from fractions import Fraction

import numpy as np
import pytest

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures"


SERIES_POINTS, SERIES_COUNT = 60, 5


def series_data(dtype=np.float64, n=SERIES_POINTS, k=SERIES_COUNT, seed=7):
    """x, y (n, k) and weights (n, k) in dtype: k scaled copies of one
    quadratic far from x = 0, each with its own noise."""
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(1000.0, 1010.0, n))
    trend = 3.0 - 0.25 * (x - 1005.0) + 0.5 * (x - 1005.0) ** 2
    y = trend[:, None] * rng.uniform(0.5, 2.0, k) + rng.normal(0, 0.1, (n, k))
    weights = rng.uniform(0.5, 1.5, (n, k))
    return x.astype(dtype), y.astype(dtype), weights.astype(dtype)


def series_gaps(y, seed=3):
    """y with a NaN in a tenth of its values, and none in its first series."""
    y = y.copy()
    gaps = np.random.default_rng(seed).random(y.shape) < 0.1
    gaps[:, 0] = False
    y[gaps] = np.nan
    return y


def to_float32(text):
    """The float32 nearest the decimal text, rounded once as std::from_chars
    rounds (through the nearest double it could round twice)."""
    exact = Fraction(text)
    near = np.float32(float(exact))
    candidates = [np.nextafter(near, np.float32(-np.inf)), near, np.nextafter(near, np.float32(np.inf))]
    distance = [abs(Fraction(float(c)) - exact) for c in candidates]
    best = min(distance)
    ties = [c for c, d in zip(candidates, distance) if d == best]
    return min(ties, key=lambda c: int(np.array(c).view(np.uint32)) & 1)


def read_columns(path, dtype=np.float64):
    """The named columns of a fixture ('#' comments, a line of names, then
    numbers), each number rounded once to dtype."""
    parse = to_float32 if dtype == np.float32 else float
    lines = [line for line in path.read_text().splitlines() if line.strip() and not line.startswith("#")]
    names = lines[0].split()
    rows = [[parse(field) for field in line.split()] for line in lines[1:]]
    return {name: np.array([row[k] for row in rows], dtype) for k, name in enumerate(names)}


class Exact:
    """An .exact file of scripts/exact_fit.py: the exact least-squares
    solution, its coefficients rounded to double (16 hex digits) or to float
    (8), and to 20 digits."""

    def __init__(self, path):
        self.coefficients, self.precise, self.standard_deviations = [], [], []
        for line in path.read_text().splitlines():
            kind, *fields = line.split()
            if kind == "c":
                bits = fields[1]
                layout = ">d" if len(bits) == 16 else ">f"
                self.coefficients.append(struct.unpack(layout, bytes.fromhex(bits))[0])
                self.precise.append(Fraction(fields[2]))
            elif kind == "sd":
                self.standard_deviations.append(float(fields[1]))
            elif kind == "residual_sd":
                self.residual_standard_deviation = float(fields[0])
            elif kind == "r_squared":
                self.r_squared = float(fields[0])
            elif kind == "dof":
                self.degrees_of_freedom = int(fields[0])

    def negligible(self, x, significand_bits):
        """Per power k, the size below which a term is nothing: 2^-bits of
        the exact curve's largest value over the data, carried to x^k."""
        curve = max(abs(sum(c * Fraction(float(v)) ** k for k, c in enumerate(self.precise))) for v in x)
        reach = max(abs(float(v)) for v in x)
        size = float(curve) * 2.0 ** -significand_bits
        return [size / reach**k for k in range(len(self.precise))]


def ulps_apart(a, b):
    """How many values of the arrays' dtype lie between a and b, elementwise."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype, (a.dtype, b.dtype)
    signed = np.int64 if a.dtype == np.float64 else np.int32
    ia, ib = a.view(signed).astype(np.int64), b.view(signed).astype(np.int64)
    # Sign-magnitude bit patterns onto one line of integers.
    lowest = int(np.iinfo(signed).min)
    ia = np.where(ia < 0, lowest - ia, ia)
    ib = np.where(ib < 0, lowest - ib, ib)
    return np.abs(ia - ib)


def relative(actual, expected):
    return np.abs(np.asarray(actual, np.float64) - expected) / np.abs(expected)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)
