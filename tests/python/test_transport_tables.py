"""Transport tables as documented: an unknown key is named (also before anything was tracked),
one row per place along the line (an element's own exit sample and the lattice's sample after
it are one row, with space charge too), and the volume's table of its screens."""
import re

import numpy as np
import pytest

import Quolvar as Q

ME = 0.51099895  # [MeV/c^2]


def electrons(n=200, population=1e10, Pc=5.0):
    """A deterministic electron bunch of Pc [MeV/c], sigma 0.6 mm transversely."""
    T = Q.Bunch6d_twiss()
    T.beta_x = T.beta_y = 2.0      # [m]
    T.emitt_x = T.emitt_y = 0.18   # [mm mrad]
    T.sigma_t, T.sigma_pt = 1.0, 1.0
    return Q.Bunch6d_QR(Q.electronmass, population, -1.0, Pc, T, n)


# (format, the refusal before anything was tracked, the refusal once s-based samples exist); the
# keys of s-based records are %S, %mean_x, ..., of time-based records %t, %mean_Z, ...
KEYS = [
    ("%S %bogus", "unknown identifier '%bogus'", "unknown identifier '%bogus'"),
    ("%bogus %S", "unknown identifier '%bogus'", "unknown identifier '%bogus'"),
    ("%mean_Z %bogus", "unknown identifier '%bogus'", "unknown identifier '%mean_Z'"),
    ("%mean_x %sigma_xy", "unknown identifier '%sigma_xy'", "unknown identifier '%sigma_xy'"),
    ("%S %mean_Z", "mixes keys of s-based and of time-based records", "unknown identifier '%mean_Z'"),
]
TABLES = [
    ("lattice", lambda f: Q.Lattice().get_transport_table(f)),
    ("volume", lambda f: Q.Volume().get_transport_table(f)),
    ("table", lambda f: Q.TransportTable().get_transport_table(f)),
]


def tracked_lattice_table(f):
    L = Q.Lattice()
    L.append(Q.Drift(1.0))
    L.track(electrons(n=20))
    return L.get_transport_table(f)


@pytest.mark.parametrize("fmt, before, after", KEYS, ids=[k[0] for k in KEYS])
def test_an_unknown_key_is_named(fmt, before, after):
    for _, get in TABLES:
        with pytest.raises(ValueError, match=re.escape(before)):
            get(fmt)
    with pytest.raises(ValueError, match=re.escape(after)):
        tracked_lattice_table(fmt)


def test_known_keys_of_either_kind_read_before_tracking():
    assert Q.Lattice().get_transport_table("%S %mean_x").shape == (0, 2)
    assert Q.Volume().get_transport_table("%t %mean_Z").shape == (0, 2)


def two_drifts(tt_nsteps, sc_nsteps):
    L = Q.Lattice()
    for _ in range(2):
        d = Q.Drift(0.5)
        d.set_tt_nsteps(tt_nsteps)
        d.set_sc_nsteps(sc_nsteps)
        L.append(d)
    return L


@pytest.mark.parametrize("tt_nsteps, sc_nsteps", [(4, 0), (4, 2), (1, 0), (1, 3), (0, 2)])
def test_one_row_per_place(tt_nsteps, sc_nsteps):
    L = two_drifts(tt_nsteps, sc_nsteps)
    L.track(electrons())
    S = L.get_transport_table("%S")[:, 0]
    # the entrance, the element's own samples inside it, and one row at each exit
    expected = np.concatenate([[0.0], *[0.5 * k + 0.5 * np.arange(1, max(tt_nsteps, 1) + 1) / max(tt_nsteps, 1)
                                        for k in range(2)]])
    assert np.allclose(S, expected, rtol=0, atol=1e-12), S
    # the exit row is the beam as the next element receives it: the lattice's sample, taken after
    # the element's exit kick (that of a second tracking with samples only at element ends)
    ends = two_drifts(0, sc_nsteps)
    ends.track(electrons())
    exits = ends.get_transport_table("%S %emitt_x %sigma_x")
    rows = L.get_transport_table("%S %emitt_x %sigma_x")
    at_exits = rows[np.isin(rows[:, 0], [0.5, 1.0])]
    assert at_exits.shape == exits[1:].shape
    assert np.allclose(at_exits, exits[1:], rtol=1e-9, atol=0), (at_exits, exits)  # steps split otherwise


