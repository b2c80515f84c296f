"""Real twiss tables of the optics program read from Python, stand-alone transport tables,
visitor walks and the prototype lists of the remaining overloaded functions."""
import math
import re
import os

import numpy as np
import pytest

import Quolvar as Q
import _Quolvar

from conftest import proton_bunch

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "twiss")


def type_error(f, *args):
    with pytest.raises(TypeError) as info:
        f(*args)
    return str(info.value)


def overloads(name, *prototypes):
    return ("Wrong number or type of arguments for overloaded function '%s'.\n  Possible C/C++ prototypes are:\n"
            % name) + "".join("    %s\n" % p for p in prototypes)


def extended(message, overload_text):
    return message + "\nAdditional information:\n" + overload_text


# ---- an electron ring with a thin cavity -------------------------------------------------------

ELECTRON_RING = """@ PC %le 0.3
@ CHARGE %le -1
* NAME KEYWORD L ANGLE K1L VOLT LAG FREQ HARMON
$ %s %s %le %le %le %le %le %le %le
"D1" DRIFT 1 0 0 0 0 0 0
"QF" QUADRUPOLE 0.5 0 0.4 0 0 0 0
"B1" SBEND 1.5 0.2 0 0 0 0 0
"RF" RFCAVITY 0 0 0 1 0.25 500 0
"D2" DRIFT 3 0 0 0 0 0 0
"""


def test_electron_ring_at_its_header_and_at_a_signed_rigidity(tmp_path):
    """300 MeV/c electrons: the table at its own PC and at P/Q = -300 MeV/c give the same
    coordinates; the thin cavity on the crest gives the reference particle VOLT = 1 MeV; a P/Q
    of the wrong sign is refused naming both signs."""
    path = str(tmp_path / "ring.tfs")
    with open(path, "w") as f:
        f.write(ELECTRON_RING)
    X = np.zeros((3, 6))
    X[:, 0], X[:, 5] = [0.0, 1.0, -1.0], 300.0  # the centroid is the first particle
    bunch = Q.Bunch6d(Q.cvar.electronmass, 1e9, -1.0, X)
    a = Q.Lattice(path).track(bunch).get_phase_space("%x %xp %y %yp %t %Pc")
    b = Q.Lattice(path, -300.0).track(bunch).get_phase_space("%x %xp %y %yp %t %Pc")
    assert np.array_equal(a, b)
    E = np.hypot(Q.cvar.electronmass, a[0, 5]) - np.hypot(Q.cvar.electronmass, 300.0)
    assert E == pytest.approx(1.0, abs=1e-9)  # [MeV] (the centroid on axis is the reference)
    with pytest.raises(ValueError, match=r'P/Q = 300 MeV/c carries the sign of the charge, but the table\'s '
                                         r'"@ CHARGE" is -1 \(give P/Q = -300\)'):
        Q.Lattice(path, 300.0)
    with pytest.raises(OSError, match=r"line 5, column 'L': '1m' is not a number"):
        with open(path, "w") as f:
            f.write(ELECTRON_RING.replace('"D1" DRIFT 1 ', '"D1" DRIFT 1m '))
        Q.Lattice(path)


# ---- a table read at another rigidity -------------------------------------------------------------

def proton_ring(header_Pc=5000.0):
    """A 100 m proton ring of four thick FODO cells (no bend: the path length of an on-axis
    particle does not depend on its momentum, eta = -1/gamma^2) and a thin cavity at harmonic 8
    on the zero crossing, stable below transition."""
    E = math.hypot(header_Pc, Q.cvar.protonmass)
    rows = "".join("QF%d QUADRUPOLE 0.5 0.11 0 0 0\nDA%d DRIFT 12 0 0 0 0\n"
                   "QD%d QUADRUPOLE 0.5 -0.11 0 0 0\nDB%d DRIFT 12 0 0 0 0\n" % (i, i, i, i) for i in range(4))
    return ("@ PC %%le %r\n@ CHARGE %%le 1\n@ ENERGY %%le %r\n@ LENGTH %%le 100\n"
            "* NAME KEYWORD L K1L VOLT LAG HARMON\n" % (header_Pc / 1e3, E / 1e3)) + rows + "RF RFCAVITY 0 0 5 0 8\n"


