"""Start-up: environment variables, banner, module constants and the variables of cvar."""
import http.server
import json
import os
import re
import threading

import pytest

from conftest import run_python

THREADS = "import Quolvar; print(Quolvar.cvar.number_of_threads, Quolvar.cvar.max_number_of_threads)"


def thread_counts(env):
    r = run_python(THREADS, dict(env, QUOLVAR_NOSPLASH="1"))
    assert r.returncode == 0, r.stderr
    n, m = map(int, r.stdout.split())
    return n, m, r.stderr


@pytest.fixture(scope="module")
def counts():
    """(hardware, allowed): the hardware concurrency the module measures, and the default thread
    count expected of it: the CPUs of this process's affinity mask (taskset, cgroups, a batch
    system), which a child interpreter inherits, at most the hardware concurrency."""
    hardware = thread_counts({})[1]
    allowed = min(len(os.sched_getaffinity(0)), hardware) if hasattr(os, "sched_getaffinity") else hardware
    return hardware, allowed


@pytest.mark.parametrize("value, expected", [
    ("1", lambda n: 1),
    (" +1 ", lambda n: 1),           # blanks around and a sign
    ("100000", lambda n: n),         # can only lower the count
    ("{n}", lambda n: n),
    ("{n_minus_1}", lambda n: max(n - 1, 1)),
    ("{n_plus_1}", lambda n: n),     # above the mask: the mask holds
])
def test_thread_count_variable_only_lowers(counts, value, expected):
    hardware, allowed = counts
    value = value.format(n=allowed, n_minus_1=allowed - 1, n_plus_1=allowed + 1)
    n, m, _ = thread_counts({"QUOLVAR_NUMBER_OF_THREADS": value})
    assert (n, m) == (expected(allowed), hardware)


# Anything but a positive integer: no leading digits read as a count ("1e9" is not one thread).
@pytest.mark.parametrize("value", ["abc", "", "99999999999999999999", "0", "-1", "-2", "1e9", "2.5", "0x2", " 1xyz"])
def test_unreadable_thread_count_is_ignored_with_one_warning(counts, value):
    hardware, allowed = counts
    n, m, err = thread_counts({"QUOLVAR_NUMBER_OF_THREADS": value})
    assert (n, m) == (allowed, hardware)
    assert err.count("warning: ") == 1 and "QUOLVAR_NUMBER_OF_THREADS" in err


