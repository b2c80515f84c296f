"""The examples run and print what the physics says."""
import math
import pathlib
import re

import pytest

from conftest import readme_and_guides, run_example_in, run_python

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_quickstart(tmp_path):
    r = run_example_in("quickstart", tmp_path)
    assert re.search(r"1 ns = 299\.792458 mm/c", r.stdout)
    assert "random engine: mt19937" in r.stdout
    assert (tmp_path / "quickstart.png").stat().st_size > 10000


def test_fodo_and_bend(tmp_path):
    r = run_example_in("fodo_and_bend", tmp_path)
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
    r = run_example_in("twiss_tables", tmp_path)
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
    r = run_example_in("orbit_correction", tmp_path)
    before = float(re.search(r"rms orbit before correction: ([0-9.]+) mm", r.stdout).group(1))
    after = float(re.search(r"rms orbit after correction: ([0-9.]+) mm", r.stdout).group(1))
    # 0.2 mm quadrupole offsets steer the beam by a few tenths of a mm; one correction step with
    # as many correctors as monitors leaves the first monitor (no corrector before it) and noise
    assert before > 0.2
    assert after < before / 10.0
    assert "2000 of 2000 particles through" in r.stdout
    assert (tmp_path / "orbit_correction.png").stat().st_size > 10000


def test_static_solenoid_maps(tmp_path):
    r = run_example_in("static_solenoid_maps", tmp_path)
    busch = float(re.search(r"Busch's theorem: the ring turns by ([-0-9.]+) deg", r.stdout).group(1))
    turns = re.findall(r"(on-axis|\(r, z\)|3-d) map: the ring turns by ([-0-9.]+) deg", r.stdout)
    assert len(turns) == 3, r.stdout
    # the three maps of one field turn the ring by the Larmor angle; the 3-d map's B-spline
    # potentials on a 1.5 mm mesh to 1e-3 of it
    for name, turn in turns:
        assert abs(float(turn) / busch - 1.0) < 1e-3, name
    assert (tmp_path / "static_solenoid_maps.png").stat().st_size > 10000


# ---- one example per capability: each is run once, and its printed checks are read ------------

_runs = {}


def run_example(name, tmp_path_factory):
    """Runs examples/<name>.py once in a directory of its own; (stdout, directory)."""
    if name not in _runs:
        where = tmp_path_factory.mktemp(name)
        _runs[name] = (run_example_in(name, where).stdout, where)
    return _runs[name]


def numbers(pattern, text):
    m = re.search(pattern, text)
    assert m, text
    return [float(g) for g in m.groups()]


def test_space_charge_expansion_follows_the_envelope_equation(tmp_path_factory):
    out, where = run_example("space_charge", tmp_path_factory)
    tracked, envelope, alone = numbers(r"rms size of the middle half after 2\.0 m: ([0-9.]+) mm tracked, "
                                       r"([0-9.]+) mm from the envelope equation, ([0-9.]+) mm without space charge",
                                       out)
    # space charge adds 0.66 mm to 2.24 mm; the middle half holds 20000 particles (rms to 0.5 %),
    # 40 kicks and a 32^3 mesh: the tracked size within 1 % of the envelope equation
    assert envelope - alone > 0.5
    assert abs(tracked / envelope - 1.0) < 0.01
    assert (where / "space_charge.png").stat().st_size > 10000


def test_matter_example_runs(tmp_path_factory):
    out, where = run_example("matter", tmp_path_factory)
    assert "20000 of 20000 protons through" in out
    spread, = numbers(r"energy spread \(rms\) after the slab: ([0-9.]+) MeV", out)
    assert spread > 0.1  # straggling spreads the energies
    assert (where / "matter.png").stat().st_size > 10000


def test_matter_energy_loss_follows_bethe(tmp_path_factory):
    out, _ = run_example("matter", tmp_path_factory)
    tracked, bethe = numbers(r"mean energy loss in 2 cm of water: ([0-9.]+) MeV tracked, ([0-9.]+) MeV from Bethe", out)
    # 20 midpoint kicks (second order: 1e-4) and the mean of 20000 losses
    # (0.5 MeV / sqrt(20000) = 0.004 MeV): within 0.5 %
    assert abs(tracked / bethe - 1.0) < 0.005