def one_turn_matrix(lattice, mass, q, Pc):
    """Linear one-turn map in (x, xp, y, yp, t, Pc) by differences about the reference particle."""
    d = np.array([1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-6 * Pc])
    X = np.zeros((7, 6))
    X[:, 5] = Pc
    X[1:, :] += np.diag(d)
    out = lattice.track(Q.Bunch6d(mass, 1e9, q, X)).get_phase_space("%x %xp %y %yp %t %Pc")
    return (out[1:] - out[0]).T / d


def thick_quad(k, L):
    """Horizontal matrix (x [mm], xp [mrad]) of a quadrupole of strength k [1/m^2] and length L [m]."""
    w = math.sqrt(abs(k))
    if k > 0:
        return np.array([[math.cos(w * L), math.sin(w * L) / w], [-w * math.sin(w * L), math.cos(w * L)]])
    return np.array([[math.cosh(w * L), math.sinh(w * L) / w], [w * math.sinh(w * L), math.cosh(w * L)]])


@pytest.mark.parametrize("P_over_Q", [None, 5000.0, 4000.0, 2000.0])
def test_ring_read_at_another_rigidity_keeps_its_tunes_and_its_synchrotron_tune(tmp_path, P_over_Q):
    """The cavity's frequency is HARMON times the revolution frequency at the speed of the
    momentum given (23.3496 MHz at 4 GeV/c, not the 18.86 MHz of the header's energy), so the
    synchrotron tune is that of sqrt(h V |eta| / (2 pi beta^2 E)) at that momentum; the tunes
    (normalised strengths) do not change."""
    path = str(tmp_path / "ring.tfs")
    with open(path, "w") as f:
        f.write(proton_ring())
    lattice = Q.Lattice(path) if P_over_Q is None else Q.Lattice(path, P_over_Q)
    Pc, m = P_over_Q or 5000.0, Q.cvar.protonmass
    E = math.hypot(Pc, m)
    beta, gamma = Pc / E, E / m
    f_rf = 8 * beta * Q.cvar.clight / 100.0  # [Hz]
    assert lattice.get_rf_elements()[0].get_frequency() == pytest.approx(f_rf, rel=1e-12)
    M = one_turn_matrix(lattice, m, 1.0, Pc)
    cell = np.eye(2)
    for k, L in ((0.22, 0.5), (0.0, 12.0), (-0.22, 0.5), (0.0, 12.0)):  # K1 = K1L / L
        cell = (thick_quad(k, L) if k else np.array([[1.0, L], [0.0, 1.0]])) @ cell
    turn = np.linalg.matrix_power(cell, 4)
    # the differences are linear to ~1e-3 mm of the orbit's 1e-3 mm offsets (second order ~1e-6)
    assert (M[0, 0] + M[1, 1]) / 2 == pytest.approx(np.trace(turn) / 2, abs=1e-6)
    # a linear kick-drift turn has cos(2 pi Qs) = 1 - (2 pi Qs0)^2 / 2 with Qs0 of the formula
    # (Qs0 itself is its small-Qs limit); the differences are linear to ~omega dt ~ 1e-6
    Qs0 = math.sqrt(8 * 5.0 / gamma**2 / (2 * math.pi * beta**2 * E))
    Qs = math.acos((M[4, 4] + M[5, 5]) / 2) / (2 * math.pi)
    assert Qs == pytest.approx(math.acos(1 - (2 * math.pi * Qs0)**2 / 2) / (2 * math.pi), rel=1e-4)
    assert Qs == pytest.approx(Qs0, rel=1e-2)


@pytest.mark.parametrize("mass, q, table_Pc, P_over_Q", [
    ("electronmass", -1, 3000.0, -3000.0), ("electronmass", -1, 3000.0, -1500.0),
    ("protonmass", 1, 5000.0, 5000.0), ("protonmass", 1, 5000.0, 4000.0)])
