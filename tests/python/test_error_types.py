"""Errors carry the type of the fault where it arises (never read from the words of the text), a
setting that means nothing is refused with a ValueError naming the value, a refused call changes
nothing, and the statistics of a bunch with no good particle are NaN."""
import math
import os

import numpy as np
import pytest

import Quolvar as Q

NAN = float("nan")
INF = math.inf


def protons(rows, Pc=1000.0):
    X = np.zeros((len(rows), 6))
    X[:, 5] = Pc
    for i, r in enumerate(rows):
        X[i, : len(r)] = r
    return Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)


def write(path, text):
    path.write_text(text)
    return str(path)


TFS_BODY = '* NAME KEYWORD L K1L\n$ %s %s %le %le\n"Q1" QUADRUPOLE 0.5 0.1\n"D1" DRIFT 1.0 0.0\n'
TWISS_BODY = ('* NAME L BETX ALFX MUX BETY ALFY MUY\n$ %s %le %le %le %le %le %le %le\n'
              '"A" 1.0 10 0 0.1 10 0 0.1\n"B" 1.0 10 0 0.2 10 0 0.2\n')


# The same refusal gives the same type whatever the file is called: names chosen to hold the
# words that a reading of the text would take for a file fault, a runtime fault or a refusal.
@pytest.mark.parametrize("name", ["plain.tfs", "cannot open file.tfs", "writ failed.tfs", "corrupt.tfs",
                                  "must not exist.tfs"])
def test_one_refusal_one_type_whatever_the_file_name(tmp_path, name):
    with pytest.raises(ValueError, match='no "@ PC" line'):
        Q.Lattice(write(tmp_path / name, "@ CHARGE %le 1\n" + TFS_BODY))
    with pytest.raises(ValueError, match='no "@ PC" line'):
        Q.TransferLine(write(tmp_path / ("tl " + name), TWISS_BODY))
    with pytest.raises(FileNotFoundError):
        Q.Lattice(str(tmp_path / ("missing " + name)))


def bunch_file(tmp_path, kind):
    path = str(tmp_path / f"{kind}.dat")
    b = protons([[1.0, 2.0], [3.0, 4.0]])
    {"Bunch6d": b, "Bunch6dT": Q.Bunch6dT(b), "Beam": Q.Beam(2, b, 10.0)}[kind].save(path)
    return path


