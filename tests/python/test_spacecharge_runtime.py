"""Run-time set-up of the space-charge solver: the default thread count follows the CPU affinity
mask, FFT plans of the default engine are made at its first use (not at import), FFTW wisdom is
kept in the file QUOLVAR_FFTW_WISDOM names (a file that cannot be written only costs time), and a
rerun with that wisdom gives the same bits."""
import os

import pytest

from conftest import run_python

FORCES = """
import hashlib, numpy as np, Quolvar
rng = np.random.default_rng(5)
X = np.zeros((2000, 6))
X[:, 0:4] = rng.normal(size=(2000, 4)) * [0.3, 0.1, 0.3, 0.1]
X[:, 4] = rng.normal(size=2000)
X[:, 5] = 250.0
b = Quolvar.Bunch6d(Quolvar.cvar.electronmass, 1e9, -1.0, X)
F = np.asarray(Quolvar.cvar.SC_engine.compute_force(b))
print(hashlib.sha256(np.ascontiguousarray(F).tobytes()).hexdigest(), np.abs(F).max() > 0)
"""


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


def test_wisdom_is_written_at_first_use_and_a_rerun_gives_the_same_bits(tmp_path):
    wisdom = tmp_path / "cache" / "wisdom"
    run("import Quolvar", QUOLVAR_FFTW_WISDOM=str(wisdom))
    assert not wisdom.exists()  # import made no plan
    first = run(FORCES, QUOLVAR_FFTW_WISDOM=str(wisdom)).stdout.split()
    assert first[1] == "True"
    assert wisdom.read_text().startswith("(fftw-3")
    again = run(FORCES, QUOLVAR_FFTW_WISDOM=str(wisdom)).stdout.split()
    assert again == first


@pytest.mark.parametrize("where", ["/proc/quolvar-no-such-dir/wisdom", "{tmp}", ""])
def test_unusable_wisdom_file_only_costs_time(tmp_path, where):
    # A path under /proc cannot be created, a directory cannot be read as a file, and an empty
    # value switches the cache off: the forces come out all the same, without a message.
    r = run(FORCES, QUOLVAR_FFTW_WISDOM=where.format(tmp=tmp_path))
    assert r.stdout.split()[1] == "True"
    assert r.stderr == ""
    assert list(tmp_path.iterdir()) == []
