"""Monitors, screens and the lattice's steering tools from Python: readings and strengths as
arrays, misalignment by kind, the response matrix and the six forms of orbit correction."""
import gc
import textwrap

import numpy as np
import pytest

import Quolvar as Q

PC = 299.792458  # [MeV/c]: rigidity 1 T m, a strength of 1 T mm kicks by 1 mrad


def bunch(x=0.0, xp=0.0, y=0.0, yp=0.0, t=0.0, Pc=PC):
    return Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, np.array([[x, xp, y, yp, t, Pc]]))


def kick_line():
    """[Corrector, Drift(2 m), Bpm(0.5 m)]: the monitor's centre lies 2.25 m behind the kick."""
    lat = Q.Lattice()
    lat.append(Q.Corrector())
    lat.append(Q.Drift(2.0))
    lat.append(Q.Bpm(0.5))
    return lat


@pytest.mark.parametrize("args, resolutions", [((), (0, 0)), ((0.1,), (0, 0)), ((0.1, 0.005), (0.005, 0)),
                                               ((0.1, 0.005, 0.2), (0.005, 0.2))])
def test_bpm_constructor_forms(args, resolutions):
    bpm = Q.Bpm(*args)
    assert (bpm.get_resolution(), bpm.get_resolution_t()) == resolutions
    assert bpm.get_length() == (args[0] if args else 0.0)


def test_bpm_reading_is_flat_and_scaled():
    bpm = Q.Bpm(0.2)
    lat = Q.Lattice()
    lat.append_ref(bpm)
    lat.track(bunch(1.0, 0.0, -2.0, 0.0, 5.0))
    bpm.set_scaling_factor(2.0, 3.0)
    reading = bpm.get_reading()
    assert reading.shape == (3,)
    assert reading[:2] == pytest.approx([2.0, -6.0])
    assert reading[2] == bpm.get_reading_t() > 5.0  # arrival time at the centre, never scaled
    bpm.set_resolution_t(0.5)
    assert bpm.get_reading_t() != bpm.get_reading_t()  # fresh noise at every call
    with pytest.raises(TypeError, match="in method 'Bpm_set_resolution', argument 2 of type 'double'"):
        bpm.set_resolution("wide")


def test_screen_record_is_a_view_that_keeps_the_screen():
    screen = Q.Screen()
    assert screen.get_beam().size() == 0 and screen.get_bunch().size() == 0
    screen.set_time_window(10.0)  # |t - t0| < 5 mm/c
    screen.set_t0(0.0)
    lat = Q.Lattice()
    lat.append_ref(screen)
    beam = screen.get_beam()
    X = np.zeros((3, 6))
    X[:, 4] = [0.0, 4.9, 5.0]  # the last one lies on the window's edge
    X[:, 5] = PC
    lat.track(Q.Bunch6d(Q.cvar.protonmass, 3.0, 1.0, X))
    assert beam.size() == 1 and beam[0].size() == 2  # the view shows the later tracking
    del screen, lat
    gc.collect()
    assert beam[0].size() == 2  # the screen lives on with its record


def test_monitor_and_corrector_tables():
    lat = Q.Lattice()
    assert lat.get_bpm_readings().shape == (0, 2)
    assert lat.get_correctors_strengths().shape == (0, 2)
    assert lat.get_elements_offsets().shape == (0, 7)
    lat.append(Q.Corrector(0.0, 1.0, 2.0))
    inner = Q.Lattice()
    inner.append(Q.Corrector())
    lat.append_ref(inner)
    lat.append(Q.Bpm())
    assert lat.get_nbpms() == 1 and len(lat.get_bpms()) == 1 and len(lat.get_correctors()) == 2
    M = np.array([[1.0, 2.0], [3.0, 4.0]])
    lat.set_correctors_strengths(M)
    lat.vary_correctors_strengths(M)
    assert np.allclose(lat.get_correctors_strengths(), 2 * M)
    with pytest.raises(ValueError, match="expected a 2-column matrix"):
        lat.set_correctors_strengths(5.0)  # 1 x 1: refused with an error line
    assert np.allclose(lat.get_correctors_strengths(), 2 * M)
    lat.reset_correctors()
    assert not lat.get_correctors_strengths().any()
    assert lat.get_bpm_readings().shape == (1, 2)
    offsets = lat.get_elements_offsets()
    assert offsets.shape == (4, 7)  # the nested lattice's row, then its corrector's
    lat.set_elements_offsets(offsets)
    assert np.array_equal(lat.get_elements_offsets(), offsets)
    with pytest.raises(TypeError, match="argument 1 of type 'Lattice const \\*'"):
        Q.Lattice.get_bpm_readings(None)


def test_error_texts_of_the_tools(fresh_python):
    code = textwrap.dedent("""
        import numpy as np, Quolvar as Q
        lat = Q.Lattice()
        lat.append(Q.Corrector()); lat.append(Q.Quadrupole(0.1, 1.0))
        for call in (lambda: lat.set_correctors_strengths(np.zeros((2, 2))),
                     lambda: lat.set_elements_offsets(np.zeros((2, 6))),
                     lambda: lat.scatter_elements("quad", 1, 1, 1, 1, 1, 1),
                     lambda: lat.align_elements("drift")):
            try:
                call()
            except ValueError as e:
                print(e)
    """)
    r = fresh_python(code, {"QUOLVAR_NOSPLASH": "1"})
    err = r.stderr
    assert r.stdout.splitlines() == [line[len("error: "):] for line in err.splitlines()]  # each raised its line
    assert err.splitlines() == [
        "error: expected a 2-column matrix with as many rows as correctors in the lattice.",
        "error: expected a 7-column matrix with as many rows as elements in the lattice.",
        "error: couldn't find elements of type 'quad' in the lattice",
        "error: couldn't find elements of type 'drift' in the lattice"]


