"""Particles, bunches and beams from Python: construction from arrays, phase-space input and
output, views into containers (and their memory safety), trains, forces and error texts."""
import gc
import math

import numpy as np
import pytest

import Quolvar as Q
import _Quolvar

NaN = float("nan")
MP = Q.cvar.protonmass


def table(n, cols):
    """n rows whose entry (i, j) is 10 i + j + 1."""
    return np.array([[10.0 * i + j + 1 for j in range(cols)] for i in range(n)])


def protons(*ts, Pc=100.0):
    rows = [[0, 0, 0, 0, t, Pc, MP, 1] for t in ts]
    return Q.Bunch6d(np.array(rows, dtype=float))


def error_of(f, *args):
    with pytest.raises(Exception) as info:
        f(*args)
    return info.type, str(info.value)


# ---- construction and phase space -------------------------------------------------------------

@pytest.mark.parametrize("cols, size, N0, id1", [
    (8, 2, 1.0, 1),     # N = 1, id = row
    (9, 2, 9.0, 1),     # N from column 9
    (10, 2, 9.0, 20),   # id from column 10
])
def test_bunch_from_array_widths(cols, size, N0, id1):
    B = Q.Bunch6d(table(2, cols), 1.5)
    assert (B.size(), B.S) == (size, 1.5)
    assert B[0].N == N0 and B[1].get_id() == id1 and B[1].mass == 17.0


@pytest.mark.parametrize("make, text", [
    (lambda: Q.Bunch6d(1.0, 1e10, 1.0, table(2, 8)), "Bunch6d() requires a 6- or 7-column matrix for its initialization\n"),
    (lambda: Q.Bunch6dT(1.0, 1e10, 1.0, table(2, 5)), "Bunch6dT() requires a 6- or 7-column matrix for its initialization\n"),
    (lambda: Q.Bunch6dT(table(2, 7)), "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n"),
    (lambda: Q.Bunch6dT(2.0), "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n"),
    (lambda: Q.Bunch6dT(3).set_phase_space(table(2, 8)), "Bunch6dT::set_phase_space() requires a 6-column matrix as an input\n"),
    (lambda: Q.Bunch6dT(3).append(table(1, 5)), "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n"),
])
def test_refused_widths_raise_value_error_with_the_text(make, text):
    assert error_of(make) == (ValueError, text)


@pytest.mark.parametrize("args", [(7,), (-1,), (2.0,), (table(2, 7),)])
def test_too_narrow_bunch6d_table_is_refused(args, capfd):
    a = args[0]
    with pytest.raises(ValueError, match="requires a 6-, 8-, 9-, or 10-column matrix"):
        Q.Bunch6d(1).set_phase_space(np.zeros((1, 2)))  # another line first: repeated lines are dropped
    with pytest.raises(ValueError, match="Bunch6d\\(\\) requires an 8-. 9- or 10-column matrix as an input"):
        Q.Bunch6d(a if not isinstance(a, int) or a < 0 else table(2, a))
    assert "Bunch6d() requires an 8-. 9- or 10-column matrix as an input" in capfd.readouterr().err


def test_empty_forms_and_counts():
    assert Q.Bunch6d().size() == 0 and Q.Bunch6dT().size() == 0
    assert Q.Bunch6d(np.zeros((0, 8)), 2.0).S == 2.0
    p = Q.Bunch6d(3)[2]
    assert math.isnan(p.S_lost) and p.lifetime == math.inf and p.get_id() == 0 and p.x == 0.0


def test_mass_population_charge_share_the_population():
    B = Q.Bunch6d(MP, 1e10, 1.0, table(4, 6))
    assert [p.N for p in B] == [2.5e9] * 4


@pytest.mark.parametrize("selection, rows", [("good", 2), ("lost", 1), ("all", 3)])
def test_phase_space_good_and_all(selection, rows):
    X = table(3, 6)
    B = Q.Bunch6d(X.shape[0])
    B.set_phase_space(X)
    B[1].lost_at(0.0)
    M = B.get_phase_space("%x %xp %y %yp %t %Pc", selection)
    assert M.shape == (rows, 6)
    if selection == "all":
        assert np.array_equal(M[[0, 2]], X[[0, 2]]) and np.isnan(M[1]).all()
    elif selection == "lost":  # the lost particle, where it was lost
        assert np.array_equal(M, X[[1]])
    else:
        assert np.array_equal(M, X[[0, 2]])
    assert np.array_equal(B.get_phase_space(), X[[0, 2]])


