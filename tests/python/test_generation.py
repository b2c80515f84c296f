"""Beam generation from Python: random and quasi-random matrices, the Twiss and generator
records, and the generated bunches."""
import math

import numpy as np
import pytest

import Quolvar as Q

needs_bunch = pytest.mark.skipif(not hasattr(Q, "Bunch6d"), reason="bunch classes are not bound")


@pytest.mark.parametrize("call, shape", [
    (lambda: Q.randu(), (1, 1)),
    (lambda: Q.randu(5), (5, 1)),
    (lambda: Q.randu(0, 4), (0, 4)),
    (lambda: Q.qrand(), (1, 1)),
    (lambda: Q.qrand(4, 2, "sobol"), (4, 2)),
    (lambda: Q.qrandn(7, 3, "niederreiter"), (7, 3)),
])
def test_random_matrices_are_2d_float_arrays(call, shape):
    a = call()
    assert isinstance(a, np.ndarray) and a.dtype == np.float64 and a.shape == shape


def test_quasi_random_matrices_repeat_and_pseudo_random_ones_follow_the_seed():
    assert np.array_equal(Q.qrand(16, 3, "sobol"), Q.qrand(16, 3, "sobol"))
    assert np.array_equal(Q.qrand(2, 2)[0], [0.5, 1.0 / 3.0])  # first Halton point
    Q.rng_set_seed(11)
    a = Q.randu(10, 3)
    Q.rng_set_seed(11)
    assert np.array_equal(Q.randu(10, 3), a)
    assert not np.array_equal(Q.randu(10, 3), a)
    assert a.min() >= 0.0 and a.max() < 1.0
    g = Q.qrandn(1000, 1)
    assert abs(g.mean()) < 0.01 and abs(g.std() - 1.0) < 0.03  # quasi-random: well within 1/sqrt(1000)
    assert np.abs(g).max() <= 5.0


def test_unknown_sequence_names_are_refused(capfd):
    with pytest.raises(ValueError, match="'Sobol' distribution is unknown"):  # a misspelt name stops the script
        Q.qrand(4, 2, "Sobol")
    err = capfd.readouterr().err
    assert ("'Sobol' distribution is unknown, using 'halton' instead. Alternative options are "
            "'reversehalton', 'niederreiter', and 'sobol'.") in err
    with pytest.raises(ValueError, match="at most 12"):
        Q.qrand(4, 13, "niederreiter")  # beyond GSL's tables: refused, not undefined
    assert "at most 12" in capfd.readouterr().err


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Q.randu(2.0), TypeError, "in method 'randu', argument 1 of type 'size_t'\nAdditional information"),
    (lambda: Q.randu(-1), OverflowError, "in method 'randu', argument 1 of type 'size_t'"),
    (lambda: Q.qrandn(3, -2), OverflowError, "in method 'qrandn', argument 2 of type 'size_t'"),
    (lambda: Q.qrand(4, 2, b"sobol"), TypeError, "in method 'qrand', argument 3 of type 'std::string const &'"),
    (lambda: Q.qrandn(4, 2, None), TypeError,
     "invalid null reference in method 'qrandn', argument 3 of type 'std::string const &'"),
    (lambda: Q.randu(1, 2, 3), TypeError, "Wrong number or type of arguments for overloaded function 'randu'"),
    (lambda: Q.Bunch6d_QR(1.0, 1.0, -1.0, 1.0, None, 5), TypeError,
     "invalid null reference in method 'Bunch6d_QR', argument 5 of type 'Bunch6d_twiss'\nAdditional information"),
    (lambda: Q.Bunch6d(1.0, 1.0, -1.0, 1.0, Q.Bunch6d_twiss(), -1), OverflowError,
     "in method 'new_Bunch6d', argument 6 of type 'size_t'"),
])
def test_random_matrix_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text) or text in str(info.value)
    if exc is OverflowError:
        assert str(info.value) == text  # no overload list after an overflow


def test_generator_record_defaults_and_attributes():
    g = Q.Bunch6dT_Generator()
    defaults = dict(species="electron", noise_reduc=True, rand_generator="halton", cathode=False,
                    dist_z="gaussian", dist_pz="gaussian", dist_x="gaussian", dist_y="gaussian",
                    dist_px="gaussian", dist_py="gaussian",
                    shape_z=2.0, shape_t=2.0, shape_x=2.0, shape_y=2.0,
                    c_sig_z=4.0, c_sig_t=4.0, c_sig_ekin=4.0, c_sig_x=4.0, c_sig_y=4.0, c_sig_px=4.0, c_sig_py=4.0)
    for name, value in defaults.items():
        assert getattr(g, name) == value and type(getattr(g, name)) is type(value), name
    for name in ("q_total", "ref_zpos", "ref_clock", "ref_ekin", "sig_z", "lz", "sig_ekin", "emit_t", "cor_ekin",
                 "e_photon", "lx", "disp_x", "nemit_x", "cor_px", "rpy", "charge", "mass", "p_ref", "nmacro"):
        assert getattr(g, name) == 0.0 and type(getattr(g, name)) is float, name
    g.nmacro = 1000
    assert g.nmacro == 1000.0 and type(g.nmacro) is float
    g.species, g.dist_x = "Electron", "ga"  # stored as given; judged only at generation
    assert (g.species, g.dist_x) == ("Electron", "ga")
    with pytest.raises(TypeError, match="argument 2 of type 'bool'"):
        g.cathode = 1
    with pytest.raises(TypeError, match="argument 2 of type 'double'"):
        g.q_total = "1"
    with pytest.raises(TypeError, match="invalid null reference in method 'Bunch6dT_Generator_species_set'"):
        g.species = None