def test_matter_scattering_follows_highland(tmp_path_factory):
    out, _ = run_example("matter", tmp_path_factory)
    tracked, highland = numbers(r"scattering angle, Gaussian width of the central 98 %: ([0-9.]+) mrad tracked, "
                                r"([0-9.]+) mrad from Highland", out)
    # Highland's formula holds to 11 %; 40000 angles give the width to 0.4 %
    assert abs(tracked / highland - 1.0) < 0.11


def test_depth_dose_follows_the_stopping_power_to_the_bragg_peak(tmp_path_factory):
    out, where = run_example("depth_dose", tmp_path_factory)
    assert (where / "depth_dose.png").stat().st_size > 10000
    tracked, bethe = numbers(r"entrance dose: ([0-9.]+) MeV cm\^2/g tracked, ([0-9.]+) MeV cm\^2/g from Bethe", out)
    # the mean loss of 2000 protons in the first 1 mm slab: its straggling (Vavilov, kappa ~ 0.1)
    # gives the mean to about 0.4 %; 2 %
    assert abs(tracked / bethe - 1.0) < 0.02
    peak, csda, ratio = numbers(r"Bragg peak at ([0-9.]+) cm, CSDA range ([0-9.]+) cm from Bethe's formula; "
                                r"peak / entrance ([0-9.]+)", out)
    # the peak lies within the range straggling (about 1.2 % of 15.9 cm) and a slab before the
    # range's end; a sharp peak several times the entrance dose
    assert csda - 0.5 < peak < csda
    assert 4.0 < ratio < 10.0
    # electromagnetic only: every proton is still there at 10 cm, none at 18 cm
    kept, = numbers(r"protons left at 10 cm: ([0-9.]+) of the beam", out)
    assert kept == 1.0
    left, = numbers(r"protons left at 18 cm: ([0-9.]+) of the beam", out)
    assert left == 0.0


def test_radiation_mean_loss_is_the_classical_one(tmp_path_factory):
    out, where = run_example("radiation", tmp_path_factory)
    assert "10000 of 10000 electrons through" in out
    assert (where / "radiation.png").stat().st_size > 10000
    tracked, classical = numbers(r"mean energy loss over 31\.42 m of bends: ([0-9.]+) MeV tracked, ([0-9.]+) MeV", out)
    # the mean of 10000 stochastic losses: 0.32 MeV / 100 = 0.003 MeV of 2.76 MeV
    assert abs(tracked / classical - 1.0) < 0.005


def test_radiation_energy_spread_is_quantum_excitation(tmp_path_factory):
    out, _ = run_example("radiation", tmp_path_factory)
    tracked, expected = numbers(r"energy spread \(rms\): ([0-9.]+) MeV tracked, ([0-9.]+) MeV from quantum excitation", out)
    # the rms of 10000 energies to 0.7 %, and gamma^7 changes by 0.4 % over the line
    assert abs(tracked / expected - 1.0) < 0.03


def test_volume_screens_record_the_solenoid_map_path(tmp_path_factory):
    out, where = run_example("volume_screens", tmp_path_factory)
    found = re.findall(r"screen at z = ([0-9.]+) m: particle 0 at \(([-0-9.]+), ([-0-9.]+)\) mm, RK4 \(([-0-9.]+), "
                       r"([-0-9.]+)\) mm; the ring turned by ([-0-9.]+) deg", out)
    assert [f[0] for f in found] == ["0.50", "0.80"], out
    busch, = numbers(r"Busch's theorem: ([-0-9.]+) deg", out)
    for _, x, y, xr, yr, turn in found:
        # the map's cubic B-splines on a 0.5 x 1 mm grid and the tracker's 1 mm/c steps against a
        # fine RK4 of the same field: positions to 0.5 um of 2 mm
        assert math.hypot(float(x) - float(xr), float(y) - float(yr)) < 5e-4
        # Busch's theorem for the whole ring, to the thick-lens terms of a 3 mm ring (1e-3)
        assert abs(float(turn) / busch - 1.0) < 1e-3
    assert (where / "volume_screens.png").stat().st_size > 10000