@pytest.mark.parametrize("args, moved", [
    ((0.1, 0.1, 0.1, 0.1, 0.1, 0.1), [0, 1, 2]),
    ((0.1, 0.1, 0.1, 0.1, 0.1, 0.1, "center"), [0, 1, 2]),
    (("quadrupole", 0.1, 0.1, 0.1, 0.1, 0.1, 0.1), [1]),
    (("bpm", 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, "exit"), [2]),
])
def test_scatter_forms_and_seeds(args, moved):
    def make():
        lat = Q.Lattice()
        lat.append(Q.Drift(1.0))
        lat.append(Q.Quadrupole(0.3, 1.0))
        lat.append(Q.Bpm(0.1))
        return lat
    a, b = make(), make()
    Q.rng_set_seed(9)
    a.scatter_elements(*args)
    Q.rng_set_seed(9)
    b.scatter_elements(*args)
    offsets = a.get_elements_offsets()
    assert np.array_equal(offsets, b.get_elements_offsets())
    changed = [i for i in range(3) if not np.array_equal(offsets[i], [0, 0, 0, 1, 0, 0, 0])]
    assert changed == moved
    a.align_elements()
    assert np.array_equal(a.get_elements_offsets()[:, 3], [1, 1, 1])


def test_response_matrix_and_correction_forms():
    lat = kick_line()
    kicked = bunch(0.7, -0.4, -0.3, 0.25)
    R = lat.get_response_matrix(kicked)
    assert R == pytest.approx(np.array([[2.25, 0.0], [0.0, -2.25]]), abs=1e-5)
    assert lat.get_response_matrix(kicked, 0.01).shape == (2, 2)
    T = np.array([[0.5, -0.5]])
    forms = [((kicked,), [0, 0]), ((kicked, 2), None), ((R, kicked), [0, 0]), ((R, T, kicked), [0.5, -0.5]),
             ((R, kicked, 0.0), [0, 0]), ((R, T, kicked, 0.0), [0.5, -0.5])]
    for args, target in forms:
        lat.reset_correctors()
        out = lat.orbit_correction(*args)
        assert isinstance(out, Q.Bunch6d) and out.size() == 1
        reading = lat.get_bpm_readings()[0]
        if target is None:  # beta >= 1 drops every singular value: nothing changes
            assert not lat.get_correctors_strengths().any()
        else:
            assert reading == pytest.approx(target, abs=1e-6)
    assert kicked.get_phase_space("%x")[0, 0] == 0.7  # the caller's bunch is untouched


def test_screens_collected_in_order():
    lat = Q.Lattice()
    for L in (1.0, 2.0):
        lat.append(Q.Drift(L))
        lat.append(Q.Screen())
    assert [b.size() for b in lat.get_beam_at_screens()] == [0, 0]
    lat.track(bunch())
    bunches = lat.get_bunch_at_screens()
    assert [b.get_S() for b in bunches] == pytest.approx([1.0, 3.0])
    assert all(isinstance(b, Q.Bunch6d) for b in bunches)
    assert isinstance(lat[1], Q.Screen) and len(lat.get_screens()) == 2


def test_field_elements_by_getter_and_kind_word():
    lat = Q.Lattice()
    lat.append(Q.Solenoid(0.1, 0.5, 0.05))
    lat.append(Q.Coil(0.1, 0.5, 0.05))
    lat.append(Q.Pillbox_Cavity(np.array([[1.0]]), 1.3e9, 0.1, 1))
    assert [len(lat.get_solenoids()), len(lat.get_coils()), len(lat.get_rf_elements())] == [1, 1, 1]
    for word, row in (("solenoid", 0), ("rf_element", 2)):
        lat.align_elements()
        lat.scatter_elements(word, 1.0, 0, 0, 0, 0, 0)
        moved = lat.get_elements_offsets()[:, 0] != 0.0
        assert list(np.flatnonzero(moved)) == [row]


def test_python_visitor_walks_and_stops():
    class Names(Q.UserVisitor):
        def __init__(self):
            super().__init__()
            self.seen = []

        def visit(self, element):
            self.seen.append(type(element).__name__)

    inner = Q.Lattice()
    bpm = Q.Bpm()
    inner.append_ref(bpm)
    lat = Q.Lattice()
    lat.append(Q.Drift(1.0))
    lat.append_ref(inner)
    lat.append(Q.Screen())
    everything, until_bpm = Names(), Names()
    lat.accept(everything)
    assert everything.seen == ["Lattice", "Drift", "Lattice", "Bpm", "Screen"]
    until_bpm.stop_at(bpm)
    lat.accept(until_bpm)
    assert until_bpm.seen == ["Lattice", "Drift", "Lattice", "Bpm"]
