"""Beam lines from Brantle twiss tables from Python: the file form of Lattice and the transfer
line from a matrix or a file, with the constructors' overloads and failure texts."""
import math
import re

import numpy as np
import pytest

import Quolvar as Q
from conftest import proton_bunch as bunch

PROTON = Q.cvar.protonmass


@pytest.fixture
def twiss_file(tmp_path):
    def write(text, name="t.tfs"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)

    return write


OVERLOADS = (
    "Wrong number or type of arguments for overloaded function 'new_TransferLine'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    TransferLine::TransferLine(MatrixNd const &,double,double,double,double)\n"
    "    TransferLine::TransferLine(MatrixNd const &,double)\n"
    "    TransferLine::TransferLine(std::string const &,double)\n"
    "    TransferLine::TransferLine(std::string const &)\n"
    "    TransferLine::TransferLine(TransferLine const &)\n"
    "    TransferLine::TransferLine()\n"
)


def test_lattice_from_a_twiss_file(twiss_file, capfd):
    path = twiss_file(
        "@ CHARGE %le 1\n"
        "* NAME KEYWORD L ANGLE K1L\n$ %s %s %le %le %le\n"
        '"QF" QUADRUPOLE 0.5 0 0.3\n'
        "D DRIFT 1 0 0\n"
        "B SBEND 2 0.1 0\n"
        "Q quadrupole 0.5 0 0.3\n"
        "@ PC %le 1.0\n"
    )
    lat = Q.Lattice(path)
    assert len(lat) == 4
    # keywords are read in any case: "quadrupole" is a QUADRUPOLE
    assert [type(lat[i]).__name__ for i in range(4)] == ["Quadrupole", "Drift", "SBend", "Quadrupole"]
    assert lat.get_length() == pytest.approx(4.0)
    assert "not implemented" not in capfd.readouterr().err
    # K1L 0.3 over 0.5 m at P/Q = 1000 MeV/c: the thick-lens map of K = 0.6 /m^2
    out = lat.track(bunch([[1.0]]))
    assert out.get_S() == pytest.approx(4.0)
    single = Q.Lattice()
    single.append(lat[0])
    x, xp = single.track(bunch([[1.0]])).get_phase_space("%x %xp")[0]
    w = math.sqrt(0.6)
    assert x == pytest.approx(math.cos(0.5 * w), abs=1e-12)
    assert xp == pytest.approx(-w * math.sin(0.5 * w), abs=1e-12)


def test_lattice_cavity_and_solenoid_rows(twiss_file):
    path = twiss_file(
        "@ PC %le 0.5\n@ ENERGY %le 1\n@ CHARGE %le 1\n"
        "* NAME KEYWORD L VOLT LAG FREQ KSI\n"
        "RF RFCAVITY 0.3 2 0.25 400 0\n"
        "SOL SOLENOID 2 0 0 0 0.6\n"
        "BPM MONITOR 0 0 0 0 0\n"
    )
    lat = Q.Lattice(path)
    assert [type(lat[i]).__name__ for i in range(3)] == ["Pillbox_Cavity", "Solenoid", "Bpm"]
    assert lat[0].get_frequency() == pytest.approx(400e6)
    assert lat[0].get_phid() == pytest.approx(0.0, abs=1e-12)  # LAG a quarter turn from -90 degrees
    assert lat[1].get_length() == pytest.approx(2.0)


def test_lattice_constructor_failures(tmp_path, capfd):
    with pytest.raises(TypeError, match=r"^invalid null reference in method 'new_Lattice', argument 1 of type 'Lattice const &'$"):
        Q.Lattice(None)
    with pytest.raises(TypeError) as e:
        Q.Lattice(5)
    assert str(e.value).startswith("in method 'new_Lattice', argument 1 of type 'std::string const &'\n")
    missing = str(tmp_path / "missing.tfs")
    with pytest.raises(FileNotFoundError, match="cannot open file"):
        Q.Lattice(missing)
    assert f"error: cannot open file '{missing}'." in capfd.readouterr().err


def optics(rows, ncols=11):
    m = np.zeros((len(rows), ncols))
    for i, r in enumerate(rows):
        m[i, : len(r)] = r[:ncols]
    return m


