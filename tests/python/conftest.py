import faulthandler
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

# Tests never touch the network and never print the banner unless they ask for it.
os.environ["QUOLVAR_NO_UPDATE_CHECK"] = "1"
os.environ.setdefault("QUOLVAR_NOSPLASH", "1")


# A test still running after this many seconds is taken to hang: the Python traces of every thread
# go to standard error and the run ends at once (a hang then costs minutes of a CI run, not all of
# it, and says where it is). The longest tests take well under a minute; the sanitized build runs
# several times slower.
HANG_LIMIT_S = float(os.environ.get("QUOLVAR_TEST_HANG_LIMIT_S", "1800" if os.environ.get("QUOLVAR_SANITIZED") else "600"))


_hang_report_fd = None


# With QUOLVAR_TEST_ONE_CPU=1 every process that runs tests holds itself to one CPU of those it may
# run on, as taskset -c would before it starts: pytest-xdist's worker gwN takes the N-th CPU of its
# mask (modulo their count), a run without workers the first. The process that hands the tests to
# workers runs none and keeps its mask, which the workers inherit. It happens before the module is
# imported (the library reads the mask when it loads), so the tests see a machine of one CPU, while
# several workers still share the run.
def hold_to_one_cpu(config):
    if os.environ.get("QUOLVAR_TEST_ONE_CPU") != "1" or not hasattr(os, "sched_setaffinity"):
        return
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker is None and getattr(config.option, "numprocesses", None):
        return  # the controller of the workers
    cpus = sorted(os.sched_getaffinity(0))
    index = int(worker[2:]) if worker and worker[2:].isdigit() else 0
    os.sched_setaffinity(0, {cpus[index % len(cpus)]})


def pytest_configure(config):
    global _hang_report_fd
    hold_to_one_cpu(config)
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is None:
        _hang_report_fd = os.dup(2)
    else:
        with capture.global_and_fixture_disabled():  # the run's own standard error, not a test's capture
            _hang_report_fd = os.dup(2)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    # (the timer is a thread of the C library's own: it fires while a call into the library holds
    # the interpreter)
    faulthandler.dump_traceback_later(HANG_LIMIT_S, exit=True, file=_hang_report_fd)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def run_python(code, env=None, timeout=120, update_check=False):
    """Runs code in a fresh interpreter (start-up behaviour depends on the environment). The
    QUOLVAR_ variables of this process are not passed on; the update check stays off unless
    update_check is true."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("QUOLVAR_")}
    if not update_check:
        full_env["QUOLVAR_NO_UPDATE_CHECK"] = "1"
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                          timeout=timeout)


def run_example_in(name, where):
    """Copies examples/<name>.py into the directory `where` and runs it there in a fresh
    interpreter; the finished run (its stdout and stderr), which must have succeeded."""
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / f"{name}.py"
    shutil.copy(example, where)
    r = run_python(f"import os; os.chdir({str(where)!r}); exec(open('{name}.py').read())", {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    return r


ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_and_guides():
    """[(name, text)] of the README and of the pages of docs/ that it links to, in the order of
    their first link: the guides, figures and tables a reader is sent to."""
    readme = (ROOT / "README.md").read_text()
    pages = dict.fromkeys(re.findall(r"\]\((docs/[\w.-]+\.md)\)", readme))
    return [("README.md", readme)] + [(page, (ROOT / page).read_text()) for page in pages]


@pytest.fixture
def fresh_python():
    return run_python


@pytest.fixture
def threads():
    """Restores the thread count after a test that changes it."""
    import Quolvar

    saved = Quolvar.cvar.number_of_threads
    yield
    Quolvar.cvar.number_of_threads = saved


# A harness started in the background ignores SIGINT, and an ignored SIGINT is inherited: the child's
# interpreter would then install no KeyboardInterrupt. The child sets its own handler as its first
# line; nothing runs between fork and exec (a process with threads may hold a lock there that no
# thread of the forked copy will ever release).
CTRL_C_PREAMBLE = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def with_ctrl_c(code):
    """The child's code, answering Ctrl-C with KeyboardInterrupt whatever its parent ignores."""
    return CTRL_C_PREAMBLE + code


# [s] CPU time the child spends after "tracking" before it is sent SIGINT: the few Python lines
# between that line and the call take microseconds, so the signal comes well inside the call, on a
# loaded machine too (a fixed wait of the clock might find a child that has not run yet).
INSIDE_THE_CALL_CPU_S = 0.1