def test_thick_cavity_gives_volt_on_the_crest_at_any_rigidity(tmp_path, mass, q, table_Pc, P_over_Q):
    """A 0.3 m RFCAVITY row at 501.2 MHz, VOLT 2 MV, LAG 0.25: its transit-time factor is that of
    the speed at the momentum given, so the reference particle gains VOLT at every P/Q (the table
    of a 3 GeV electron ring read at -1500 MeV/c once gave it 411.5 MeV)."""
    m = getattr(Q.cvar, mass)
    path = str(tmp_path / "cavity.tfs")
    with open(path, "w") as f:
        f.write("@ PC %%le %r\n@ CHARGE %%le %d\n@ ENERGY %%le %r\n* NAME KEYWORD L VOLT LAG FREQ\n"
                "D DRIFT 1 0 0 0\nRF RFCAVITY 0.3 2 0.25 501.2\n" % (table_Pc / 1e3, q, math.hypot(table_Pc, m) / 1e3))
    Pc = abs(P_over_Q)
    X = np.zeros((1, 6))
    X[0, 5] = Pc
    out = Q.Lattice(path, P_over_Q).track(Q.Bunch6d(m, 1e9, q, X)).get_phase_space("%Pc")
    gain = math.hypot(out[0, 0], m) - math.hypot(Pc, m)
    # the speed changes in the gap by ~ VOLT / (gamma^3 m): 3e-5 for 4 GeV/c protons
    assert gain == pytest.approx(2.0, rel=1e-4)


# ---- header values the reader uses ---------------------------------------------------------------

@pytest.mark.parametrize("key, value", [(k, v) for k in ("MASS", "ENERGY", "LENGTH", "PC") for v in ("nan", "inf", "-1")]
                         + [("CHARGE", "nan"), ("CHARGE", "-inf")])
def test_a_header_value_out_of_range_is_refused_naming_file_key_and_value(tmp_path, key, value):
    """A mass, energy, machine length or momentum that is not a finite number of at least 0, or a
    charge that is not finite, describes no particle or ring: the table is refused where the line
    is (it was taken, a NaN mass in silence, an infinite one making every cavity a drift)."""
    path = str(tmp_path / "ring.tfs")
    lines = proton_ring().replace("@ LENGTH", "@ MASS %le 0.938272\n@ LENGTH", 1)
    with open(path, "w") as f:
        f.write(re.sub(r"(@ %s %%le) \S+" % key, r"\g<1> " + value, lines))
    with pytest.raises(ValueError, match=r"file '%s', line \d+: \"@ %s\" = %s must be a finite number"
                                      % (re.escape(path), key, re.escape(value))):
        Q.Lattice(path)


def test_a_thick_cavity_at_a_vanishing_rigidity_is_a_drift_that_names_the_rigidity(tmp_path, capfd):
    """At P/Q = 1e-300 MeV/c the revolution frequency, and with it a pillbox cell's frequency, is
    ~1e-300 Hz: the cell would be wider than any aperture. The row becomes a drift whose warning
    names the P/Q given (the reader failed in an aperture setter that named neither)."""
    path = str(tmp_path / "ring.tfs")
    with open(path, "w") as f:
        f.write(proton_ring().replace("RF RFCAVITY 0 0 5 0 8", "RF RFCAVITY 0.3 0 5 0 8"))
    lattice = Q.Lattice(path, 1e-300)
    assert lattice.get_length() == pytest.approx(100.3)
    assert "P/Q = 1e-300 MeV/c" in capfd.readouterr().err


# ---- tables without a column their rows need ------------------------------------------------------

STRENGTH_COLUMNS = {"K1L": "0.1", "ANGLE": "0.01", "K2L": "0.5", "K3L": "2", "HKICK": "1e-4", "VKICK": "-1e-4",
                    "KSI": "0.2", "VOLT": "1", "LAG": "0.25", "FREQ": "500"}