def test_time_domain_phase_space_round_trip_and_parsed_formats():
    X = table(4, 6)
    B = Q.Bunch6dT(1)
    B.set_phase_space(X)
    assert np.array_equal(B.get_phase_space(), X)
    assert np.array_equal(B.get_phase_space("%Z 2.5 %X"), np.c_[X[:, 4], np.full(4, 2.5), X[:, 0]])
    assert Q.Bunch6dT().get_phase_space().shape == (0, 6)


def test_set_phase_space_keeps_species_and_numbers_by_row():
    B = Q.Bunch6d(MP, 3.0, 1.0, table(3, 6))
    B.set_phase_space(table(5, 6))
    assert B.size() == 5
    assert [p.get_id() for p in B] == [0, 1, 2, 3, 4]
    assert B[2].mass == MP and B[4].mass == 0.0


def test_append_bunch_and_array():
    B = protons(1, 2)
    other = protons(3)
    other[0].lost_at(0.0)
    B.append(other)
    B.append(np.array([1, 2, 3, 4, 5, 6, 7, 8.0]))
    assert B.size() == 4 and B.get_nlost() == 1 and B[3].get_id() == 0 and B[3].N == 1.0


# ---- views ------------------------------------------------------------------------------------

def test_views_write_into_the_bunch_and_copies_do_not():
    B = protons(1, 2, 3)
    B[1].Pc = 50.0
    assert B.get_particle(1).Pc == 50.0
    avg = B.get_average_particle()
    avg.Pc = 1.0
    assert B[0].Pc == 100.0
    B[0].lost_at(0.0)
    assert B.get_ngood() == 2
    ts = [p.t for p in B]
    assert ts == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("shrink", [
    lambda B: B.resize(1),
    lambda B: B.clear(),
    lambda B: B.set_phase_space(np.zeros((0, 6))),
])
def test_particle_view_after_the_bunch_shrank_raises(shrink):
    B = protons(1, 2, 3)
    views = [B[2], B.get_particle(2), list(B)[2]]
    shrink(B)
    for v in views:
        with pytest.raises(RuntimeError):
            v.x
        with pytest.raises(RuntimeError):
            v.x = 1.0
        with pytest.raises(RuntimeError):
            v.get_total_energy()


def test_particle_view_survives_del_bunch_and_growth():
    B = protons(1, 2, 3)
    v = B[1]
    B.resize(100000)   # reallocates the particle vector
    assert v.t == 2.0
    del B
    gc.collect()
    assert v.t == 2.0  # the view keeps its bunch alive
    v.t = 4.0
    assert v.t == 4.0


def test_bunch_view_in_a_beam_after_assign_and_del():
    beam = Q.Beam(3, protons(7), 100.0)
    inner = beam[2]
    p = inner[0]
    assert p.t == 207.0
    alias = beam.__assign__(beam[2])   # copies the bunch before the train is emptied
    assert len(alias) == 1 and beam[0][0].t == 207.0
    with pytest.raises(RuntimeError):
        inner.S
    with pytest.raises(RuntimeError):
        p.t
    b0 = beam[0]
    del beam, alias
    gc.collect()
    assert b0[0].t == 207.0


def test_explicitly_deleted_bunch_is_refused_by_its_views():
    B = protons(1)
    v = B[0]
    _Quolvar.delete_Bunch6d(B)
    with pytest.raises((RuntimeError, TypeError)):
        v.t


def test_indexing_errors():
    B = protons(1)
    assert error_of(lambda: B[1]) == (IndexError, "error: index out of range")
    assert B[-1].t == B[0].t  # counted from the end, as in a Python sequence
    assert error_of(lambda: B[-2]) == (IndexError, "error: index out of range")
    assert error_of(lambda: B[2 ** 31]) == (IndexError, "index 2147483648 out of range")  # beyond int: out of range
    assert error_of(lambda: B[1.0]) == (TypeError, "in method 'Bunch6d___getitem__', argument 2 of type 'int'")
    assert error_of(lambda: B.get_particle(1)) == (IndexError, "error: index out of range")
    assert error_of(lambda: Q.Beam()[0]) == (IndexError, "index out of range")
    assert list(Q.Beam()) == [] and len(Q.Bunch6dT()) == 0