def test_transfer_line_from_a_matrix_tracks_in_a_lattice():
    # a quarter turn of phase on beta = 4 m, dispersion growing to 1 m
    line = Q.TransferLine(optics([[0, 4, 0, 0, 4, 0, 0], [2, 4, 0, 0.25, 4, 0, 0.25, 1.0]]), 1000.0)
    assert line.get_length() == 2.0
    lat = Q.Lattice()
    lat.append(line)
    out = lat.track(bunch([[1.0, 0, 0, 0], [0, 0, 0, 0, 0, 1001.0]]))
    ps = out.get_phase_space("%x %xp %Pc")
    assert ps[0, 0] == pytest.approx(0.0, abs=1e-12)
    assert ps[0, 1] == pytest.approx(-0.25, abs=1e-12)  # -x / beta [mrad]
    assert ps[1, 0] == pytest.approx(1.0, abs=1e-12)  # 1000 delta D [mm]
    assert type(lat[0]).__name__ == "TransferLine"


@pytest.mark.parametrize(
    "args, expected",
    [
        ((np.zeros((2, 7)),), "in method 'new_TransferLine', argument 1 of type 'std::string const &'\nAdditional information:\n" + OVERLOADS),
        ((np.zeros((2, 7)), 1.0, 2.0), OVERLOADS),
        ((np.zeros((2, 7)), 1.0, 2.0, 3.0), OVERLOADS),
        ((None,), "invalid null reference in method 'new_TransferLine', argument 1 of type 'TransferLine const &'"),
        ((np.zeros((2, 7)), "x"), "in method 'new_TransferLine', argument 2 of type 'double'\nAdditional information:\n" + OVERLOADS),
    ],
)
def test_transfer_line_overload_texts(args, expected):
    with pytest.raises(TypeError) as e:
        Q.TransferLine(*args)
    assert str(e.value).rstrip("\n") == expected.rstrip("\n")


def test_transfer_line_width_and_file_messages(tmp_path, capfd):
    with pytest.raises(ValueError, match="requires a 7-to-11-column matrix"):
        Q.TransferLine(5.0, 1000.0)  # a 1 x 1 matrix
    assert "error: TransferLine() requires a 7-to-11-column matrix as an input" in capfd.readouterr().err
    missing = str(tmp_path / "none.tfs")
    with pytest.raises(FileNotFoundError, match="cannot open file"):
        Q.TransferLine(missing, 200.0)
    assert f"error: cannot open file '{missing}'." in capfd.readouterr().err


def test_transfer_line_file_reference_momentum(twiss_file):
    path = twiss_file(
        "@ PC %le 1.0\n* NAME L BETX ALFX MUX BETY ALFY MUY DX\n"
        "S 0 3 0 0 3 0 0 0\nE 1.5 3 0 1 3 0 1 1\n"
    )
    off = bunch([[0, 0, 0, 0, 0, 1001.0]])
    from_file = Q.Lattice()
    from_file.append(Q.TransferLine(path))  # P_ref = 1000 MeV/c from "PC"
    explicit = Q.Lattice()
    explicit.append(Q.TransferLine(path, 1001.0))  # the particle is on momentum
    assert from_file.track(off).get_phase_space("%x")[0, 0] == pytest.approx(1.0, abs=1e-12)
    assert explicit.track(off).get_phase_space("%x")[0, 0] == pytest.approx(0.0, abs=1e-12)


def test_transfer_line_copy_and_assign():
    a = Q.TransferLine(optics([[0, 1, 0, 0, 1, 0, 0], [1, 1, 0, 0.5, 1, 0, 0.5]]), 1000.0)
    b = Q.TransferLine()
    assert b.__assign__(a) is None
    assert b.get_length() == 1.0
    a.__assign__(a)
    c = Q.TransferLine(a)
    a.__assign__(Q.TransferLine())
    assert (a.get_length(), b.get_length(), c.get_length()) == (0.0, 1.0, 1.0)
    with pytest.raises(TypeError, match="argument 2 of type 'TransferLine const &'"):
        b.__assign__(Q.Lattice())


# Optics that are not numbers describe no beam line: refused naming the row, the column and the
# value (no row kept), never a line that loses or poisons every particle.
@pytest.mark.parametrize("column, value", [(1, math.nan), (4, math.inf), (2, -math.inf), (7, math.nan)])
def test_transfer_line_optics_that_are_no_numbers_are_refused(column, value):
    rows = [[0, 4, 0, 0, 4, 0, 0, 0], [2, 4, 0, 0.25, 4, 0, 0.25, 1.0]]
    rows[1][column] = value
    name = {1: "BETX", 2: "ALFX", 4: "BETY", 7: "DX"}[column]
    with pytest.raises(ValueError, match=re.escape(f"TransferLine(): row 1 has {name} = {value:g}")):
        Q.TransferLine(optics(rows), 1000.0)