# One row per error path: the call, the exception type and a fragment of its text.
ERROR_PATHS = [
    ("directory as a lattice", lambda t: Q.Lattice(str(t)), OSError, "cannot open file"),
    ("directory as a transfer line", lambda t: Q.TransferLine(str(t), 1000.0), OSError, "cannot open file"),
    ("directory as a bunch", lambda t: Q.Bunch6d().load(str(t)), OSError, "Is a directory"),
    ("text as a lattice", lambda t: Q.Lattice(write(t / "notes.txt", "some notes\n1 2 3\n")), ValueError,
     'no "@ PC" line'),
    ("text with a column line as a lattice", lambda t: Q.Lattice(write(t / "notes.txt", "* some notes\n1 2 3\n"),
                                                                  1000.0), OSError,
     "line 2: the row has 3 fields where the column line names 2"),
    ("text as a transfer line", lambda t: Q.TransferLine(write(t / "notes.txt", "some notes\n")), OSError,
     "line 1: a data row before the column line"),
    ("Bunch6dT file as a Bunch6d", lambda t: Q.Bunch6d().load(bunch_file(t, "Bunch6dT")), OSError,
     "marked '2.7.0 Bunch6dT', not a Bunch6d"),
    ("Bunch6dT file as a Beam", lambda t: Q.Beam().load(bunch_file(t, "Bunch6dT")), OSError,
     "marked '2.7.0 Bunch6dT', not a Beam"),
    ("bunch file as a Beam", lambda t: Q.Beam().load(bunch_file(t, "Bunch6d")), OSError,
     "marked '2.7.0 Bunch6d', not a Beam"),
    ("beam file as a bunch", lambda t: Q.Bunch6d().load(bunch_file(t, "Beam")), OSError,
     "marked '2.7.0 Beam', not a Bunch6d"),
    ("Bunch6d file as a Bunch6dT", lambda t: Q.Bunch6dT().load(bunch_file(t, "Bunch6d")), OSError,
     "marked '2.7.0 Bunch6d', not a Bunch6dT"),
    ("Beam file as a BeamT", lambda t: Q.BeamT().load(bunch_file(t, "Beam")), OSError,
     "marked '2.7.0 Beam', not a BeamT"),
    ("lattice index", lambda t: Q.Lattice()[0], IndexError, "index out of range"),
    ("lattice index below the start", lambda t: _two_drifts()[-3], IndexError, "index out of range"),
    ("particle index", lambda t: protons([[0.0]])[1], IndexError, "index out of range"),
    ("particle index below the start", lambda t: protons([[0.0]])[-2], IndexError, "index out of range"),
    ("bunch index", lambda t: Q.Beam(protons([[0.0]]))[1], IndexError, "index out of range"),
    ("field query with vectors of different lengths",
     lambda t: Q.Drift(1.0).get_field(np.zeros(3), np.zeros(2), np.zeros(3), np.zeros(1)), ValueError,
     "must have the same number of elements"),
    ("mesh beyond memory", lambda t: Q.SpaceCharge_PIC_FreeSpace(4000, 4000, 4000), MemoryError, "bytes"),
    ("train beyond memory", lambda t: Q.Beam(10**15, protons([[0.0]]), 1.0), MemoryError, "bytes"),
    ("allocation refused without a size", lambda t: Q._raise("bad_alloc"), MemoryError,
     "_raise: out of memory (std::bad_alloc): this process uses "),
    # bytes that are not UTF-8 keep the error's type, file and line (they come back escaped)
    ("byte 0xff inside a TFS number", lambda t: Q.Lattice(write_bytes(t / "ff.tfs", FF_TABLE)), OSError,
     "ff.tfs', line 5, column 'L': '1.\udcff5' is not a number"),
    ("missing file named b'\\xff.dat' as a bunch", lambda t: Q.Bunch6d().load(os.fsencode(t) + b"/\xff.dat"),
     FileNotFoundError, "/\udcff.dat' does not exist"),
    ("missing file named b'\\xff.dat' as a lattice", lambda t: Q.Lattice(os.fsencode(t) + b"/\xff.dat"),
     FileNotFoundError, "/\udcff.dat'"),
    # a path object whose __fspath__ fails raises its own error, as open() does
    ("path object that fails", lambda t: Q.Bunch6d().load(FailingPath()), KeyError, "the user's own error"),
    ("path object that fails, saving", lambda t: protons([[0.0]]).save_as_sdds_file(FailingPath()), KeyError,
     "the user's own error"),
    ("path object that fails, lattice", lambda t: Q.Lattice(FailingPath()), KeyError, "the user's own error"),
    # one flipped exponent bit of a stored proton mass (938.27 MeV/c^2 times 2^128, or over 2^1024)
    ("stored mass 2^128 times a proton's", lambda t: Q.Bunch6d().load(flipped_mass(t, 59)), OSError,
     "row 0 has mass 3.19"),
    ("stored mass 2^-1024 times a proton's", lambda t: Q.Bunch6d().load(flipped_mass(t, 62)), OSError,
     "is truncated or corrupt: nothing is loaded and the bunch keeps what it held"),
    ("thick cavity row of negative length",
     lambda t: Q.Lattice(write(t / "rf.tfs", RF_TABLE.format(L="-1e-300", V="1"))), OSError,
     "rf.tfs', line 6: the RFCAVITY 'RF' has L = -1e-300 m"),
    ("thin cavity row of 1e300 MV",
     lambda t: Q.Lattice(write(t / "rf.tfs", RF_TABLE.format(L="0", V="1e300"))), OSError,
     "rf.tfs', line 6: the RFCAVITY 'RF' has VOLT = 1e+300 MV"),
]


FF_TABLE = b'@ PC %le 1.0\n* NAME KEYWORD L\n$ %s %s %le\n"Q1" DRIFT 0.5\n"D1" DRIFT 1.\xff5\n'
RF_TABLE = ('@ PC %le 0.3\n@ CHARGE %le -1\n* NAME KEYWORD L VOLT LAG FREQ HARMON\n$ %s %s %le %le %le %le %le\n'
            '"D1" DRIFT 1 0 0 0 0\n"RF" RFCAVITY {L} {V} 0.25 500 0\n')


def write_bytes(path, data):
    path.write_bytes(data)
    return str(path)


class FailingPath:
    def __fspath__(self):
        raise KeyError("the user's own error")