@pytest.mark.parametrize("keyword, L, missing, said", [
    ("QUADRUPOLE", 1, ["K1L"], "'K1L'"), ("SBEND", 1, ["ANGLE"], "'ANGLE'"), ("RBEND", 1, ["ANGLE"], "'ANGLE'"),
    ("SEXTUPOLE", 0.2, ["K2L"], "'K2L'"), ("OCTUPOLE", 0.2, ["K3L"], "'K3L'"), ("HKICKER", 0, ["HKICK"], "'HKICK'"),
    ("VKICKER", 0, ["VKICK"], "'VKICK'"), ("KICKER", 0, ["VKICK"], "'VKICK'"), ("SOLENOID", 1, ["KSI"], "'KSI'"),
    ("RFCAVITY", 0, ["LAG"], "'LAG'"), ("MULTIPOLE", 0, ["K1L", "K2L", "K3L"], "'K<n>L' or 'K<n>SL'")])
def test_a_column_that_rows_need_and_the_table_lacks_is_said_with_its_row_count(tmp_path, capfd, keyword, L,
                                                                                 missing, said):
    """Rows of a kind whose strength column the table lacks read it as 0, as the format says,
    with one warning naming the column and the rows it leaves without strength; the same table
    with the column prints nothing."""
    def table(columns):
        path = str(tmp_path / ("t%d.tfs" % len(columns)))
        row = " ".join(STRENGTH_COLUMNS[c] for c in columns)
        with open(path, "w") as f:
            f.write("@ PC %%le 1\n@ LENGTH %%le 100\n* NAME KEYWORD L %s\nA %s %g %s\nD DRIFT 1 %s\nB %s %g %s\n"
                    % (" ".join(columns), keyword, L, row, row, keyword, L, row))
        return path
    full = list(STRENGTH_COLUMNS)
    capfd.readouterr()
    assert len(Q.Lattice(table(full))) == 3
    assert capfd.readouterr().err == ""
    lattice = Q.Lattice(table([c for c in full if c not in missing]))
    err = capfd.readouterr().err
    assert len(lattice) == 3
    assert err.count("warning:") == 1
    assert "has no column %s: 2 %s row(s) read" % (said, keyword) in err


# ---- real tables ---------------------------------------------------------------------------------

def test_line_c_rectangular_bends_are_read_as_the_tables_sector_bends():
    lattice = Q.Lattice(os.path.join(DATA, "line_c.tfs"))
    assert lattice.get_length() == pytest.approx(20.0, abs=1e-9)  # lengths of 10 digits
    bends = {b.get_name(): b for b in lattice.get_sbends()}
    # L of an RBEND row is already the arc length, E1 and E2 already hold ANGLE/2
    assert bends["RB1"].get_length() == pytest.approx(2 * 0.02 / math.sin(0.02), abs=1e-8)
    assert bends["RB1"].get_E1() == pytest.approx(0.015 + 0.02, abs=1e-9)
    assert bends["RB2"].get_E2() == pytest.approx(0.02 - 0.015, abs=1e-9)


def read_table(path):
    """Numeric header values and the columns of a table, by name (text fields as strings)."""
    header, names, rows = {}, [], []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or line[0] == "$":
                continue
            if line[0] == "@":
                header[words[1]] = words[3]
            elif line[0] == "*":
                names = words[1:]
            else:
                rows.append(words)
    return header, {n: [r[i] for r in rows] for i, n in enumerate(names)}


def test_transfer_line_of_a_real_table_keeps_an_off_momentum_particle_on_its_dispersive_orbit():
    """The table's dispersion is per PT; the line's orbit per delta is beta0 times it. A particle
    started on that orbit stays on it (with the unconverted columns it would start 0.44 % off it
    and oscillate about it)."""
    path = os.path.join(DATA, "ring_a.tfs")
    header, columns = read_table(path)
    Pc, mass = 1e3 * float(header["PC"]), 1e3 * float(header["MASS"])  # [MeV/c], [MeV/c^2]
    beta0 = Pc / math.hypot(Pc, mass)
    DX, DPX = [float(v) for v in columns["DX"]], [float(v) for v in columns["DPX"]]
    S = [float(v) for v in columns["S"]]
    delta = 1e-3
    lattice = Q.Lattice()
    lattice.append(Q.TransferLine(path))
    bunch = proton_bunch([(1e3 * delta * beta0 * DX[0], 1e3 * delta * beta0 * DPX[0])], Pc=Pc * (1 + delta))
    x, xp = lattice.track(bunch).get_phase_space("%x %xp")[0]
    assert S[-1] == pytest.approx(160.0)
    assert x == pytest.approx(1e3 * delta * beta0 * DX[-1], rel=1e-9, abs=1e-12)   # [mm]
    assert xp == pytest.approx(1e3 * delta * beta0 * DPX[-1], rel=1e-9, abs=1e-12)  # [mrad]