def test_a_nested_lattice_gives_one_row_at_its_exit():
    inner = Q.Lattice()
    inner.append(Q.Drift(0.5))
    outer = Q.Lattice()
    outer.append_ref(inner)
    outer.append(Q.Drift(0.5))
    outer.track(electrons(n=20))
    assert np.allclose(outer.get_transport_table("%S")[:, 0], [0.0, 0.5, 1.0], rtol=0, atol=1e-12)



@pytest.mark.parametrize("kind", ["screen", "drift", "collimator"])
@pytest.mark.parametrize("where", [0, 1, 2])
@pytest.mark.parametrize("lattice_tt, element_tt", [(-1, 0), (-1, 3), (4, 0), (8, 2)])
def test_elements_of_no_length_and_rows_per_place(kind, where, lattice_tt, element_tt):
    """With sample counts, S strictly increases along the table (a depth-dose from np.diff(S) never
    divides by zero) and a thin element's place holds the beam as it leaves it. With a row per
    element (-1, the default, as in a twiss table) a thin element repeats its place's S, and keeping
    the last row of each place gives the same one-row-per-place table."""
    thin = Q.Screen() if kind == "screen" else Q.Drift(0.0)
    if kind == "collimator":
        thin.set_aperture(0.5e-3, 0.5e-3, "circular")  # [m]: stops the wide half of the beam
    L = Q.Lattice()
    for k in range(2):
        if k == where:
            L.append(thin)
        d = Q.Drift(0.5)
        d.set_tt_nsteps(element_tt)
        L.append(d)
    if where == 2:
        L.append(thin)
    if lattice_tt != -1:
        L.set_tt_nsteps(lattice_tt)  # (this sets the elements' own counts to their share)
    L.track(electrons())
    T = L.get_transport_table("%S %N")
    if lattice_tt == -1:
        assert len(T) == 1 + 3 + 2 * max(element_tt - 1, 0)  # entrance, each element, own samples inside
        T = T[np.append(np.diff(T[:, 0]) > 0, True)]  # the last row of each place
    assert np.all(np.diff(T[:, 0]) > 0), T[:, 0]
    assert T[0, 0] == 0.0 and T[-1, 0] == pytest.approx(1.0, abs=1e-12)
    if kind == "collimator":
        assert T[-1, 1] < 1e10  # the thin collimator stopped some of the 1e10, and its row saw it


def test_the_table_of_the_screens_of_a_volume():
    v = Q.Volume()
    v.add_ref(Q.Drift(1.0), 0.0, 0.0, 0.0)
    for z in (0.25, 0.75):  # [m]
        v.add(Q.Screen(), 0.0, 0.0, z)
    v.set_s1(1.0)
    X = np.zeros((3, 6))
    X[:, 0] = [1.0, 2.0, 3.0]    # [mm]
    X[:, 1] = [0.0, 1.0, -1.0]   # [mrad]
    X[:, 5] = 100.0              # [MeV/c]
    v.track(Q.Bunch6d(ME, 3.0, -1.0, X))
    table = v.get_transport_table_from_screens("%S %mean_x %mean_xp")
    assert table.shape == (2, 3)  # one row per screen, one column per key
    assert np.allclose(table[:, 0], [0.25, 0.75], rtol=0, atol=1e-9)
    # a straight line: the mean x [mm] moves by z [m] times the mean slope [mrad] (0 here)
    assert np.allclose(table[:, 1], 2.0, rtol=0, atol=1e-6) and np.allclose(table[:, 2], 0.0, atol=1e-9)
    screens = v.get_beam_at_screens()
    assert np.allclose(table[:, 1], [s[0].get_phase_space("%x").mean() for s in screens], rtol=1e-12)
    with pytest.raises(ValueError, match="names no quantity"):
        v.get_transport_table_from_screens("x")


def test_phasing_trials_take_no_samples_and_raise_no_statistics_warning(capfd):
    """An RF structure with 30 samples, phased on the bunch: the trials that lose the reference
    particle are no part of the run, so no "no selected (good) particle" warning is written when
    every particle comes through and no row of the table is NaN."""
    import math
    tw = Q.TW_Field(1e7, np.array([1e4]), np.array([5e3]), np.array([0.02]), 2.99792458e9, 2 * math.pi / 3, 30)
    tw.set_tt_nsteps(30)
    line = Q.Lattice()
    line.append(Q.Drift(0.5))
    line.append(tw)
    capfd.readouterr()
    out = line.track(electrons(n=2000, Pc=1.0))
    table = line.get_transport_table("%S %mean_x %sigma_x %N")
    err = capfd.readouterr().err
    assert out.get_ngood() == 2000
    assert table.shape[0] == 32 and not np.isnan(table).any()
    assert "no selected (good) particle" not in err, err