def test_electron_cooling_pulls_to_the_electrons_velocity(tmp_path_factory):
    out, where = run_example("electron_cooling", tmp_path_factory)
    o0, o1, s0, s1 = numbers(r"mean offset ([0-9.]+) -> ([0-9.]+) MeV/c, rms spread ([0-9.]+) -> ([0-9.]+) MeV/c", out)
    t_offset, t_spread = numbers(r"cooling length: ([0-9.]+) m from the mean offset, ([0-9.]+) m from the spread", out)
    # cooled over about 1.5 cooling lengths: both fall by more than a factor 3
    assert o1 < o0 / 3 and s1 < s0 / 3
    # a friction linear in the velocity difference cools the offset and the spread at one rate;
    # the protons reach 3 sigma = 40 % of the electrons' longitudinal spread, where the force
    # bends by a few per cent, and 2000 protons give the spread to 1.6 %
    assert abs(t_offset / t_spread - 1.0) < 0.06
    assert (where / "electron_cooling.png").stat().st_size > 10000


# ---- the README's quick start and the worked examples of its guides (docs/) ---------------------

RUN_BLOCKS = """
import json, sys, traceback
blocks = json.load(open("blocks.json"))
for i, (where, code) in enumerate(blocks):
    try:
        exec(compile(code, f"{where} block {i + 1}", "exec"), {"__name__": "__main__"})
    except Exception:
        traceback.print_exc()
        sys.exit(f"{where} block {i + 1} failed")
    print(f"== block {i + 1} done")
"""


def test_readme_code_runs(tmp_path):
    import json
    blocks = [(name, code) for name, text in readme_and_guides()
              for code in re.findall(r"```python\n(.*?)```", text, re.S)]
    assert len(blocks) >= 9  # the quick start and one worked example per capability
    (tmp_path / "blocks.json").write_text(json.dumps(blocks))
    r = run_python(f"import os; os.chdir({str(tmp_path)!r})\n" + RUN_BLOCKS, {"QUOLVAR_NOSPLASH": "1"})
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert r.stdout.count("== block") == len(blocks)


def test_cathode_emission_follows_uniform_field_motion(tmp_path):
    r = run_example_in("cathode_emission", tmp_path)
    assert "2000 of 2000 electrons reached the exit plane" in r.stdout
    # the analytic pusher is exact in a uniform field and the exit crossing is solved to rounding:
    # energies to 1e-9 of the 1 MeV gain, times to 1e-9 mm/c of a 71 mm/c flight
    m = re.search(r"kinetic energy at the exit: ([0-9.]+) MeV \(e E d = ([0-9.]+) MeV\), largest deviation ([0-9.e+-]+) MeV",
                  r.stdout)
    assert m, r.stdout
    assert float(m.group(2)) == 1.0 and float(m.group(3)) < 1e-9
    m = re.search(r"flight time ([0-9.]+) mm/c .*largest deviation of the exit times ([0-9.e+-]+) mm/c", r.stdout)
    assert m and float(m.group(2)) < 1e-9, r.stdout
    # hyperbolic motion from rest: c t = sqrt(K (K + 2 m c^2)) / (e E) = 71.10 mm/c for K = 1 MeV; the
    # thermal start (0.5 eV, pz0 about 0.7 keV/c) shortens it by pz0 / (e E), about 0.035 mm/c
    K, me, eE = 1.0, 0.51099895, 0.02  # [MeV], [MeV/c^2], [MeV/mm]
    assert 0.0 < math.sqrt(K * (K + 2 * me)) / eE - float(m.group(1)) < 0.1
    assert (tmp_path / "cathode_emission.png").stat().st_size > 10000