# ---- stand-alone transport tables ------------------------------------------------------------------

TABLE_NEW = overloads("new_TransportTable", "TransportTable::TransportTable()",
                      "TransportTable::TransportTable(Beam const &)", "TransportTable::TransportTable(BeamT const &)")
TABLE_APPEND = overloads(
    "TransportTable_append",
    "TransportTable::append(TransportTable)", "TransportTable::append(Beam const &)",
    "TransportTable::append(BeamT const &)", "TransportTable::append(Bunch6d const &)",
    "TransportTable::append(Bunch6dT const &)", "TransportTable::append(Beam const &,ParticleSelector const &)",
    "TransportTable::append(BeamT const &,ParticleSelector const &)",
    "TransportTable::append(Bunch6d const &,ParticleSelector const &)",
    "TransportTable::append(Bunch6dT const &,ParticleSelector const &)")
TABLE_READ = overloads("TransportTable_get_transport_table",
                       "TransportTable::get_transport_table(char const *) const",
                       "TransportTable::get_transport_table() const")


def test_transport_table_samples_beams_bunches_and_tables():
    table = Q.TransportTable()
    assert table.get_transport_table().shape == (0, 5)  # no sample: the default format's five columns
    bunch = proton_bunch([(1.0, 0.0, -2.0), (3.0, 0.0, -2.0)])
    table.append(bunch)
    table.append(Q.Beam(bunch))
    T = table.get_transport_table("%mean_x %mean_y")
    assert T.shape == (2, 2) and np.allclose(T, [[2.0, -2.0]] * 2)  # [mm]
    other = Q.TransportTable(Q.Beam(3, bunch, 10.0))  # one sample of three bunches
    table.append(other)
    table.append(table)  # copied first: the samples twice, in order
    assert table.get_transport_table("%mean_x").shape == (3, 6, 1)
    assert other.get_transport_table("%mean_x").shape == (3, 1, 1)
    table.append(Q.Bunch6d())  # no good particle: nothing
    assert table.get_transport_table("%S").shape == (3, 6, 1)
    table.clear()
    assert table.get_transport_table().shape == (0, 5)  # no sample: the default format's five columns
    for name in ["new_TransportTable", "delete_TransportTable", "TransportTable_register", "TransportTable_attach",
                 "TransportTable_clear", "TransportTable_append", "TransportTable_get_transport_table"]:
        assert callable(getattr(_Quolvar, name))


def test_time_based_samples():
    beam_t = Q.BeamT(Q.Beam(proton_bunch([(1.0,), (3.0,)])))
    table = Q.TransportTable(beam_t)
    assert table.get_transport_table("%mean_X").shape == (1, 1)
    table.append(Q.Bunch6dT(proton_bunch([(5.0,)])))
    table.append(beam_t)
    assert np.allclose(table.get_transport_table("%mean_X")[:, 0], [2.0, 5.0, 2.0])  # [mm]


@pytest.mark.parametrize("call, text", [
    (lambda: Q.TransportTable(Q.Bunch6d()),
     extended("in method 'new_TransportTable', argument 1 of type 'BeamT const &'", TABLE_NEW)),
    (lambda: Q.TransportTable(None),
     extended("invalid null reference in method 'new_TransportTable', argument 1 of type 'BeamT const &'", TABLE_NEW)),
    (lambda: _Quolvar.new_TransportTable(1, 2),
     extended("new_TransportTable expected at most 1 arguments, got 2", TABLE_NEW)),
    (lambda: _Quolvar.TransportTable_append(Q.TransportTable(), 5),
     extended("in method 'TransportTable_append', argument 2 of type 'Bunch6dT const &'", TABLE_APPEND)),
    (lambda: _Quolvar.TransportTable_append(Q.TransportTable(), Q.Beam(), None),
     extended("invalid null reference in method 'TransportTable_append', argument 3 of type "
              "'ParticleSelector const &'", TABLE_APPEND)),
    (lambda: _Quolvar.TransportTable_append(Q.TransportTable()), TABLE_APPEND),
    (lambda: _Quolvar.TransportTable_get_transport_table(Q.TransportTable(), 5),
     extended("in method 'TransportTable_get_transport_table', argument 2 of type 'char const *'", TABLE_READ)),
])
def test_transport_table_argument_errors(call, text):
    assert type_error(call) == text


