"""Adapters of Python subclasses (UserElement, UserField, UserEffect, UserVisitor): release of the
Python instance wherever the library lets go of its object, the compute_force forms of UserEffect
and the errors reported when a Python override answers wrongly or is missing."""
import sys
import textwrap
import weakref

import numpy as np
import pytest

import _Quolvar
import Quolvar as Q
from conftest import proton_bunch, run_python


# ---- release of the Python instance -------------------------------------------------------------

KEEP_UNTIL_EXIT = textwrap.dedent("""
    import _Quolvar, Quolvar as Q

    class Late:
        def __del__(self):
            print("late release", flush=True)

    class Kick(Q.UserElement):
        def __init__(self, L):
            Q.UserElement.__init__(self, L)
            self.payload = Late()
        def track(self, bunch):
            pass

    held = Kick(2.0)
    _Quolvar._hold(held)          # a process-wide share: released after the interpreter is gone
    del held                      # the adapter now keeps the instance alive on its own
    lat = Q.Lattice()
    lat.append(Kick(1.0))         # a placed clone holds its instance too
    _Quolvar._hold(lat)
    print("script done", flush=True)
""")


def test_instance_held_by_the_library_until_exit_is_not_touched_after_finalisation():
    r = run_python(KEEP_UNTIL_EXIT, env={"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert "script done" in r.stdout
    assert "Fatal Python error" not in r.stderr


def test_last_share_released_on_a_thread_without_the_lock():
    gone = []

    class Kick(Q.UserElement):
        def track(self, bunch):
            pass
    k = Kick(1.0)
    watch = weakref.ref(k, lambda _: gone.append(True))
    lat = Q.Lattice()
    lat.append(k)                 # the clone holds the instance (and so does k's own adapter)
    before = sys.getrefcount(k)
    _Quolvar._hold(lat)
    del lat
    _Quolvar._release_held_on_thread()   # the clone gives its reference back on that thread
    assert sys.getrefcount(k) == before - 1
    assert watch() is k and not gone
