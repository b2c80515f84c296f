"""Files stay whole and devices cannot hang: a save that fails or is interrupted midway leaves the
old file as it was (it is written beside the target and renamed over it); reads and writes of
FIFOs wait without the interpreter lock and answer Ctrl-C; file names take str, bytes and
os.PathLike and refuse NUL and newline; open errors name the file and the reason, and a file the
user may not read is not reported as missing; a DST frequency is positive and finite. Saves keep
the rules of open(path, "w") (read-only files refused, links followed and kept, loops refused,
names up to the file system's limit); a load reads the file it opened whole and refuses stored
masses no particle has, changing nothing."""
import math
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pytest

import Quolvar as Q
from conftest import with_ctrl_c

# A child waiting on a FIFO or saving a large bunch must be back within this many seconds of the
# SIGINT (the waits are cut in slices of a tenth of a second; the margin is for a loaded machine).
ANSWER_WITHIN = 5.0


def protons(n, Pc=1000.0):
    X = np.zeros((n, 6))
    X[:, 0] = np.linspace(-1.0, 1.0, n)
    X[:, 5] = Pc
    return Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)


SAVES = {
    "save": lambda b, path: b.save(path),
    "sdds": lambda b, path: b.save_as_sdds_file(path, "a description"),
    "dst": lambda b, path: b.save_as_dst_file(path, 750.0),
}


