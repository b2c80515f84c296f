"""Cost of the binding frame: one flat call, a call too small for threads, and the copy of a 10^7 x 6 phase space
(480 MB) from NumPy into a MatrixNd and back, for several thread counts.

Run with the module on PYTHONPATH, e.g.
    PYTHONPATH=build/dev/python python3 bench/bench_binding.py [rows]
The round trip goes through the internal hook _matrix_cref_roundtrip (array -> matrix, the
same matrix -> new array); the array-to-matrix half alone through the overloaded hook _which,
whose matrix form only converts its argument; the matrix-to-array half is the difference."""
import os
import sys

os.environ.setdefault("QUOLVAR_NOSPLASH", "1")
os.environ.setdefault("QUOLVAR_NO_UPDATE_CHECK", "1")

import numpy as np  # noqa: E402

import Quolvar  # noqa: E402
from cli import arguments, best  # noqa: E402
import _Quolvar  # noqa: E402


def flat_call():
    n = 200_000
    get = _Quolvar._Probe_get
    p = Quolvar._Probe(1.0)
    t = best(lambda: [get(p) for _ in range(n)], 5)
    loop = best(lambda: [None for _ in range(n)], 5)
    print(f"flat call _Probe_get(p)          : {(t - loop) / n * 1e9:7.1f} ns per call")
    h = p.this
    t = best(lambda: [get(h) for _ in range(n)], 5)
    print(f"flat call _Probe_get(p.this)     : {(t - loop) / n * 1e9:7.1f} ns per call (handle, no lookup)")
    ident = Quolvar._which
    t = best(lambda: [ident(1.0) for _ in range(n)], 5)
    print(f"overloaded call _which(1.0)       : {(t - loop) / n * 1e9:7.1f} ns per call")


def copies(rows):
    a = np.random.default_rng(1).standard_normal((rows, 6))
    nbytes = a.nbytes
    saved = Quolvar.cvar.number_of_threads
    counts = sorted({1, 2, 4, 8, Quolvar.cvar.max_number_of_threads})
    print(f"matrix {rows} x 6 ({nbytes / 1e6:.0f} MB), best of 3")
    print("threads   numpy->matrix   matrix->numpy   (GB/s)")
    for n in counts:
        Quolvar.cvar.number_of_threads = n
        both = best(lambda: Quolvar._matrix_cref_roundtrip(a), 3)
        copy_in = best(lambda: Quolvar._which(a), 3)
        copy_out = max(both - copy_in, 1e-9)
        print(f"{n:7d}   {nbytes / copy_in / 1e9:13.2f}   {nbytes / copy_out / 1e9:13.2f}")
    Quolvar.cvar.number_of_threads = saved


def small_calls():
    """A bunch of 3 rows built from an array: work far too small for threads to pay, so it should
    cost the same at every thread count (it runs on the caller)."""
    X = np.zeros((3, 6))
    X[:, 5] = 1000.0
    saved = Quolvar.cvar.number_of_threads
    n = 2000
    print("threads   3-row Bunch6d (us per call)")
    for threads in sorted({1, 2, 4, Quolvar.cvar.max_number_of_threads}):
        Quolvar.cvar.number_of_threads = threads
        t = best(lambda: [Quolvar.Bunch6d(Quolvar.cvar.protonmass, 1e9, 1.0, X) for _ in range(n)], 5)
        print(f"{threads:7d}   {t / n * 1e6:10.2f}")
    Quolvar.cvar.number_of_threads = saved


if __name__ == "__main__":
    args = arguments("python bench/bench_binding.py [rows]", 1)
    flat_call()
    small_calls()
    copies(args[0] if args else 10 ** 7)