def test_twiss_records_start_at_zero():
    for record, longitudinal in ((Q.Bunch6d_twiss(), ("sigma_t", "sigma_pt")),
                                 (Q.Bunch6dT_twiss(), ("sigma_z", "sigma_pz"))):
        for name in ("emitt_x", "alpha_y", "beta_z", "disp_px", "disp_z") + longitudinal:
            assert getattr(record, name) == 0.0
        record.beta_x = 2
        assert record.beta_x == 2.0
    assert not hasattr(Q.Bunch6d_twiss(), "sigma_z")


def _twiss(cls):
    t = cls()
    t.emitt_x, t.beta_x, t.alpha_x = 1.0, 0.5, -1.0
    t.emitt_y, t.beta_y = 1.0, 2.0
    return t


@needs_bunch
def test_twiss_bunches_report_their_emittance():
    mass, P_ref, n = Q.electronmass, 10 * Q.electronmass, 10000
    for b in (Q.Bunch6d(mass, 1e9, -1.0, P_ref, _twiss(Q.Bunch6d_twiss), n),
              Q.Bunch6d_QR(mass, 1e9, -1.0, P_ref, _twiss(Q.Bunch6d_twiss), n)):
        M = b.get_phase_space("%x %xp")
        assert M.shape == (n, 2)
        assert math.sqrt(np.linalg.det(np.cov(M.T))) == pytest.approx(0.1, rel=1e-9)
        assert M[0, 0] == pytest.approx(0.0, abs=1e-12)
    bt = Q.Bunch6dT(mass, 1e9, -1.0, P_ref, _twiss(Q.Bunch6dT_twiss), n, 3.0)
    assert bt.size() == n


@needs_bunch
def test_a_quasi_random_bunch_cut_beyond_the_normal_densitys_range_is_uncut():
    """A cut wider than ~38 sigma (where exp(-x^2/2) underflows) is no cut: the bunch is that of
    the widest cut (it was refused by the profile sampler, or had no real particle at 100)."""
    t = _twiss(Q.Bunch6d_twiss)
    reference = Q.Bunch6d_QR(Q.electronmass, 1e9, -1.0, 5.0, t, 2000, 38.0).get_phase_space("%x %xp")
    for cut in (100.0, 1e3, 1e300):
        M = Q.Bunch6d_QR(Q.electronmass, 1e9, -1.0, 5.0, t, 2000, cut).get_phase_space("%x %xp")
        assert np.array_equal(M, reference)
    uncut = Q.Bunch6d_QR(Q.electronmass, 1e9, -1.0, 5.0, t, 2000, 10.0).get_phase_space("%x %xp")
    assert np.std(reference[:, 0]) == pytest.approx(np.std(uncut[:, 0]), rel=1e-5)  # no sample lies beyond 10 sigma


@needs_bunch
def test_generator_bunches_from_python():
    g = Q.Bunch6dT_Generator()
    g.q_total, g.ref_ekin, g.sig_x, g.sig_y, g.sig_z = 1.0, 1.0, 1.0, 1.0, 1.0
    g.nemit_x, g.nemit_y, g.sig_ekin = 1.0, 1.0, 1.0
    b = Q.Bunch6dT(g, 1000)
    assert b.size() == 1000
    assert g.mass == 0.0 and g.nmacro == 0.0  # the record is not changed
    with pytest.raises(ValueError, match="can only generate cathode-like beams"):
        Q.Bunch6d(g, 10)  # in flight: s-based bunches only from a cathode


@needs_bunch
def test_generator_names_every_missing_field_at_once_in_the_units_of_its_fields(capfd):
    g = Q.Bunch6dT_Generator()
    g.q_total, g.cathode, g.dist_x = 1.0, True, "uniform"  # nothing else given
    with pytest.raises(ValueError) as refused:
        Q.Bunch6dT(g, 10)
    lines = str(refused.value).splitlines()
    for field in ("sig_t (ns)", "sig_x (mm)", "sig_y (mm)", "sig_px (keV/c)", "sig_py (keV/c)", "sig_ekin (keV)"):
        assert sum(field in line for line in lines) == 1, (field, lines)
    assert "(eV)" not in str(refused.value)  # the momenta are in keV/c, as their fields are
    # a complete record makes its bunch quietly; verbosity 1 says which joint distribution it drew
    g.dist_x, g.lx, g.sig_t, g.sig_px, g.sig_py = "radial-uniform", 0.5, 0.01, 1e-3, 1e-3  # [mm, ns, keV/c]
    g.ref_ekin, g.sig_ekin = 0.5e-6, 1e-4  # [MeV], [keV]
    capfd.readouterr()
    assert Q.Bunch6dT(g, 10).size() == 10
    assert capfd.readouterr().out == ""
    g.verbosity = 1
    Q.Bunch6dT(g, 10)
    assert "Radial-Uniform distribution in x-y" in capfd.readouterr().out