@pytest.mark.parametrize("env, banner", [
    ({}, True),
    ({"QUOLVAR_NOSPLASH": ""}, False),
    ({"QUOLVAR_NO_SPLASH": ""}, False),
    ({"QUOLVAR_NO_SPLASH": "0"}, False),
])
def test_banner(env, banner):
    # The banner goes to standard error (standard output is for a script's results) and names the
    # GSL and FFTW versions the module runs with.
    r = run_python("import Quolvar", env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == ""
    if banner:
        lines = r.stderr.split("\n")
        assert lines[0] == "" and lines[1] == "Quolvar, version 2.7.0" and lines[2] == ""
        assert re.search(r"Quolvar runs with GSL-[0-9]+\.[0-9]+[.0-9]* and fftw-3", r.stderr)
        assert r.stderr.endswith("\n\n")
    else:
        assert "Quolvar, version" not in r.stderr


# The GSL version in the banner is that of the library the module loaded, not of a header.
def test_banner_names_the_linked_gsl():
    code = ("import ctypes, ctypes.util, Quolvar\n"
            "lib = ctypes.CDLL(ctypes.util.find_library('gsl'))\n"
            "print(ctypes.c_char_p.in_dll(lib, 'gsl_version').value.decode())")
    r = run_python(code, {})
    assert r.returncode == 0, r.stderr
    assert f"Quolvar runs with GSL-{r.stdout.strip()} and fftw-3" in r.stderr


def test_versions():
    import Quolvar
    assert Quolvar.cvar.version == "2.7.0"
    assert Quolvar.__version__ == Quolvar.cvar.version
    assert Quolvar.QUOLVAR_VERSION == Quolvar.__version__  # one source: the project's version
    assert Quolvar.SHARED_PTR_DISOWN == 0


CONSTANTS = {
    "clight": 299792458.0, "electronmass": 0.51099895, "protonmass": 938.2720813, "muonmass": 105.6583745,
    "muonlifetime": 658638.3641485437, "s": 299792458000.0, "ms": 299792458.0, "us": 299792.458,
    "ns": 299.792458, "ps": 0.299792458, "fs": 0.000299792458, "C": 6.241509074460763e18,
    "mC": 6241509074460763.0, "uC": 6241509074460.763, "nC": 6241509074.460763, "pC": 6241509.0744607635,
    "electron_anomalous_magnetic_moment": 0.00115965218062,
    "proton_anomalous_magnetic_moment": 1.792854734463,
    "muon_anomalous_magnetic_moment": 0.00116592059,
}


@pytest.mark.parametrize("name", sorted(CONSTANTS) + ["version", "max_number_of_threads"])
def test_read_only_variables(name):
    import Quolvar
    before = getattr(Quolvar.cvar, name)
    if name in CONSTANTS:
        assert type(before) is float and before == CONSTANTS[name]
    with pytest.raises(AttributeError, match=f"^Variable {name} is read-only.$"):
        setattr(Quolvar.cvar, name, 1.0)
    assert getattr(Quolvar.cvar, name) == before


def test_unit_factor_relations():
    import Quolvar
    c = Quolvar.cvar
    assert c.pC == c.C / 1e12 and c.ns == c.s / 1e9
    assert c.muonlifetime == 2.1969811 * c.us


def test_unknown_variable():
    import Quolvar
    with pytest.raises(AttributeError, match="^Unknown C global variable 'foo'$"):
        Quolvar.cvar.foo
    with pytest.raises(AttributeError, match="^Unknown C global variable 'foo'$"):
        Quolvar.cvar.foo = 1


@pytest.mark.parametrize("value, exc", [(2.0, TypeError), ("2", TypeError), (None, TypeError)])
def test_number_of_threads_refuses_non_counts(value, exc):
    import Quolvar
    before = Quolvar.cvar.number_of_threads
    with pytest.raises(exc, match=r"^in variable 'Quolvar::number_of_threads' of type 'size_t'$"):
        Quolvar.cvar.number_of_threads = value
    assert Quolvar.cvar.number_of_threads == before


@pytest.mark.usefixtures("threads")
@pytest.mark.parametrize("value", [0, -1, -2 ** 70])
def test_number_of_threads_refuses_counts_below_one(value, capfd):
    import Quolvar
    Quolvar.cvar.number_of_threads = 1
    with pytest.raises(ValueError, match=rf"^number_of_threads must be at least 1, not {value}; it stays 1$"):
        Quolvar.cvar.number_of_threads = value
    assert Quolvar.cvar.number_of_threads == 1
    assert capfd.readouterr().err.count("error: ") == 1


# The count is bounded by the CPUs this process may run on (its affinity mask, as the default
# count): the library's own bound, read back from a clamped request, is compared with the
# requests around it, so the test holds on any machine.
@pytest.mark.usefixtures("threads")
def test_number_of_threads_is_clamped_to_the_machine_with_one_warning(counts, capfd):
    import Quolvar
    _, allowed = counts
    capfd.readouterr()
    for request in (allowed + 1, 5000, 2 ** 64):
        Quolvar.cvar.number_of_threads = request
        assert Quolvar.cvar.number_of_threads == allowed
        err = capfd.readouterr().err
        assert err.count("warning: ") == 1 and f"using {allowed}" in err, err
    for request in sorted({1, allowed}):
        Quolvar.cvar.number_of_threads = request
        assert Quolvar.cvar.number_of_threads == request
        assert capfd.readouterr().err == ""


def test_space_charge_engine_slot():
    import Quolvar
    saved = Quolvar.cvar.SC_engine
    try:
        Quolvar.cvar.SC_engine = None
        assert Quolvar.cvar.SC_engine is None
        with pytest.raises(TypeError, match=r"^in variable 'Quolvar::SC_engine' of type 'std::shared_ptr< SpaceCharge >'$"):
            Quolvar.cvar.SC_engine = 5
    finally:
        Quolvar.cvar.SC_engine = saved


def test_plasma_null_cell_refuses_other_types():
    import Quolvar
    cell = Quolvar.cvar.Plasma_null_cell
    assert cell is not None
    with pytest.raises(TypeError, match=r"^invalid null reference in variable 'Plasma::null_cell' of type 'Plasma::Cell'$"):
        Quolvar.cvar.Plasma_null_cell = None
    with pytest.raises(TypeError, match=r"^in variable 'Plasma::null_cell' of type 'Plasma::Cell'$"):
        Quolvar.cvar.Plasma_null_cell = 3
    Quolvar.cvar.Plasma_null_cell = cell  # a cell is accepted


class _Index(http.server.BaseHTTPRequestHandler):
    version = "2.7.0"
    requests = []

    def do_GET(self):
        type(self).requests.append((self.path, self.headers.get("User-Agent")))
        body = json.dumps({"info": {"version": type(self).version}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def index_server():
    server = http.server.HTTPServer(("127.0.0.1", 0), _Index)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    _Index.requests = []
    yield server
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("switch, checked", [("1", False), ("0", True), ("01", True), ("true", True),
                                             ("1 ", True), (None, True)])
def test_update_check_switch(index_server, switch, checked):
    _Index.version = "2.8.0"
    env = {"QUOLVAR_NOSPLASH": "1", "QUOLVAR_INDEX_URL": f"http://127.0.0.1:{index_server.server_port}"}
    if switch is not None:
        env["QUOLVAR_NO_UPDATE_CHECK"] = switch
    r = run_python("import Quolvar", env, update_check=True)
    assert r.returncode == 0, r.stderr
    if checked:
        assert r.stdout.startswith("[Info] New Quolvar version available: 2.8.0 (you have 2.7.0).\n")
        assert _Index.requests[-1] == ("/pypi/Quolvar/json", "Quolvar Updater/1.0")
    else:
        assert r.stdout == ""
        assert _Index.requests == []

