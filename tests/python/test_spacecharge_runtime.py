"""Run-time set-up of the space-charge solver: the default thread count follows the CPU affinity
mask, and seeded space-charge tracking gives the same bits in every run, whatever the thread
count and whatever QUOLVAR_FFTW_WISDOM names (no FFTW wisdom is read or written)."""
import os

import pytest

from conftest import run_python

def run(code, **env):
    r = run_python(code, dict(env, QUOLVAR_NOSPLASH="1"))
    assert r.returncode == 0, r.stderr
    return r


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs an affinity mask of at least two CPUs")
@pytest.mark.parametrize("env, expected", [({}, 2), ({"QUOLVAR_NUMBER_OF_THREADS": "1"}, 1)])
def test_default_thread_count_follows_the_affinity_mask(env, expected):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    code = (f"import os; os.sched_setaffinity(0, {set(cpus)!r})\n"
            "import Quolvar; print(Quolvar.cvar.number_of_threads)")
    assert int(run(code, **env).stdout) == expected


TRACK = """
import hashlib, numpy as np, Quolvar
rng = np.random.default_rng(2)
X = rng.normal(size=(3000, 6)) * [1.0, 0.01, 1.0, 0.01, 3.0, 0.0]
X[:, 5] = 10.0
bunch = Quolvar.Bunch6d(Quolvar.cvar.electronmass, 3e9, -1.0, X)
Quolvar.cvar.SC_engine = Quolvar.SpaceCharge_PIC_FreeSpace(32, 32, 32)
drift = Quolvar.Drift(1.0)
drift.set_sc_nsteps(5)
line = Quolvar.Lattice()
line.append(drift)
out = line.track(bunch).get_phase_space("%x %xp %y %yp %t %Pc")
print(hashlib.sha256(np.ascontiguousarray(out).tobytes()).hexdigest(), np.std(out[:, 1]) > 2 * np.std(X[:, 1]))
"""


def test_seeded_space_charge_gives_the_same_bits_whatever_the_wisdom_file_and_thread_count(tmp_path):
    # FFT plans are chosen from the mesh's shape, never from timings, and no wisdom file is read
    # or written: the default file, none, a device that never ends and a user's text file all
    # give the same bits, at one thread and at two.
    text = tmp_path / "notes.txt"
    text.write_text("my notes\n")
    before = text.stat().st_mtime_ns
    cases = [("1", None), ("2", None), ("1", ""), ("2", ""), ("2", "/dev/zero"), ("2", str(text))]
    results = set()
    for threads, wisdom in cases:
        env = {"QUOLVAR_NUMBER_OF_THREADS": threads, "XDG_CACHE_HOME": str(tmp_path / "cache")}
        if wisdom is not None:
            env["QUOLVAR_FFTW_WISDOM"] = wisdom
        r = run_python(TRACK, dict(env, QUOLVAR_NOSPLASH="1"), timeout=60)
        assert r.returncode == 0, r.stderr
        digest, expanded = r.stdout.split()
        assert expanded == "True"  # the kicks did act
        results.add(digest)
    assert len(results) == 1
    assert text.read_text() == "my notes\n" and text.stat().st_mtime_ns == before
    assert not (tmp_path / "cache").exists()