def cpu_seconds(pid):
    """[s] user + system CPU time of the process pid and all its threads so far; None where
    /proc does not tell it or the process has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime [clock ticks]


def wait_inside_the_call(p):
    """Returns once the child p has spent INSIDE_THE_CALL_CPU_S of CPU time since now, or has
    ended; without /proc, after half a second."""
    import time
    start = cpu_seconds(p.pid)
    if start is None:
        time.sleep(0.5)
        return
    while p.poll() is None:
        used = cpu_seconds(p.pid)
        if used is None or used - start >= INSIDE_THE_CALL_CPU_S:
            return
        time.sleep(0.005)


def interrupted_python(code, timeout):
    """Starts code in a fresh interpreter, waits for it to print "tracking" and to spend a tenth of
    a CPU second after that (well inside the call), sends SIGINT and returns (stdout, stderr) of the
    run, which must end within `timeout` seconds of the signal."""
    import signal
    env = dict(os.environ, QUOLVAR_NO_UPDATE_CHECK="1")
    p = subprocess.Popen([sys.executable, "-c", with_ctrl_c(code)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=env)
    try:
        assert p.stdout.readline().strip() == "tracking"
        wait_inside_the_call(p)
        p.send_signal(signal.SIGINT)
        return p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()


def proton_bunch(rows, Pc=1000.0):
    """A Bunch6d of protons (population 1e9, charge +1), one particle per row of phase-space
    coordinates (x, xp, y, yp, t [mm, mrad, mm/c]); missing columns are 0 and the momentum is
    Pc [MeV/c]."""
    import numpy as np
    import Quolvar

    X = np.zeros((len(rows), 6))
    X[:, 5] = Pc
    for i, r in enumerate(rows):
        X[i, : len(r)] = r
    return Quolvar.Bunch6d(Quolvar.cvar.protonmass, 1e9, 1.0, X)


def species_bunch(rows, mass, q):
    """A Bunch6d of one species, mass [MeV/c^2] and charge q [e], one particle per row of
    (x, xp, y, yp, t, Pc) [mm, mrad, mm, mrad, mm/c, MeV/c]."""
    import numpy as np
    import Quolvar

    M = np.zeros((len(rows), 8))
    M[:, :6] = rows
    M[:, 6] = mass
    M[:, 7] = q
    return Quolvar.Bunch6d(M)


# The order in which the workers take the tests. pytest-xdist's work stealing hands each worker an
# equal share of the tests in one stretch and lets a worker that runs out take the tail of
# another's. The files that took longest in the previous run (pytest's cache; in a first run, those
# holding large_sample tests) are dealt out over the stretches, each to the one that has least
# time so far, and come first in it, each file's tests together and in their own order: no worker
# is left alone with a long file at the end while another idles. Only the order changes: a test's
# result depends neither on the process that runs it nor on the tests before it.
_DURATIONS_KEY = "quolvar/file_seconds"
_file_seconds = {}


def _test_file(item_or_report):
    return item_or_report.nodeid.split("::", 1)[0]


def _previous_seconds(config):
    cache = getattr(config, "cache", None)
    return cache.get(_DURATIONS_KEY, {}) if cache is not None else {}


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    # the workers must order their tests alike: they take the times read once, here
    node.workerinput[_DURATIONS_KEY] = _previous_seconds(node.config)


def _stretches_first_longest(items, seconds, workers):
    tests_of = {}
    for item in items:
        tests_of.setdefault(_test_file(item), []).append(item)
    room, left = [], len(items)  # the stretch lengths, as work stealing cuts them
    for w in range(workers):
        room.append(left // (workers - w))
        left -= room[-1]
    stretches = [[] for _ in range(workers)]
    time = [0.0] * workers
    for name in sorted(tests_of, key=lambda name: -seconds.get(name, 0.0)):  # stable: ties keep their order
        tests = tests_of[name]
        while tests:
            # the stretch with least time that holds the whole file; where none does (the short
            # files at the end), the file is shared so that every stretch ends where its worker's
            # share does
            fitting = [w for w in range(workers) if room[w] >= len(tests)]
            w = min(fitting, key=lambda w: time[w]) if fitting else max(range(workers), key=lambda w: room[w])
            taken, tests = tests[:room[w]], tests[room[w]:]
            stretches[w].extend(taken)
            time[w] += seconds.get(name, 0.0) * len(taken) / len(tests_of[name])
            room[w] -= len(taken)
    return [item for stretch in stretches for item in stretch]


@pytest.hookimpl(trylast=True)  # after the choice of tests (-m, -k), which changes the stretches
def pytest_collection_modifyitems(session, config, items):
    workerinput = getattr(config, "workerinput", None)
    seconds = workerinput.get(_DURATIONS_KEY, {}) if workerinput is not None else _previous_seconds(config)
    if not seconds:
        seconds = {_test_file(item): 1.0 for item in items if item.get_closest_marker("large_sample")}
    workers = int(workerinput.get("workercount", 1)) if workerinput is not None else 1
    items[:] = _stretches_first_longest(items, seconds, max(workers, 1))


def pytest_runtest_logreport(report):
    _file_seconds[_test_file(report)] = _file_seconds.get(_test_file(report), 0.0) + report.duration


def pytest_sessionfinish(session, exitstatus):
    config = session.config
    cache = getattr(config, "cache", None)
    # the process that hands out the tests (or the only one) keeps the times; workers report to it
    if cache is None or hasattr(config, "workerinput") or not _file_seconds:
        return
    seconds = cache.get(_DURATIONS_KEY, {})
    seconds.update({name: round(s, 2) for name, s in _file_seconds.items()})
    cache.set(_DURATIONS_KEY, seconds)