def flipped_mass(tmp_path, bit):
    """A bunch file whose first stored mass has bit `bit` flipped."""
    path = tmp_path / f"flip{bit}.dat"
    protons([[0.0], [1.0]]).save(str(path))
    data = bytearray(path.read_bytes())
    at = 8 + int.from_bytes(data[:8], "little") + 24  # version text, then S, coasting, N
    data[at + bit // 8] ^= 1 << (bit % 8)
    path.write_bytes(bytes(data))
    return str(path)


def _two_drifts():
    lattice = Q.Lattice()
    lattice.append(Q.Drift(1.0))
    lattice.append(Q.Drift(2.0))
    return lattice


@pytest.mark.parametrize("what, call, error, text", ERROR_PATHS, ids=[c[0] for c in ERROR_PATHS])
def test_error_paths_raise_their_own_type(tmp_path, what, call, error, text):
    with pytest.raises(error) as e:
        call(tmp_path)
    assert text in str(e.value)
    if error is OSError:  # a file that is there, but of no use, is not a missing file
        assert not isinstance(e.value, FileNotFoundError)


# Negative indices count from the end, as in any Python sequence.
def test_negative_indices_count_from_the_end():
    lattice = _two_drifts()
    assert lattice[-1].get_length() == 2.0 and lattice[-2].get_length() == 1.0
    bunch = protons([[1.0], [2.0], [3.0]])
    assert bunch[-1].x == 3.0 and bunch[-3].x == 1.0
    beam = Q.Beam(3, bunch, 100.0)
    assert beam[-1].get_info().mean_t == pytest.approx(beam[2].get_info().mean_t)


# A file of the right kind still loads after the kinds are told apart (old and new records).
def test_files_of_the_right_kind_load(tmp_path):
    t = Q.Bunch6dT()
    t.load(bunch_file(tmp_path, "Bunch6dT"))
    assert t.size() == 2
    # a record whose version text names no kind (written before kinds were named) reads as either
    path = bunch_file(tmp_path, "Bunch6d")
    data = open(path, "rb").read()
    L = int.from_bytes(data[:8], "little")
    with open(path, "wb") as f:
        f.write((5).to_bytes(8, "little") + b"2.7.0" + data[8 + L:])
    s = Q.Bunch6dT()
    s.load(path)
    assert s.size() == 2 and Q.Bunch6d(path).size() == 2
    beam = Q.Beam()
    beam.load(bunch_file(tmp_path, "Beam"))
    assert beam.size() == 2


def _generator(**settings):
    g = Q.Bunch6dT_Generator()
    g.q_total = 1.0
    g.cathode = True
    g.ref_ekin = 1e-3
    g.sig_t = 1e-3
    g.sig_px = g.sig_py = 1.0
    g.sig_ekin = 0.1
    g.dist_x = g.dist_y = "radial-uniform"
    for k, v in settings.items():
        setattr(g, k, v)
    return g


def _set(obj, name, value):
    setattr(obj, name, value)


def _tracked_volume_option(value):
    v = Q.Volume()
    v.tt_select = value


# One row per refused setting: the call and a fragment of the message, which names the value.
REFUSALS = [
    ("transport-table selection", lambda: _tracked_volume_option("everything"), "'everything'"),
    ("phase-space selection", lambda: protons([[0.0]]).get_phase_space("%x", "alive"), "'alive'"),
    ("negative step count", lambda: Q.Drift(1.0).set_nsteps(-5), "set_nsteps(-5)"),
    ("negative space-charge kicks", lambda: Q.Drift(1.0).set_sc_nsteps(-5), "set_sc_nsteps(-5)"),
    ("negative space-charge kicks of a lattice", lambda: _two_drifts().set_sc_nsteps(-5), "set_sc_nsteps(-5)"),
    ("a mesh of no node", lambda: Q.SpaceCharge_PIC_FreeSpace(0, 0, 0), "SpaceCharge_PIC(0, 0, 0)"),
    ("misspelt distribution", lambda: Q.Bunch6dT(_generator(dist_x="gausian"), 100), "'gausian'"),
    ("rms contradicting the radius", lambda: Q.Bunch6dT(_generator(sig_x=1.0, lx=3.0), 100), "lx = 3 mm"),
    ("a leftover sig_y", lambda: Q.Bunch6dT(_generator(sig_x=1.0, sig_y=0.3), 100), "sig_y = 0.3 mm"),
    ("aperture of 1e155 m", lambda: Q.Drift(1.0).set_aperture(1e155, 1e155, "circular"), "1e+155"),
    ("infinite aperture", lambda: Q.Drift(1.0).set_aperture(INF, -1, "circular"), "inf"),
    ("NaN charge", lambda: Q.Bunch6d(Q.cvar.protonmass, 1e9, NAN, np.zeros((1, 6))), "charge nan"),
    ("infinite charge", lambda: Q.Bunch6dT(Q.cvar.protonmass, 1e9, INF, np.zeros((1, 6))), "charge inf"),
    ("a charge of 1e300 e", lambda: Q.Bunch6d(Q.cvar.protonmass, 1e9, 1e300, np.zeros((1, 6))), "1e+300"),
    ("a charge column of 1e300 e", lambda: Q.Bunch6d(np.array([[0, 0, 0, 0, 0, 1e3, 938.0, 1e300]])), "1e+300"),
    ("infinite sextupole strength", lambda: Q.Sextupole(1.0, INF), "inf"),
    ("infinite sextupole K2", lambda: Q.Sextupole(1.0).set_K2(1000.0, INF), "inf"),
    ("infinite multipole strength", lambda: Q.Multipole(1.0, [0.0, INF]).get_Bn(), "inf"),
    ("TFS momentum of inf", lambda: None, "@ PC"),  # replaced in the test by a file
    ("transfer line at P = NaN", lambda: Q.TransferLine(np.ones((2, 7)), NAN), "P_ref = nan"),
    ("transfer line at P = 0", lambda: Q.TransferLine(np.ones((2, 7)), 0.0), "P_ref = 0"),
    ("placement at z = NaN", lambda: Q.Volume().add_ref(Q.Drift(1.0), 0.0, 0.0, NAN), "z = nan"),
    ("train spaced NaN", lambda: Q.Beam(2, protons([[0.0]]), NAN), "spacing nan"),
    ("None in a list", lambda: Q.Bunch6d(938.0, 1e9, 1.0, [[0, None, 0, 0, 0, 1000]]), "None is not a number"),
    ("a text in a list", lambda: Q.Drift(1.0).get_field([0.0, '2'], 0.0, 0.0, 0.0), "'2' is not a number"),
    ("negative kept run storage", lambda: Q.Lattice.set_kept_run_storage(-1), "not -1;"),
    ("kept run storage beyond any size", lambda: Q.Lattice.set_kept_run_storage(2 ** 64), "not 18446744073709551616;"),
    ("toroidal harmonics of NaN", lambda: Q.ToroidalHarmonics(1.0, 0.1).set_Mcs(np.array([[0.0, NAN]])), "M[0, 1] = nan"),
    ("toroidal harmonics of inf", lambda: Q.ToroidalHarmonics(1.0, 0.1).set_Msc(np.array([[-INF]])), "M[0, 0] = -inf"),
    ("recorded centroid of NaN", lambda: Q.Bpm(1.0).set_recorded_centroid([0.0, NAN, 0.0]), "centroid[1] = nan"),
    ("recorded centroid of inf", lambda: Q.Bpm(1.0).set_recorded_centroid([0.0, 0.0, INF]), "centroid[2] = inf"),
    ("early injection at NaN", lambda: _beam_loading().set_early_injection(NAN, _cell_field()), "t_inj = nan"),
    ("early injection at +inf", lambda: _beam_loading().set_early_injection(INF, _cell_field()), "t_inj = inf"),
    ("early injection at -inf", lambda: _beam_loading().set_early_injection(-INF, _cell_field()), "t_inj = -inf"),
    ("early injection before the filling", lambda: _beam_loading().set_early_injection(-1e30, _cell_field()),
     "t_inj = -1e+30 mm/c must be finite and not negative"),
    ("a train of 2**62 bunches", lambda: _beam_loading().solve_pde_transient(1e9, 3e9, 2 ** 62),
     "n_b = 4611686018427387904 bunches"),
    ("a cooler charge of 1e300 e", lambda: Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.5).set_Q(1e300),
     "Q = 1e+300 e must be non-zero and within +-118 e"),
    ("a cooler charge of 0", lambda: Q.ElectronCooler(1.0, 0.01, 0.01, 1e14, 0.5).set_Q(0.0), "Q = 0 e"),
    ("an intra-beam grid of no cell", lambda: Q.IntraBeamScattering(0, 8, 8), "a grid of 0 x 8 x 8 cells"),
    ("a bunch at S = NaN", lambda: Q.Bunch6d(np.array([[0, 0, 0, 0, 0, 1e3, 938.0, 1.0]]), NAN), "S = nan m"),
]