# ---- trains and conversions -------------------------------------------------------------------

def test_beam_of_three_copies_is_spaced_by_dt():
    B = protons(4, 8, 9)  # mean t 7
    beam = Q.Beam(3, B, 100.0)
    assert [b.get_average_particle().t for b in beam] == pytest.approx([7, 107, 207])
    beam.append(B)   # plain append: no shift
    beam.append(2, B, 10.0)
    assert [round(b.get_average_particle().t, 9) for b in beam] == [7, 107, 207, 7, 17, 27]


def test_time_domain_bunch_and_train_from_s_based():
    B = protons(5, 2, 9)
    B.S = 2.5
    fwd, bwd = Q.Bunch6dT(B), Q.Bunch6dT(B, 1.0, True)
    assert fwd.t == 2.0 and bwd.t == 9.0
    assert [p.t0 for p in fwd] == [5, 2, 9] and fwd[0].Z == 2500.0
    assert [p.t1 for p in bwd] == [5, 2, 9] and bwd[0].Z == 1000.0
    T = Q.BeamT(Q.Beam(B))
    assert len(T) == 1 and T[0].t == 2.0
    T2 = Q.BeamT(2, fwd, 50.0)
    assert T2[1].get_average_particle().Z == pytest.approx(2550.0)


# ---- forces, kicks, polarisation --------------------------------------------------------------

def test_proton_under_constant_force_gains_force_times_length():
    B = protons(0.0, Pc=1000.0)
    K0 = B[0].get_kinetic_energy()
    F = np.array([[0.0, 0.0, 10.0]])
    for _ in range(100):
        B.apply_force(F, 10.0)   # steps in mm
    assert B.S == pytest.approx(1.0, abs=1e-12)
    assert B[0].get_kinetic_energy() - K0 == pytest.approx(10.0, abs=1e-7)


def test_force_and_kick_steps_and_losses():
    B = protons(1, 2)
    B.apply_force(np.zeros((2, 3)), 1000.0)
    assert B.S == 1.0
    B.kick(np.zeros((2, 3)), 1.0)
    assert B.S == 1.0
    B.apply_force(np.array([[NaN, 0, 0], [0, 0, 0]]), 0.0)
    assert B[0].S_lost == 1.0 and B[1].is_valid()
    T = Q.Bunch6dT(1)
    T[0].mass, T[0].Pz = MP, 100.0
    T.kick(np.array([[0.0, 0.0, 1000.0]]), 2.0)
    assert T[0].Pz == 102.0 and T.t == 0.0


def test_wrong_force_shape_moves_nothing(capfd):
    B = protons(1, 2)
    with pytest.raises(ValueError, match="requires a force matrix"):
        B.apply_force(np.zeros((1, 3)), 10.0)
    assert B.S == 0.0 and B[1].t == 2.0
    assert "requires a force matrix" in capfd.readouterr().err


@pytest.mark.parametrize("third, spin", [(1, (0, 1, 0)), (np.array([0.0, 0.0, 2.0]), (0, 0, 1))])
def test_polarisation_forms(third, spin):
    T = Q.Bunch6dT(3)
    T.set_polarization(0.5, third)
    for p in T:
        assert p.get_Sx_Sy_Sz().ravel() == pytest.approx(spin, abs=1e-15)


def test_polarisation_errors(capfd):
    B = Q.Bunch6d(3)
    B[1].lost_at(0.0)
    with pytest.raises(ValueError, match="3-column matrix"):
        B.set_polarization(0.5, np.ones((3, 3)))
    assert "3-column matrix" in capfd.readouterr().err and B[0].Sx == 0.0
    B.set_polarization(0.5, [0, 0, 2])  # a list is an array: the direction form
    assert B[0].get_Sx_Sy_Sz().ravel() == pytest.approx((0, 0, 1), abs=1e-15)
    B.set_polarization(NaN, 0.0)
    assert math.isnan(B[0].anomalous_magnetic_moment)


