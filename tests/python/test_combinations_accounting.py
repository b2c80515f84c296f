"""Every particle given to a line ends in exactly one place, at the exit or in the lost table, with
its identity: every element kind holding every effect, in a Lattice and in a Volume, at many kicks
and at one, with and without spin, each element open and cut by an aperture of its own that loses
the particles beyond 1.2 mm; the lattice and the volume lose the same particles."""
import numpy as np
import pytest

import Quolvar as Q

from combination_cases import EFFECTS, KINDS, bunch_with_ids, holding, line_of, volume_of

# a screen's limits are its records', not an aperture: it stops nothing
STOPS_NOTHING = {"screen"}
# the aperture kind cuts at 1.2 mm of its own
CUT_ALREADY = {"aperture"}


def tracked(kind, effect, where, kicks, spin, aperture):
    e = holding(kind, effect, kicks if where == "lattice" else None, epsabs=1e-6)
    if aperture:
        e.set_aperture(0.0012, 0.0012, "circular")
    lat = line_of(e)
    b = bunch_with_ids(spin=spin)
    if where == "lattice":
        holder = lat
    else:
        interval = 10.0 if kicks > 1 else 1e9  # [mm/c] many kicks a crossing, or one for the run
        holder = volume_of(lat, interval, epsabs=1e-6)
        if effect == "space charge":
            holder.sc_dt_mm = interval
    out = holder.track(b)
    lost = np.asarray(holder.get_lost_particles())
    ids_lost = lost[:, -1].astype(int) if lost.size else np.zeros(0, int)
    return b.size(), out, ids_lost


@pytest.fixture(autouse=True)
def space_charge_engine():
    saved = Q.cvar.SC_engine
    Q.cvar.SC_engine = Q.SpaceCharge_PIC_FreeSpace(8, 8, 8)
    yield
    Q.cvar.SC_engine = saved


# (where, kicks a crossing (a volume: many or one for the run), spin, the element's own aperture)
RUNS = [("lattice", 5, True, True), ("volume", 1, True, True), ("lattice", 1, False, False),
        ("volume", 5, False, False)]


def cases():
    for kind in KINDS:
        for effect in EFFECTS:
            for where, kicks, spin, aperture in RUNS:
                yield pytest.param(kind, effect, where, kicks, spin, aperture,
                                   id=f"{kind}-{effect}-{where}-{kicks}-{'spin' if spin else 'nospin'}-"
                                      f"{'aperture' if aperture else 'open'}")


@pytest.mark.parametrize("kind, effect, where, kicks, spin, aperture", list(cases()))
def test_every_particle_ends_at_the_exit_or_in_the_lost_table(kind, effect, where, kicks, spin, aperture):
    n, out, ids_lost = tracked(kind, effect, where, kicks, spin, aperture)
    ids_out = out.get_phase_space("%id").ravel().astype(int)
    assert sorted(np.concatenate([ids_out, ids_lost]).tolist()) == list(range(n))
    assert np.isfinite(out.get_phase_space("%x %xp %y %yp %t %Pc")).all()
    if (aperture or kind in CUT_ALREADY) and kind not in STOPS_NOTHING:
        assert 0 < len(ids_lost) < n  # the aperture cut those beyond 1.2 mm, others passed
    else:
        assert len(ids_lost) == 0


# The same particles are lost in both trackers (the orbits agree to far less than the particles'
# distances from the edge of the aperture, 0.02 mm and more here).
@pytest.mark.parametrize("kind", KINDS)
def test_lattice_and_volume_lose_the_same_particles(kind):
    lost = [set(tracked(kind, "none", where, 1, False, True)[2].tolist()) for where in ("lattice", "volume")]
    assert lost[0] == lost[1]


# A standing-wave structure's beam loading lives in the time domain (its cells' fields between the
# passages): a lattice refuses it with a message and leaves the bunch given as it was (a volume
# tracks it: test_volume_element_effects.py).
def test_a_lattice_refuses_the_time_domain_beam_loading_with_a_message():
    ME = Q.cvar.electronmass
    z = np.linspace(0.0, 100.0, 101)  # [mm] two pi-mode cells
    m = Q.RF_FieldMap_1d((2e7 * np.cos(np.pi * z / 50.0)).astype(complex), 1e-3, 0.1, 2.99792458e9, 1.0)
    m.set_t0(0.0)
    m.add_collective_effect(Q.BeamLoadingSW(m, 100.0, 3000.0, 2.0, ME, -1.0, 30.0))
    m.set_cfx_nsteps(5)
    lat = Q.Lattice()
    lat.append(m)
    b = Q.Bunch6d(ME, 1e9, -1.0, np.array([[0.1, 0.0, 0.0, 0.0, 0.0, 100.0]]))
    before = b.get_phase_space("%x %xp %y %yp %t %Pc")
    with pytest.raises(RuntimeError, match="BeamLoadingSW for Beam is not available"):
        lat.track(b)
    assert np.array_equal(b.get_phase_space("%x %xp %y %yp %t %Pc"), before)
