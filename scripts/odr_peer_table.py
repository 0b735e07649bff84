#!/usr/bin/python3
"""How far scipy.odr's answers (tests/fixtures/odr/scipy.txt, made by
scripts/odr_peers.py) are from the 50 kept digits of the stationary points
(tests/fixtures/odr/cases.exact): the rows of the peers' table in
docs/accuracy.md's "Errors in x".

Usage: odr_peer_table.py

Needs neither scipy nor the module: both files are read as exact
fractions. Each row is the case, scipy's info and the largest relative
error of beta, sd_beta, cov_beta (entry by entry, as
tests/errors_in_x_test.cpp measures FitErrorsInX) and res_var.
"""
import pathlib
from fractions import Fraction

ROOT = pathlib.Path(__file__).resolve().parent.parent
ODR = ROOT / "tests" / "fixtures" / "odr"


def read(path):
    """{name: {key: [Fraction, ...]}} of the fits (not York's lines);
    cov_beta's rows joined in one list."""
    cases, current = {}, None
    for text in path.read_text().splitlines():
        words = text.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "case":
            current = cases.setdefault(words[1], {})
        elif words[0] == "york":
            current = None
        elif current is not None and words[0] not in ("point", "delta"):
            current.setdefault(words[0], []).extend(Fraction(word) for word in words[1:])
    return cases


def worst(got, want):
    """The largest |got - want| / |want| over the entries whose want is not 0
    (1 where want is not 0 and got is)."""
    return max((abs(g - w) / abs(w) for g, w in zip(got, want) if w != 0), default=Fraction(0))


def main():
    exact, peer = read(ODR / "cases.exact"), read(ODR / "scipy.txt")
    print("| case | info | b | sd | cov | res_var |")
    print("|---|---|---|---|---|---|")
    for name, want in exact.items():
        got = peer[name]
        figures = [worst(got[key], want[key]) for key in ("beta", "sd_beta", "cov_beta", "res_var")]
        print(f"| {name} | {int(got['info'][0])} | " + " | ".join(f"{float(v):.1e}" for v in figures) + " |")


if __name__ == "__main__":
    main()