# ---- visitors ---------------------------------------------------------------------------------------

def without_volume(text):
    """The prototype lines apart from the Volume forms (which come with the volumes)."""
    return "".join(line + "\n" for line in text.split("\n")[:-1] if "Volume" not in line)


KINDS = ["Element", "Lattice", "SBend", "Screen", "Sextupole", "Multipole", "Quadrupole", "TimeDependent_Field"]


def test_visit_prototype_lists():
    assert without_volume(type_error(_Quolvar.Visitor_visit, Q.Visitor())) == overloads(
        "Visitor_visit", *["Visitor::visit(%s *)" % k for k in KINDS])
    assert without_volume(type_error(_Quolvar.ConstVisitor_visit, Q.ConstVisitor())) == overloads(
        "ConstVisitor_visit", *["ConstVisitor::visit(%s const *)" % k for k in KINDS])
    user = overloads("UserVisitor_visit", "UserVisitor::visit(Element *)", "UserVisitor::visit(Lattice *)",
                     "UserVisitor::visit(std::shared_ptr< Element >)")
    assert type_error(_Quolvar.UserVisitor_visit, Q.UserVisitor()) == user
    assert type_error(_Quolvar.UserVisitor_visit, Q.UserVisitor(), 5) == extended(
        "in method 'UserVisitor_visit', argument 2 of type 'Element *'", user)
    assert type_error(_Quolvar.ConstVisitor_visit, 5, Q.Drift(1.0)).startswith(
        "in method 'ConstVisitor_visit', argument 1 of type 'ConstVisitor *'")


class Kinds(Q.UserVisitor):
    def __init__(self):
        super().__init__()
        self.seen = []

    def visit(self, element):
        self.seen.append(type(element).__name__)


def test_visit_reaches_the_overload_of_each_kind():
    visitor = Kinds()
    for element in [Q.Corrector(), Q.Screen(), Q.Drift(1.0), Q.SBend(1.0, 0.1, 1000.0)]:
        assert _Quolvar.Visitor_visit(visitor, element) is None
    assert visitor.seen == ["Multipole", "Screen", "Drift", "SBend"]
    for element in [Q.Corrector(), Q.Lattice(), Q.Drift(1.0)]:  # a plain visitor does nothing
        assert _Quolvar.Visitor_visit(Q.Visitor(), element) is None
        assert _Quolvar.ConstVisitor_visit(Q.ConstVisitor(), element) is None
    assert _Quolvar.ConstVisitor_should_stop(Q.ConstVisitor()) is False


def test_lattice_accept_walks_with_either_visitor():
    inner = Q.Lattice()
    inner.append(Q.Quadrupole(0.2, 1000.0, 3.0))
    lattice = Q.Lattice()
    lattice.append(Q.Corrector())
    lattice.append_ref(inner)
    lattice.append(Q.Drift(1.0))
    visitor = Kinds()
    assert _Quolvar.Lattice_accept(lattice, visitor) is None
    assert visitor.seen == ["Lattice", "Multipole", "Lattice", "Quadrupole", "Drift"]
    assert _Quolvar.Lattice_accept(lattice, Q.ConstVisitor()) is None
    empty = Kinds()
    Q.Lattice().accept(empty)
    assert empty.seen == ["Lattice"]

    accept = overloads("Lattice_accept", "Lattice::accept(Visitor &)", "Lattice::accept(ConstVisitor &) const")
    assert type_error(_Quolvar.Lattice_accept, lattice, 5) == extended(
        "in method 'Lattice_accept', argument 2 of type 'ConstVisitor &'", accept)
    assert type_error(_Quolvar.Lattice_accept, lattice, None) == (
        "invalid null reference in method 'Lattice_accept', argument 2 of type 'Visitor &'")
    assert type_error(_Quolvar.Lattice_accept, lattice) == accept