def run_child(code, timeout=60):
    env = {k: v for k, v in os.environ.items()}
    env["QUOLVAR_NO_UPDATE_CHECK"] = "1"
    env["QUOLVAR_NOSPLASH"] = "1"
    return subprocess.run([sys.executable, "-c", with_ctrl_c(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)


# A size limit (RLIMIT_FSIZE) makes a write fail midway, as a full disk would, whoever runs the
# test (a directory without write permission stops nobody as root).
FAILING_SAVE = """
import resource, signal, sys
import numpy as np
import Quolvar as Q
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails with EFBIG instead of ending the process
kind, path = sys.argv[1], sys.argv[2]
X = np.zeros((20000, 6)); X[:, 5] = 2000.0
b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
try:
    {"save": lambda: b.save(path), "sdds": lambda: b.save_as_sdds_file(path),
     "dst": lambda: b.save_as_dst_file(path, 750.0)}[kind]()
    print("saved")
except OSError as e:
    print("refused:", e)
"""


@pytest.mark.parametrize("kind", sorted(SAVES))
def test_a_save_failing_midway_leaves_the_old_file(tmp_path, kind):
    path = tmp_path / f"bunch.{kind}"
    assert SAVES[kind](protons(5), str(path))
    old = path.read_bytes()
    r = subprocess.run([sys.executable, "-c", FAILING_SAVE, kind, str(path)], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, QUOLVAR_NO_UPDATE_CHECK="1", QUOLVAR_NOSPLASH="1"))
    assert r.stdout.startswith("refused:") and "File too large" in r.stdout, (r.stdout, r.stderr)
    assert str(path) in r.stdout
    assert path.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == [path.name]  # no temporary file left behind


def test_a_save_keeps_the_permissions_and_the_link(tmp_path):
    target = tmp_path / "bunch.dat"
    protons(3).save(str(target))
    target.chmod(0o600)
    link = tmp_path / "link.dat"
    link.symlink_to(target)
    assert protons(7).save(str(link))
    assert link.is_symlink() and (target.stat().st_mode & 0o777) == 0o600
    assert Q.Bunch6d(str(target)).size() == 7


INTERRUPTED_SDDS = """
import os, sys, threading, time
import numpy as np
import Quolvar as Q
path = sys.argv[1]
X = np.zeros((400000, 6)); X[:, 5] = 2000.0
b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)
b.save_as_sdds_file(path)
sent = []
def interrupt():
    time.sleep(0.3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), 2)
threading.Thread(target=interrupt, daemon=True).start()
try:
    while True:
        b.save_as_sdds_file(path)
except KeyboardInterrupt:
    print("interrupted after", time.monotonic() - sent[0])
"""


def test_an_interrupted_sdds_save_answers_and_leaves_the_old_file(tmp_path):
    path = tmp_path / "bunch.sdds"
    r = run_child(INTERRUPTED_SDDS.replace("sys.argv[1]", repr(str(path))))
    assert "interrupted after" in r.stdout, r.stderr
    assert float(r.stdout.split()[-1]) < ANSWER_WITHIN
    text = path.read_text()
    assert "\n         400000\n" in text and text.endswith(" 399999\n")  # the whole file of a finished save
    assert sorted(os.listdir(tmp_path)) == [path.name]


# The child waits on a FIFO that nobody opens while a Python thread keeps counting (it runs only
# if the call does not hold the interpreter lock); the parent sends SIGINT.
FIFO_WAIT = """
import threading, time
import numpy as np
import Quolvar as Q
path, what = {path!r}, {what!r}
X = np.zeros((3, 6)); X[:, 5] = 2000.0
b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)
counted = [0]
def count():
    while True:
        counted[0] += 1
        time.sleep(0.001)
threading.Thread(target=count, daemon=True).start()
time.sleep(0.05)
start = counted[0]
print("waiting", flush=True)
try:
    {{"load": lambda: b.load(path), "save": lambda: b.save(path), "sdds": lambda: b.save_as_sdds_file(path),
      "lattice": lambda: Q.Lattice(path), "transfer line": lambda: Q.TransferLine(path)}}[what]()
    print("returned")
except KeyboardInterrupt:
    print("interrupted", counted[0] - start, b.size())
"""


# (The bunch files are read and written without the interpreter lock; the table readers keep it.)
@pytest.mark.parametrize("what, unlocked", [("load", True), ("save", True), ("sdds", True), ("lattice", False),
                                            ("transfer line", False)])
def test_a_fifo_without_a_partner_answers_ctrl_c(tmp_path, what, unlocked):
    import time
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    env = dict(os.environ, QUOLVAR_NO_UPDATE_CHECK="1", QUOLVAR_NOSPLASH="1")
    p = subprocess.Popen([sys.executable, "-c", with_ctrl_c(FIFO_WAIT.format(path=str(fifo), what=what))],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout.readline().strip() == "waiting"
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = p.communicate(timeout=30)
        after = time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    words = out.split()
    assert words and words[0] == "interrupted", (out, err)
    assert after < ANSWER_WITHIN
    if unlocked:
        assert int(words[1]) > 50  # the other thread ran while the call waited
    assert int(words[2]) == 3  # the bunch is as it was
    assert fifo.exists() and not fifo.is_file()  # a FIFO is written in place, never replaced


def test_a_fifo_written_by_a_thread_of_the_same_interpreter_is_read(tmp_path):
    # Only possible when the reading call lets the writing thread run.
    import threading
    source = tmp_path / "bunch.dat"
    protons(11).save(str(source))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def write():
        with open(fifo, "wb") as f:
            f.write(source.read_bytes())

    writer = threading.Thread(target=write)
    writer.start()
    b = Q.Bunch6d()
    assert b.load(str(fifo)) and b.size() == 11
    writer.join(timeout=30)


@pytest.mark.parametrize("convert", [str, pathlib.Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_file_names_take_str_bytes_and_paths(tmp_path, convert):
    b = protons(4)
    for name, save in SAVES.items():
        assert save(b, convert(str(tmp_path / f"b.{name}")))
    assert Q.Bunch6d(convert(str(tmp_path / "b.save"))).size() == 4
    loaded = Q.Bunch6d()
    assert loaded.load(convert(str(tmp_path / "b.save"))) and loaded.size() == 4
    beam = Q.Beam(2, b, 10.0)
    assert beam.save(convert(str(tmp_path / "beam.dat")))
    assert Q.Beam().load(convert(str(tmp_path / "beam.dat")))
    v = Q.Volume()
    v.wp_basename = convert(str(tmp_path / "watch"))
    assert v.wp_basename == str(tmp_path / "watch")


@pytest.mark.parametrize("call", [
    lambda b, name: b.save(name),
    lambda b, name: b.load(name),
    lambda b, name: b.save_as_sdds_file(name),
    lambda b, name: b.save_as_dst_file(name, 750.0),
    lambda b, name: Q.Bunch6d(name),
    lambda b, name: Q.Lattice(name),
    lambda b, name: setattr(Q.Volume(), "wp_basename", name),
], ids=["save", "load", "sdds", "dst", "Bunch6d", "Lattice", "wp_basename"])
@pytest.mark.parametrize("name", ["a\0b", "a\nb", b"a\0b", pathlib.Path("a\nb")],
                         ids=["NUL", "newline", "bytes NUL", "Path newline"])
def test_nul_and_newline_in_names_are_refused(tmp_path, monkeypatch, call, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="NUL|newline"):
        call(protons(2), name)
    assert sorted(os.listdir(tmp_path)) == []  # nothing written under a cut name


@pytest.mark.parametrize("description", ["a\0b", "a\nb"])
def test_nul_and_newline_in_a_description_are_refused(tmp_path, description):
    path = tmp_path / "b.sdds"
    with pytest.raises(ValueError, match="NUL|newline"):
        protons(2).save_as_sdds_file(str(path), description)
    assert not path.exists()


def test_a_name_that_is_no_path_is_refused_with_the_argument_type():
    with pytest.raises(TypeError, match=r"^in method 'Bunch6d_save', argument 2 of type 'char const \*'$"):
        protons(1).save(3)


def test_open_errors_name_the_file_and_the_reason(tmp_path):
    b = protons(2)
    missing = str(tmp_path / "no" / "such.sdds")
    with pytest.raises(OSError, match=r"couldn't open file\n  '.*no/such.sdds': No such file or directory"):
        b.save_as_sdds_file(missing)
    with pytest.raises(OSError, match=r"couldn't open file\n  '.*no/such.dst': No such file or directory"):
        b.save_as_dst_file(str(tmp_path / "no" / "such.dst"), 750.0)
    with pytest.raises(OSError, match=r"couldn't write file '/dev/full': No space left on device"):
        b.save_as_sdds_file("/dev/full")
    with pytest.raises(FileNotFoundError, match="does not exist"):
        b.load(missing)
    assert b.size() == 2


UNREADABLE = """
import os, sys
import Quolvar as Q
if os.geteuid() == 0:
    os.setgid(65534); os.setuid(65534)  # nobody: permissions apply
b = Q.Bunch6d()
for call in (lambda: b.load(sys.argv[1]), lambda: b.save(sys.argv[1]), lambda: b.save_as_sdds_file(sys.argv[1]),
             lambda: Q.Lattice(sys.argv[1])):
    try:
        call()
        print("accepted")
    except PermissionError as e:
        print("PermissionError", repr(str(e)))
    except OSError as e:
        print(type(e).__name__, repr(str(e)))
"""


def test_a_file_that_may_not_be_read_raises_permission_error_naming_it(tmp_path):
    tmp_path.chmod(0o755)
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o755)
    path = locked / "bunch.dat"
    protons(2).save(str(path))
    path.chmod(0)
    locked.chmod(0o555)  # neither the file nor a file beside it may be written
    env = dict(os.environ, QUOLVAR_NO_UPDATE_CHECK="1", QUOLVAR_NOSPLASH="1")
    r = subprocess.run([sys.executable, "-c", UNREADABLE, str(path)], capture_output=True, text=True, timeout=60,
                       env=env)
    lines = r.stdout.splitlines()
    if r.returncode != 0 and "Permission denied" in r.stderr:
        pytest.skip("the module cannot be imported as the unprivileged user")
    assert len(lines) == 4, (r.stdout, r.stderr)
    for line in lines[:3]:
        assert line.startswith("PermissionError") and str(path) in line and "Permission denied" in line, line
    assert lines[3].startswith("PermissionError") and str(path) in lines[3]  # "cannot open file '<path>'."


@pytest.mark.parametrize("frequency, text", [(0.0, "frequency must be != 0.0"), (-750.0, "frequency -750 MHz"),
                                             (math.nan, "frequency nan MHz"), (math.inf, "frequency inf MHz")])
def test_dst_frequency_must_be_positive_and_finite(tmp_path, frequency, text):
    path = tmp_path / "b.dst"
    with pytest.raises(ValueError, match=text):
        protons(2).save_as_dst_file(str(path), frequency)
    assert not path.exists()


# Saves follow Python's open(path, "w") on read-only files. Mode bits do not stop root, so the
# child drops to an unprivileged user when the tests run as root, and works in a folder of its own.
READ_ONLY = """
import os, shutil, tempfile
import numpy as np
import Quolvar as Q
if os.geteuid() == 0:
    os.setgid(65534); os.setuid(65534)  # nobody: mode bits count
X = np.zeros((3, 6)); X[:, 5] = 1000.0
b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)
saves = {"save": lambda p: b.save(p), "sdds": lambda p: b.save_as_sdds_file(p),
         "dst": lambda p: b.save_as_dst_file(p, 750.0), "Bunch6dT": lambda p: Q.Bunch6dT(b).save(p),
         "Beam": lambda p: Q.Beam(2, b, 10.0).save(p)}
folder = tempfile.mkdtemp(prefix="read-only-")
for kind, save in saves.items():
    path = os.path.join(folder, kind)
    with open(path, "w") as f:
        f.write("keep")
    os.chmod(path, 0o444)
    try:
        open(path, "w")
        python = "accepted"
    except PermissionError:
        python = "refused"
    try:
        save(path)
        outcome = "accepted"
    except PermissionError as e:
        outcome = "PermissionError" if repr(path) in str(e) and "Permission denied" in str(e) else repr(str(e))
    except Exception as e:
        outcome = type(e).__name__ + repr(str(e))
    with open(path) as f:
        kept = f.read() == "keep"
    alone = sorted(os.listdir(folder)) == sorted(list(saves)[:list(saves).index(kind) + 1])  # no file left beside
    print(kind, python, outcome, kept, alone)
shutil.rmtree(folder)
"""


def test_a_save_over_a_read_only_file_is_refused_as_open_refuses_it():
    r = run_child(READ_ONLY)
    lines = [line.split() for line in r.stdout.splitlines()]
    assert len(lines) == 5, (r.stdout, r.stderr)
    for kind, python, outcome, kept, alone in lines:
        assert (python, outcome, kept, alone) == ("refused", "PermissionError", "True", "True"), kind


@pytest.mark.parametrize("kind", sorted(SAVES))
def test_a_save_through_a_dangling_link_creates_its_target_and_keeps_the_link(tmp_path, kind):
    (tmp_path / "results").mkdir()
    link = tmp_path / "latest"
    link.symlink_to("results/run1")  # relative to the link's folder, not there yet
    chain = tmp_path / "chain"
    chain.symlink_to("latest")  # a link to the link
    assert SAVES[kind](protons(3), str(chain))
    assert os.readlink(chain) == "latest" and os.readlink(link) == "results/run1"
    assert sorted(os.listdir(tmp_path)) == ["chain", "latest", "results"]
    assert os.listdir(tmp_path / "results") == ["run1"] and (tmp_path / "results" / "run1").stat().st_size > 0
    if kind == "save":
        assert Q.Bunch6d(str(link)).size() == 3


@pytest.mark.parametrize("kind", sorted(SAVES))
def test_a_save_to_a_loop_of_links_is_refused_as_open_refuses_it(tmp_path, kind):
    a, b = tmp_path / "a", tmp_path / "b"
    a.symlink_to("b")
    b.symlink_to("a")
    with pytest.raises(OSError) as python:
        open(a, "w")
    with pytest.raises(OSError) as e:
        SAVES[kind](protons(2), str(a))
    assert python.value.strerror in str(e.value) and str(a) in str(e.value)
    assert os.readlink(a) == "b" and os.readlink(b) == "a" and sorted(os.listdir(tmp_path)) == ["a", "b"]


# Any name the file system takes (255 bytes on the usual ones) can be saved: the temporary file
# beside it is named within the same limit.
@pytest.mark.parametrize("name", ["n" * 243, "n" * 255, "é" * 127 + "x"], ids=["243", "255", "255 UTF-8"])
def test_names_as_long_as_the_file_system_takes_can_be_saved(tmp_path, name):
    for kind, save in SAVES.items():
        folder = tmp_path / kind
        folder.mkdir()
        assert save(protons(2), str(folder / name))
        assert os.listdir(folder) == [name]
    assert Q.Bunch6d(str(tmp_path / "save" / name)).size() == 2


def test_a_save_to_a_file_that_takes_no_data_gives_the_systems_reason():
    # /proc/version: no new file can be made beside it and it takes no bytes; open() and write()
    # say why (not allowed, or an I/O error for root).
    try:
        with open("/proc/version", "w") as f:
            f.write("x")
    except OSError as e:
        reason = e.strerror
    else:
        pytest.skip("/proc/version takes data here")
    for kind, save in SAVES.items():
        with pytest.raises(OSError) as e:
            save(protons(2), "/proc/version")
        assert "'/proc/version'" in str(e.value) and reason in str(e.value), kind


def flip_first_mass(path, bit, beam=False):
    data = bytearray(path.read_bytes())
    at = 0
    if beam:  # the beam's version text and bunch count come first
        at = 8 + int.from_bytes(data[:8], "little") + 8
    at += 8 + int.from_bytes(data[at:at + 8], "little") + 24  # version text, then S, coasting, N
    data[at + bit // 8] ^= 1 << (bit % 8)
    path.write_bytes(bytes(data))


# One flipped exponent bit of a stored proton mass gives 3.19e41 or 5.2e-306 MeV/c^2: no particle
# has such a mass, so the file is refused, and the object keeps what it held (as the text says).
@pytest.mark.parametrize("bit", [59, 62])
def test_a_load_of_a_damaged_mass_is_refused_and_changes_nothing(tmp_path, bit):
    for saved, holder, rows, noun in [(protons(2), protons(5), 5, "bunch"),
                                      (Q.Beam(2, protons(2), 10.0), Q.Beam(3, protons(4), 10.0), 3, "beam")]:
        path = tmp_path / f"{noun}.dat"
        saved.save(str(path))
        flip_first_mass(path, bit, beam=noun == "beam")
        with pytest.raises(OSError, match=r"row 0 has mass .* MeV/c\^2.*: a mass is 0 or from 1e-12 to 1e20 "
                                          r"MeV/c\^2; file '.*%s\.dat' is truncated or corrupt: nothing is loaded "
                                          r"and the %s keeps what it held" % (noun, noun)):
            holder.load(str(path))
        assert holder.size() == rows
        saved.save(str(path))
        assert holder.load(str(path)) and holder.size() == 2


# A file replaced (by rename) while it is loaded: the load reads the version it opened, whole.
REPLACER = """
import sys, time
import numpy as np
import Quolvar as Q
X = np.zeros((3000, 6)); X[:, 5] = 1000.0
big = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)
small = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X[:3])
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    big.save(sys.argv[1])
    small.save(sys.argv[1])
"""


def test_loads_while_another_process_replaces_the_file_read_one_version_whole(tmp_path):
    path = tmp_path / "b.dat"
    protons(3).save(str(path))
    env = dict(os.environ, QUOLVAR_NO_UPDATE_CHECK="1", QUOLVAR_NOSPLASH="1")
    p = subprocess.Popen([sys.executable, "-c", REPLACER, str(path), "1.0"], stdout=subprocess.PIPE, text=True,
                         env=env)
    try:
        assert p.stdout.readline().strip() == "ready"
        sizes = set()
        for _ in range(200):
            b = Q.Bunch6d()
            assert b.load(str(path))
            sizes.add(b.size())
    finally:
        p.wait(timeout=60)
    assert sizes <= {3, 3000}


def set_first_header_value(path, which, value, beam=False):
    """Writes `value` over the first bunch record's position (which = 0) or coasting period (1)."""
    data = bytearray(path.read_bytes())
    at = 0
    if beam:  # the beam's version text and bunch count come first
        at = 8 + int.from_bytes(data[:8], "little") + 8
    at += 8 + int.from_bytes(data[at:at + 8], "little") + 8 * which  # version text, then S, coasting
    data[at:at + 8] = np.array([value], "<f8").tobytes()
    path.write_bytes(bytes(data))


# A record whose position or coasting period is not a number is refused before any of it is taken:
# the object keeps its rows, place and period, and the message names the file and the value (it
# named set_coasting after the rows were replaced). Beside it, the same file mended loads.
@pytest.mark.parametrize("which, value, text", [(1, math.nan, "the coasting period nan mm/c"),
                                                (1, -math.inf, "the coasting period -inf mm/c"),
                                                (0, math.nan, "the position nan")])
@pytest.mark.parametrize("kind", ["Bunch6d", "Bunch6dT", "Beam", "BeamT"])
def test_a_load_of_a_period_or_place_without_a_value_changes_nothing(tmp_path, kind, which, value, text):
    make = {"Bunch6d": lambda n: protons(n), "Bunch6dT": lambda n: Q.Bunch6dT(protons(n)),
            "Beam": lambda n: Q.Beam(2, protons(n), 10.0), "BeamT": lambda n: Q.BeamT(Q.Beam(2, protons(n), 10.0))}
    saved, holder = make[kind](2), make[kind](5)
    first = holder if kind.startswith("Bunch") else holder[0]
    first.set_coasting(123.0)
    columns = "%x %Pc" if kind in ("Bunch6d", "Beam") else "%X %Pz"
    before = first.get_phase_space(columns), first.coasting()
    path = tmp_path / "record.dat"
    saved.save(str(path))
    set_first_header_value(path, which, value, beam=kind.startswith("Beam"))
    with pytest.raises(OSError) as e:
        holder.load(str(path))
    assert text in str(e.value) and "'%s'" % path in str(e.value), str(e.value)
    first = holder if kind.startswith("Bunch") else holder[0]
    assert np.array_equal(first.get_phase_space(columns), before[0]) and first.coasting() == before[1]
    saved.save(str(path))
    assert holder.load(str(path))
