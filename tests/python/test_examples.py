"""The examples run and print what the physics says."""
import pathlib
import re
import shutil

from conftest import run_python

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_quickstart(tmp_path):
    shutil.copy(EXAMPLES / "quickstart.py", tmp_path)
    r = run_python(f"import os; os.chdir({str(tmp_path)!r}); exec(open('quickstart.py').read())",
                   {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert re.search(r"1 ns = 299\.792458 mm/c", r.stdout)
    assert "random engine: mt19937" in r.stdout
    assert (tmp_path / "quickstart.png").stat().st_size > 10000


def test_fodo_and_bend(tmp_path):
    shutil.copy(EXAMPLES / "fodo_and_bend.py", tmp_path)
    r = run_python(f"import os; os.chdir({str(tmp_path)!r}); exec(open('fodo_and_bend.py').read())",
                   {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    # a beam matched to the periodic optics comes back to the periodic beta after one cell
    # (within a few percent: 20000 particles and 0.5 % momentum spread)
    for plane in "xy":
        m = re.search(rf"periodic beta_{plane} = ([0-9.]+) m from the optics, ([0-9.]+) m from tracking", r.stdout)
        assert m, r.stdout
        assert abs(float(m.group(2)) / float(m.group(1)) - 1.0) < 0.03
    assert "20000 of 20000 particles through" in r.stdout
    for name in ("fodo_envelope.png", "fodo_phase_space.png"):
        assert (tmp_path / name).stat().st_size > 10000


def test_twiss_tables(tmp_path):
    shutil.copy(EXAMPLES / "twiss_tables.py", tmp_path)
    r = run_python(f"import os; os.chdir({str(tmp_path)!r}); exec(open('twiss_tables.py').read())",
                   {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    assert "25 elements, 14.40 m" in r.stdout
    for plane in "xy":
        found = re.findall(rf"beta_{plane} at the exit: ([0-9.]+) m in the file, ([0-9.]+) m after the (lattice|transfer line)",
                           r.stdout)
        assert len(found) == 2, r.stdout
        (f1, lat, _), (f2, line, _) = found
        # the same linear optics by two routes: equal to the print precision
        assert abs(float(lat) - float(line)) < 2e-4 * float(lat)
        # the file's optics, up to the sampling of a 20000-particle beam
        assert abs(float(lat) / float(f1) - 1.0) < 0.02
    assert (tmp_path / "twiss_tables.png").stat().st_size > 10000


def test_orbit_correction(tmp_path):
    shutil.copy(EXAMPLES / "orbit_correction.py", tmp_path)
    r = run_python(f"import os; os.chdir({str(tmp_path)!r}); exec(open('orbit_correction.py').read())",
                   {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    before = float(re.search(r"rms orbit before correction: ([0-9.]+) mm", r.stdout).group(1))
    after = float(re.search(r"rms orbit after correction: ([0-9.]+) mm", r.stdout).group(1))
    # 0.2 mm quadrupole offsets steer the beam by a few tenths of a mm; one correction step with
    # as many correctors as monitors leaves the first monitor (no corrector before it) and noise
    assert before > 0.2
    assert after < before / 10.0
    assert "2000 of 2000 particles through" in r.stdout
    assert (tmp_path / "orbit_correction.png").stat().st_size > 10000


def test_static_solenoid_maps(tmp_path):
    shutil.copy(EXAMPLES / "static_solenoid_maps.py", tmp_path)
    r = run_python(f"import os; os.chdir({str(tmp_path)!r}); exec(open('static_solenoid_maps.py').read())",
                   {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stderr
    busch = float(re.search(r"Busch's theorem: the ring turns by ([-0-9.]+) deg", r.stdout).group(1))
    turns = re.findall(r"(on-axis|\(r, z\)|3-d) map: the ring turns by ([-0-9.]+) deg", r.stdout)
    assert len(turns) == 3, r.stdout
    # the three maps of one field turn the ring by the Larmor angle; the 3-d map's B-spline
    # potentials on a 1.5 mm mesh to 1e-3 of it
    for name, turn in turns:
        assert abs(float(turn) / busch - 1.0) < 1e-3, name
    assert (tmp_path / "static_solenoid_maps.png").stat().st_size > 10000