def _beam_loading():
    return Q.BeamLoading(10, 3e9, math.pi / 2, np.full(1, 1e4), np.full(1, 5e3), np.full(1, 0.02))


def _cell_field():
    return Q.SW_Structure(1e7, 3e9, 0.025, -11.0)


@pytest.mark.parametrize("what, call, text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_settings_that_mean_nothing_are_refused(tmp_path, what, call, text):
    if what == "TFS momentum of inf":
        path = write(tmp_path / "inf.tfs", "@ PC %le inf\n" + TFS_BODY)
        call = lambda: Q.Lattice(path)  # noqa: E731
    with pytest.raises(ValueError) as e:
        call()
    assert text in str(e.value)


# A refused call changes nothing: the object keeps what it had.
def test_refused_calls_change_nothing():
    d = Q.Drift(1.0)
    d.set_nsteps(7)
    with pytest.raises(ValueError):
        d.set_nsteps(-5)
    assert d.get_nsteps() == 7
    d.set_aperture(0.01, 0.02, "rectangular")
    for a, shape in [(INF, "circular"), (0.05, "circle")]:
        with pytest.raises(ValueError):
            d.set_aperture(a, -1, shape)
        assert d.get_aperture_shape() == "rectangular" and d.get_aperture_area() == pytest.approx(8e-4)
    b = protons([[1.0], [2.0]])
    with pytest.raises(ValueError):
        b.set_phase_space(np.array([[0, 0, 0, 0, 0, 1e3, -1.0, 1.0]]))  # a negative mass
    np.testing.assert_array_equal(b.get_phase_space("%x"), [[1.0], [2.0]])
    v = Q.Volume()
    v.tt_select = "active"
    with pytest.raises(ValueError):
        v.tt_select = "everything"
    assert v.tt_select == "active"
    sext = Q.Sextupole(1.0, 5.0)
    with pytest.raises(ValueError):
        sext.set_strength(INF)
    assert sext.get_strength() == 5.0
    m = Q.Multipole(1.0, [0.0, 2.0])
    with pytest.raises(ValueError):
        m.set_Bn([0.0, INF])
    np.testing.assert_array_equal(np.ravel(m.get_Bn()), [0.0, 2.0])
    bound = Q.Lattice.get_kept_run_storage()
    for refused in (-1, -2 ** 70, 2 ** 70):
        with pytest.raises(ValueError, match="; it stays %d$" % bound):
            Q.Lattice.set_kept_run_storage(refused)
        assert Q.Lattice.get_kept_run_storage() == bound


# set_phase_space checks its rows as the constructors do: a NaN row is not good.
def test_set_phase_space_marks_nan_rows_lost():
    b = protons([[0.0], [0.0], [0.0]])
    b.set_phase_space(np.array([[0, 0, 0, 0, 0, 1e3], [NAN, 0, 0, 0, 0, 1e3], [1, 0, 0, 0, 0, 1e3]]))
    assert b.get_ngood() == 2
    bt = Q.Bunch6dT(protons([[0.0], [0.0]]))
    bt.set_phase_space(np.array([[0, 0, 0, 0, 0, 1e3], [0, 0, 0, NAN, 0, 1e3]]))
    assert bt.get_ngood() == 1


# "lost" selects the particles that are not good, with the coordinates they were lost at; "all"
# every particle (NaN for those that are not good); "good" the good ones.
def test_phase_space_selections():
    b = protons([[1.0], [2.0], [3.0]])
    b.set_phase_space(np.array([[1, 0, 0, 0, 0, 1e3], [NAN, 0, 0, 0, 0, 1e3], [3, 0, 0, 0, 0, 1e3]]))
    np.testing.assert_array_equal(b.get_phase_space("%x", "good"), [[1.0], [3.0]])
    np.testing.assert_array_equal(b.get_phase_space("%x %Pc", "lost"), [[NAN, 1e3]])
    np.testing.assert_array_equal(b.get_phase_space("%x", "all"), [[1.0], [NAN], [3.0]])


# A bunch with no good particle has no mean, spread or extent: every statistic is NaN (never 0,
# which reads as a beam on axis with no energy), with one warning; the position and the count of
# real particles (0) stay numbers.
@pytest.mark.parametrize("make", [lambda: protons([]),
                                  lambda: protons([[NAN]]),
                                  lambda: Q.Bunch6dT(protons([[NAN], [NAN]])),
                                  lambda: Q.Bunch6dT(Q.cvar.protonmass, 1e9, 1.0, np.zeros((0, 6)))],
                         ids=["empty", "all lost", "time-domain all lost", "time-domain empty"])
def test_statistics_of_no_good_particle_are_nan(capfd, make):
    bunch = make()
    Q._forget_last_line()  # the same warning of the case before is not a repetition
    capfd.readouterr()
    info = bunch.get_info()
    warnings = capfd.readouterr().err
    assert warnings.count("warning:") == 1 and "statistics are NaN" in warnings
    position = "S" if isinstance(bunch, Q.Bunch6d) else "t"
    for key in ["mean_Px", "mean_E", "mean_K", "sigma_E", "emitt_x", "beta_x", "rmax", "xmax90"]:
        assert math.isnan(getattr(info, key)), key
    assert not math.isnan(getattr(info, position)) and info.transmission == 0.0


# A pipe has no size: the reader takes the record its header announces and then needs the end of
# the stream; a writer that goes on (an endless source) is refused at once, never read for ever.
# (The writer is another process: the library holds the interpreter while it reads.)
WRITER = """
import sys
record, endless = open(sys.argv[1], "rb").read(), sys.argv[3] == "endless"
try:
    with open(sys.argv[2], "wb") as f:
        f.write(record)
        while endless:
            f.write(bytes(1 << 16))
except BrokenPipeError:
    pass
"""


@pytest.mark.parametrize("tail, refusal", [("ends", None), ("endless", "bytes follow its record")])
def test_a_bunch_from_a_pipe_is_bounded_by_its_record(tmp_path, tail, refusal):
    import os
    import subprocess
    import sys
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, bunch_file(tmp_path, "Bunch6d"), fifo, tail],
                              stderr=subprocess.DEVNULL)
    b = Q.Bunch6d()
    if refusal is None:
        assert b.load(fifo) and b.size() == 2
    else:
        with pytest.raises(OSError, match=refusal):
            b.load(fifo)
        assert b.size() == 0
    assert writer.wait(timeout=30) is not None