def test_base_call_of_a_user_visitor_reports_once(capfd):
    class Bare(Q.UserVisitor):
        pass

    class CallsBase(Q.UserVisitor):
        def visit(self, element):
            Q.UserVisitor.visit(self, element)

    message = "UserVisitor::visit(Element ) must be overridden in UserVisitor subclass\n"
    for visitor in [Bare(), CallsBase()]:
        lattice = Q.Lattice()
        lattice.append(Q.Quadrupole(0.2, 1000.0, 3.0))
        lattice.append(Q.Drift(1.0))
        with pytest.raises(FileNotFoundError):
            Q.Lattice(os.path.join(DATA, "missing.tfs"))  # another error line in between
        capfd.readouterr()
        with pytest.raises(RuntimeError, match="must be overridden in UserVisitor subclass"):
            lattice.accept(visitor)  # no recursion into the Python method; the script stops
        assert capfd.readouterr().err == "error: " + message
    assert type_error(_Quolvar.UserVisitor_visit, Bare(), None).startswith("invalid null reference")


# ---- prototype lists of the remaining overloads -----------------------------------------------------

def test_prototype_lists_of_constructors_and_queries():
    assert type_error(_Quolvar.Element_is_particle_inside_aperture, Q.Drift(1.0), 5) == extended(
        "in method 'Element_is_particle_inside_aperture', argument 2 of type 'Particle const &'",
        overloads("Element_is_particle_inside_aperture",
                  "Element::is_particle_inside_aperture(ParticleT const &) const",
                  "Element::is_particle_inside_aperture(Particle const &) const"))
    assert type_error(_Quolvar.Lattice_get_rf_elements, 5) == extended(
        "in method 'Lattice_get_rf_elements', argument 1 of type 'Lattice *'",
        overloads("Lattice_get_rf_elements", "Lattice::get_rf_elements()", "Lattice::get_rf_elements() const"))
    assert type_error(_Quolvar.Lattice_get_elements_by_name, Q.Lattice(), 5) == extended(
        "in method 'Lattice_get_elements_by_name', argument 2 of type 'char const *'",
        overloads("Lattice_get_elements_by_name", "Lattice::get_elements_by_name(char const *) const",
                  "Lattice::get_elements_by_name(char const *)"))
    assert type_error(_Quolvar.new_SBend, 1.0, 0.1) == overloads(
        "new_SBend", *["SBend::SBend(%s)" % ",".join(["double"] * n) for n in (6, 5, 4, 3, 1)], "SBend::SBend()")
    rbend = overloads("RBend", "RBend(double,double,double,double,double)", "RBend(double,double,double,double)",
                      "RBend(double,double,double)")
    assert type_error(_Quolvar.RBend, 1.0, "a", 1000.0) == extended(
        "in method 'RBend', argument 2 of type 'double'", rbend)
    assert type_error(_Quolvar.RBend, 1.0, 0.2) == rbend
    assert type_error(_Quolvar.new_TimeDependent_Field, "x") == extended(
        "in method 'new_TimeDependent_Field', argument 1 of type 'double'",
        overloads("new_TimeDependent_Field", "TimeDependent_Field::TimeDependent_Field(double)",
                  "TimeDependent_Field::TimeDependent_Field()"))


def test_rbend_is_a_sector_bend_of_the_arc_length():
    b = Q.RBend(1.0, 0.2, 1000.0)
    assert type(b) is Q.SBend
    assert b.get_length() == pytest.approx(0.1 / math.sin(0.1), abs=1e-12)
    assert b.get_E1() == pytest.approx(0.1) and b.get_E2() == pytest.approx(0.1)
    lattice = Q.Lattice()
    lattice.append_ref(b)  # the very bend, under its shared owner
    assert lattice.get_sbends()[0].get_length() == b.get_length()