# ---- error texts ------------------------------------------------------------------------------

@pytest.mark.parametrize("call, kind, start", [
    (lambda: _Quolvar.Beam_append(Q.Beam(), None), TypeError,
     "invalid null reference in method 'Beam_append', argument 2 of type 'Bunch6d const &'\nAdditional information:\n"),
    (lambda: _Quolvar.Beam___assign__(Q.Beam(), None), TypeError,
     "invalid null reference in method 'Beam___assign__', argument 2 of type 'Bunch6d const &'"),
    (lambda: _Quolvar.Bunch6dT_apply_force(Q.Bunch6dT(1), np.zeros((1, 3)), 1.0, None), TypeError,
     "invalid null reference in method 'Bunch6dT_apply_force', argument 4 of type 'ParticleSelector const &'"),
    (lambda: _Quolvar.Bunch6d_apply_force(Q.Bunch6d(1), 1), TypeError, "Bunch6d_apply_force expected 3 arguments, got 2"),
    (lambda: _Quolvar.Particle_set_id(Q.Particle(), 2 ** 31), OverflowError,
     "in method 'Particle_set_id', argument 2 of type 'int'"),
    (lambda: _Quolvar.Bunch6d_resize(Q.Bunch6d(1), -1), OverflowError, "in method 'Bunch6d_resize', argument 2 of type 'size_t'"),
    (lambda: _Quolvar.new_Beam(1, 2), TypeError,
     "Wrong number or type of arguments for overloaded function 'new_Beam'.\n  Possible C/C++ prototypes are:\n"
     "    Beam::Beam(Bunch6d const &)\n    Beam::Beam(size_t,Bunch6d const &,double)\n    Beam::Beam()\n"),
    (lambda: _Quolvar.new_Bunch6dT(Q.Bunch6d(1), 2.5, 1), TypeError, "in method 'new_Bunch6dT', argument 3 of type 'bool'"),
    (lambda: _Quolvar.Bunch6d_get_phase_space(Q.Bunch6d(1), None), TypeError,
     "in method 'Bunch6d_get_phase_space', argument 2 of type 'char const *'"),
    (lambda: _Quolvar.Particle_x_get(Q.ParticleT()), TypeError, "in method 'Particle_x_get', argument 1 of type 'Particle *'"),
])
def test_error_texts(call, kind, start):
    t, text = error_of(call)
    assert t is kind and text.startswith(start)


def test_particle_records():
    p = Q.Particle(0, 0, 0, 0, 0, 100)
    p.mass = 0.0
    assert p.get_beta() == 1.0 and p.get_kinetic_energy() == 100.0
    assert p.get_four_momentum().shape == (4, 1)
    q = Q.ParticleT(0, 1000, 0, 0, 0, 100)
    assert q.Px == pytest.approx(100 / math.sqrt(2)) and q.Pz == pytest.approx(q.Px)
    p.x = True
    assert p.x == 1.0 and type(p.x) is float
    p.set_id(-1)
    assert p.get_id() == -1


@pytest.mark.usefixtures("threads")
def test_a_thread_count_above_the_machine_still_fills_every_row():
    Q.cvar.number_of_threads = 10 ** 6  # lowered to the machine's CPUs
    X = table(50, 8)
    B = Q.Bunch6d(X)
    assert np.array_equal(B.get_phase_space("%x %xp %y %yp %t %Pc", "all"), X[:, :6])
    B.set_phase_space(X[:, :6] * 2)
    assert np.array_equal(B.get_phase_space(), X[:, :6] * 2)
    B.drift(1.0)
    assert B.S == 1.0 and B[49].x == 2 * X[49, 0] + 2 * X[49, 1]


def test_appending_a_container_to_itself_copies_first():
    beam = Q.Beam(protons(7))
    beam.append(3, beam[0], 10.0)   # the source moves while the train grows
    assert [round(b.get_average_particle().t, 9) for b in beam] == [7, 17, 27, 37]
    B = protons(1, 2)
    B.append(B)
    assert [p.t for p in B] == [1, 2, 1, 2]
