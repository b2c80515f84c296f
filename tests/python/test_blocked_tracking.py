"""Lattice tracking gives the same particles, bit for bit, whatever the thread count and whether
or not transport-table samples split the beam line into shorter runs of elements."""
import numpy as np
import pytest

import Quolvar as Q


def fodo(cells=6, P_over_Q=-100.0):
    line = Q.Lattice()
    for i in range(cells):
        qf = Q.Quadrupole(0.1, P_over_Q, 2.0)
        qf.set_aperture(0.003, 0.003, "circular")  # [m] scrapes the tails
        line.append(qf)
        line.append(Q.Drift(0.3))
        line.append(Q.SBend(0.2, 0.02, P_over_Q, 0.01, 0.01))  # [m], [rad]: a ring cell's bend with its faces
        # displaced by 0.1 mm and rolled by 5 mrad about its centre
        line.append(Q.Quadrupole(0.1, P_over_Q, -2.0), 1e-4, 0.0, 0.0, 0.005, 0.0, 0.0, "center")
        line.append(Q.Corrector(0.0, 0.01 * (i - 2), 0.0))  # [T mm]
        line.append(Q.Drift(0.5))
    return line


@pytest.fixture
def bunch():
    rng = np.random.default_rng(7)
    n = 3000
    X = np.column_stack([rng.normal(size=n), 0.2 * rng.normal(size=n), rng.normal(size=n),
                         0.2 * rng.normal(size=n), np.zeros(n), 100.0 * (1.0 + 0.01 * rng.normal(size=n))])
    return Q.Bunch6d(Q.cvar.electronmass, 1.0, -1.0, X)


COLUMNS = "%x %xp %y %yp %t %Pc"


@pytest.mark.usefixtures("threads")
def test_threads_and_samples_do_not_change_the_particles(bunch):
    line = fodo()
    results = []
    for threads, tt in [(1, 0), (3, 0), (8, 0), (8, -1), (2, 7)]:
        Q.cvar.number_of_threads = threads
        line.set_tt_nsteps(tt)
        out = line.track(bunch)
        results.append((out.get_phase_space(COLUMNS), line.get_lost_particles()))
    phase, lost = results[0]
    assert 0 < lost.shape[0] < 1500  # some particles are scraped, most come through
    for other_phase, other_lost in results[1:]:
        assert np.array_equal(other_phase, phase)
        assert np.array_equal(other_lost, lost)


def test_sample_after_every_element_matches_the_bunch_statistics(bunch):
    line = fodo(cells=2)
    line.set_tt_nsteps(-1)
    out = line.track(bunch)
    table = line.get_transport_table("%S %mean_x %sigma_x %emitt_x")  # one bunch: one matrix
    assert table.shape == (13, 4)  # the incoming beam and one row per element
    last = out.get_info()
    assert table[-1, 0] == pytest.approx(line.get_length(), abs=1e-12)
    # the sample is taken inside the run, over the particles in their order at the run's start;
    # the aperture's losses have reordered the survivors of `out`: the sums agree to rounding
    assert table[-1, 1] == pytest.approx(last.mean_x, rel=1e-12)
    assert table[-1, 2] == pytest.approx(last.sigma_x, rel=1e-12)
    assert table[-1, 3] == pytest.approx(last.emitt_x, rel=1e-12)
    # the rms size against a direct computation over the surviving particles
    x = out.get_phase_space("%x")[:, 0]
    assert table[-1, 2] == pytest.approx(np.std(x, ddof=1), rel=1e-12)


def line_of(entries):
    line = Q.Lattice()
    for e in entries:
        line.append(e)
    return line


@pytest.mark.parametrize("scrape, on_axis", [(False, False), (True, False), (False, True)])
@pytest.mark.usefixtures("threads")
def test_samples_inside_runs_are_the_statistics_of_the_bunch_at_each_element(scrape, on_axis):
    """Each row of the per-element table is the record of the bunch tracked to that element (the
    samples are taken inside the blocked runs): bit for bit without losses; with losses the
    survivors sit in another order there, so the sums agree to rounding. No row depends on the
    thread count. A bunch on the axis (no transverse emittance: every radius 0 up to the first
    kick) ties every percentile, which the percentile brackets must survive."""
    rng = np.random.default_rng(3)
    n = 10000  # several statistics blocks
    spread = 0.0 if on_axis else 1.0
    X = np.column_stack([spread * rng.normal(size=n), 0.2 * spread * rng.normal(size=n), spread * rng.normal(size=n),
                         0.2 * spread * rng.normal(size=n), np.zeros(n),
                         100.0 * (1.0 + 0.01 * rng.normal(size=n))])
    bunch = Q.Bunch6d(Q.cvar.electronmass, 1.0, -1.0, X)
    keys = "%S %N %mean_x %mean_yp %mean_E %sigma_x %sigma_py %emitt_x %emitt_y %beta_x %rmax90 %xmax99 %ymax"
    elements = []
    for i in range(2):
        qf = Q.Quadrupole(0.1, -100.0, 2.0)
        if scrape:
            qf.set_aperture(0.003, 0.003, "circular")  # [m]
        elements += [qf, Q.Drift(0.5), Q.Quadrupole(0.1, -100.0, -2.0), Q.Corrector(0.0, 0.01 * (i - 2), 0.0),
                     Q.Drift(0.5)]
    line = line_of(elements)
    tables = []
    for threads in (1, 3, 8):
        Q.cvar.number_of_threads = threads
        line.set_tt_nsteps(-1)
        line.track(bunch)
        tables.append(line.get_transport_table(keys))
    for other in tables[1:]:
        assert np.array_equal(other, tables[0], equal_nan=True)  # on the axis: beta_x is 0/0
    table = tables[0]
    assert table.shape[0] == len(elements) + 1
    for k in range(1, len(elements) + 1):
        part = line_of(elements[:k])
        part.set_tt_nsteps(0)
        info = part.track(bunch).get_info()
        row = np.ravel(info.get_bunch_info(keys))
        if scrape:
            np.testing.assert_allclose(table[k], row, rtol=1e-12, atol=0)
        else:
            assert np.array_equal(table[k], row, equal_nan=True), k
    if scrape:
        assert table[-1, 1] < n  # particles were lost inside the runs


# Beyond its bound, the storage a tracking keeps for the next stays while a bunch the call was
# given or returned lives (so tracking turn after turn faults nothing in again), and goes with the
# last of them.
@pytest.mark.parametrize("keep", ["given", "returned", "turns"])
def test_run_storage_beyond_the_bound_goes_with_its_bunches(bunch, keep):
    line = fodo()
    bunch = Q.Bunch6d(Q.cvar.electronmass, 1.0, -1.0, bunch.get_phase_space(COLUMNS))  # ours alone to delete
    bound = Q.Lattice.get_kept_run_storage()
    try:
        Q.Lattice.set_kept_run_storage(0)
        out = line.track(bunch)
        if keep == "given":
            del out
        elif keep == "returned":
            del bunch
        else:
            for _ in range(2):
                out = line.track(out)
                assert Q.Lattice.run_storage_bytes() > 0
            del bunch
        assert Q.Lattice.run_storage_bytes() > 0
        if keep == "given":
            del bunch
        else:
            del out
        assert Q.Lattice.run_storage_bytes() == 0
    finally:
        Q.Lattice.set_kept_run_storage(bound)