# Out of memory in a child under an address-space limit: the MemoryError says how much the
# process holds and may still have, and the interpreter goes on. With the memory full, no worker
# thread can be started (each needs its stack): the loops then run on the caller.
OUT_OF_MEMORY = """
import resource
import numpy as np
import Quolvar as Q
Q.cvar.number_of_threads = 1  # no worker yet
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
X = np.sin(np.arange(600.0)).reshape(100, 6)  # (made before: no module can be loaded later)
X[:, 5] += 1000.0
reserve = bytearray(2 << 20)  # given back after the MemoryError: room for a bunch, not for a thread's stack
lattice = Q.Lattice()  # kept: the memory stays full
try:
    for _ in range(10 ** 7):
        lattice.append(Q.Drift(1.0))
    print("no MemoryError")
except MemoryError as e:
    print("MemoryError", repr(str(e)))
del reserve
Q.cvar.number_of_threads = 2  # (one CPU: stays 1)
b = Q.Bunch6d(Q.cvar.protonmass, 1e9, 1.0, X)
print("bunch", b.size(), np.array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), X))
"""


@pytest.mark.skipif(bool(os.environ.get("QUOLVAR_SANITIZED")),
                    reason="the sanitizers reserve more address space than any limit")
def test_out_of_memory_names_the_sizes_and_the_interpreter_goes_on():
    import subprocess
    import sys
    env = dict(os.environ, QUOLVAR_NO_UPDATE_CHECK="1", QUOLVAR_NOSPLASH="1")
    r = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, timeout=120, env=env)
    lines = r.stdout.splitlines()
    assert len(lines) == 2, (r.stdout, r.stderr[-2000:])
    assert lines[0].startswith("MemoryError") and " bytes" in lines[0], lines[0]
    assert lines[1] == "bunch 100 True", (lines[1], r.stderr[-2000:])
