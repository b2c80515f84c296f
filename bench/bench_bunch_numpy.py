"""Building a bunch from a 10^6 x 8 NumPy array and reading its phase space back, from Python,
compared with a plain copy of the same bytes (numpy.copyto). Usage: python bench/bench_bunch_numpy.py [n]"""
import os
import sys

os.environ.setdefault("QUOLVAR_NOSPLASH", "1")
os.environ.setdefault("QUOLVAR_NO_UPDATE_CHECK", "1")

import numpy as np

import Quolvar as Q
from cli import arguments, best  # noqa: E402

RUNS = 5  # best of


def main():
    args = arguments("python bench/bench_bunch_numpy.py [particles]", 1)
    n = args[0] if args else 1_000_000
    u = np.linspace(0.0, 1.0, n)
    X = np.column_stack([u, 0.1 * u, -u, -0.1 * u, u, 1000 + u, np.full(n, Q.cvar.protonmass), np.ones(n)])
    dst8, dst6 = np.empty_like(X), np.empty((n, 6))
    t_copy8 = best(lambda: np.copyto(dst8, X), RUNS)
    t_copy6 = best(lambda: np.copyto(dst6, X[:, :6]), RUNS)
    print(f"particles: {n}, threads: {Q.cvar.number_of_threads}")
    print(f"{'operation':32s} {'particles/s':>12s} {'copy/op':>8s}")
    B = Q.Bunch6d(X)
    for name, f, t_copy in [
        ("Bunch6d(n x 8 array)", lambda: Q.Bunch6d(X), t_copy8),
        ("Bunch6d.get_phase_space()", lambda: B.get_phase_space(), t_copy6),
    ]:
        t = best(f, RUNS)
        print(f"{name:32s} {n / t:12.3e} {t_copy / t:8.2f}")


if __name__ == "__main__":
    main()
