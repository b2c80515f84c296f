"""Bunch statistics records, %-key selection, phase-space tables by format string, binary bunch
and beam files, and the SDDS and DST exports, seen from Python."""
import math
import os

import numpy as np
import pytest

import Quolvar

ME = 0.51099895  # [MeV/c^2]


def bunch(rows, S=0.0):
    """An s-based bunch of electrons from rows of x, xp, y, yp, t, Pc."""
    M = np.array([list(r) + [ME, -1.0] for r in rows], dtype=float)
    return Quolvar.Bunch6d(M, S)


def gaussian_bunch(n=2000, seed=1):
    rng = np.random.default_rng(seed)
    rows = np.column_stack([rng.normal(0, 1, n), rng.normal(0, 0.5, n), rng.normal(0, 2, n), rng.normal(0, 0.1, n),
                            rng.normal(0, 3, n), 100 + rng.normal(0, 0.1, n)])
    return bunch(rows, S=2.0)


S_FIELDS = ("S mean_x mean_y mean_t mean_xp mean_yp mean_Px mean_Py mean_Pz mean_P mean_K mean_E mean_Sx mean_Sy "
            "mean_Sz sigma_x sigma_y sigma_t sigma_px sigma_py sigma_pt sigma_E sigma_P emitt_x emitt_y emitt_z "
            "emitt_4d emitt_6d alpha_x alpha_y alpha_z beta_x beta_y beta_z disp_x disp_y disp_z disp_px disp_py "
            "rmax rmax90 rmax99 rmax99p9 xmax xmax90 xmax99 ymax ymax90 ymax99 transmission").split()
T_FIELDS = ("t mean_X mean_Y mean_Z mean_Px mean_Py mean_Pz mean_K mean_E mean_Sx mean_Sy mean_Sz sigma_X sigma_Y "
            "sigma_Z sigma_Px sigma_Py sigma_Pz sigma_E emitt_x emitt_y emitt_z emitt_4d emitt_6d alpha_x alpha_y "
            "alpha_z beta_x beta_y beta_z disp_x disp_y disp_z disp_px disp_py rmax rmax90 rmax99 rmax99p9 xmax "
            "xmax90 xmax99 ymax ymax90 ymax99 transmission").split()


def record_attributes(record):
    return [a for a in type(record).__dict__ if isinstance(type(record).__dict__[a], property) and not a.startswith("_")
            and a != "thisown"]


@pytest.mark.parametrize("cls, fields, default_rows", [(Quolvar.Bunch6d_info, S_FIELDS, 5),
                                                       (Quolvar.Bunch6dT_info, T_FIELDS, 5)])
def test_records_have_exactly_their_fields_all_zero(cls, fields, default_rows):
    r = cls()
    assert sorted(record_attributes(r)) == sorted(fields)
    assert all(getattr(r, f) == 0.0 for f in fields)
    assert r.get_bunch_info().shape == (default_rows, 1)
    assert r.get_bunch_info("%emitt_x").shape == (1, 1)
    with pytest.raises(ValueError, match="names no quantity"):  # a format without a key reads nothing
        r.get_bunch_info("no keys")
    with pytest.raises(TypeError, match="argument 2 of type 'char const \\*'"):
        r.get_bunch_info(None)
    other = Quolvar.Bunch6dT_info() if cls is Quolvar.Bunch6d_info else Quolvar.Bunch6d_info()
    name = cls.__name__
    with pytest.raises(TypeError, match=f"in method '{name}_transmission_get', argument 1 of type '{name} \\*'"):
        getattr(Quolvar._Quolvar, f"{name}_transmission_get")(other)


def test_written_record_leaves_the_bunch_alone():
    b = gaussian_bunch()
    info = b.get_info()
    assert isinstance(info, Quolvar.Bunch6d_info)
    assert info.transmission == b.size()
    info.transmission = -1
    info.emitt_x = 99
    again = b.get_info()
    assert again.transmission == b.size()
    assert again.emitt_x != 99
    b.S = 12.5
    assert b.get_info().S == 12.5
    np.testing.assert_array_equal(b.get_info().get_bunch_info("%S %N"), [[12.5], [b.size()]])


def test_selector_form_and_time_based_record():
    b = gaussian_bunch(200)
    assert b.get_info().sigma_x == pytest.approx(b.get_phase_space("%x").std(ddof=1), rel=1e-12)
    bt = Quolvar.Bunch6dT(b)
    info = bt.get_info()
    assert isinstance(info, Quolvar.Bunch6dT_info)
    assert info.transmission == 200
    assert bt.get_bunch_temperature().shape == (3, 1)


def test_phase_space_formats_and_selection():
    b = bunch([(0, 1, 0, 0.5, 2, 99), (1, 2, -1, 4, 5, 100)], S=1.5)
    M = b.get_phase_space("%dt %d %deg@100 %S 7 %x")
    assert M.shape == (2, 6)
    np.testing.assert_allclose(M[1], [3, 10.1010101010101, 0.60041537, 1500, 7, 1], rtol=1e-8)
    np.testing.assert_array_equal(b.get_phase_space(), b.get_phase_space("%x %xp %y %yp %t %Pc"))
    b[1].lost_at(0.25)
    assert b.get_phase_space("%x").shape == (1, 1)
    allrows = b.get_phase_space("%x 2.5 %lost", "all")
    assert allrows.shape == (2, 3)
    assert math.isnan(allrows[1, 0]) and allrows[1, 1] == 2.5 and allrows[1, 2] == 0.25
    assert Quolvar.Bunch6d().get_phase_space().shape == (0, 6)



@pytest.mark.parametrize("selection", ["good", "lost", "all"])
@pytest.mark.parametrize("kind", ["s", "t"])
@pytest.mark.parametrize("case", ["empty", "every one lost", "none lost"])
def test_tables_of_no_rows_keep_their_columns(kind, case, selection):
    """k columns and no row is shape (0, k) whatever left the table empty, so a[:, j] always works."""
    fmt = "%lost %x %xp" if kind == "s" else "%lost %X %Pz"
    b = bunch([(1, 0, 0, 0, 0, 100), (2, 0, 0, 0, 0, 100)])
    if kind == "t":
        b = Quolvar.Bunch6dT(b)
    if case == "empty":
        b = Quolvar.Bunch6d() if kind == "s" else Quolvar.Bunch6dT()
    elif case == "every one lost":
        for i in range(2):
            b[i].lost_at(0.5)
    rows = {"empty": 0, "every one lost": {"good": 0, "lost": 2, "all": 2},
            "none lost": {"good": 2, "lost": 0, "all": 2}}[case]
    rows = rows if case == "empty" else rows[selection]
    assert b.get_phase_space(fmt, selection).shape == (rows, 3)

def test_binary_files_round_trip_exactly(tmp_path):
    b = gaussian_bunch(50)
    b.set_coasting(77.0)
    b[3].lost_at(1.25)
    path = str(tmp_path / "bunch.bin")
    assert b.save(path)
    assert os.path.getsize(path) == 45 + 88 * 50  # header with the version text "2.7.0 Bunch6d"
    c = Quolvar.Bunch6d(path)
    assert c.S == b.S and c.coasting() == 77.0
    np.testing.assert_array_equal(c.get_phase_space("%x %xp %y %yp %t %Pc %m %Q %N %id", "all"),
                                  b.get_phase_space("%x %xp %y %yp %t %Pc %m %Q %N %id", "all"))
    assert c[3].S_lost == 1.25

    beam = Quolvar.Beam(3, b, 100.0)
    bpath = str(tmp_path / "beam.bin")
    assert beam.save(bpath)
    loaded = Quolvar.Beam()
    assert loaded.load(bpath)
    assert loaded.size() == 3
    np.testing.assert_array_equal(loaded[2].get_phase_space(), beam[2].get_phase_space())


def test_damaged_and_missing_files_are_refused(tmp_path, capfd):
    b = gaussian_bunch(10)
    path = str(tmp_path / "bunch.bin")
    assert b.save(path)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:-40])
    target = gaussian_bunch(3)
    before = target.get_phase_space()
    with pytest.raises(OSError, match="is truncated or corrupt"):
        target.load(path)
    np.testing.assert_array_equal(target.get_phase_space(), before)
    with pytest.raises(FileNotFoundError, match="does not exist"):
        target.load(str(tmp_path / "missing.bin"))
    err = capfd.readouterr().err
    assert "is truncated or corrupt" in err and "does not exist" in err


def test_dst_export(tmp_path, capfd):
    b = bunch([(1, 2, 3, 4, 5, 100), (0, 0, 0, 0, 0, 100)])
    path = str(tmp_path / "b.dst")
    assert b.save_as_dst_file(path, 2998.5)
    assert os.path.getsize(path) == 31 + 48 * 2
    with pytest.raises(ValueError, match="frequency must be != 0.0"):
        b.save_as_dst_file(str(tmp_path / "zero.dst"), 0.0)
    assert "frequency must be != 0.0" in capfd.readouterr().err
    assert not os.path.exists(str(tmp_path / "zero.dst"))


def test_sdds_file_is_read_by_an_independent_reader(tmp_path):
    pysdds = pytest.importorskip("pysdds")
    b = gaussian_bunch(100)
    b[5].lost_at(0.5)  # lost particles are not written
    path = str(tmp_path / "bunch.sdds")
    assert b.save_as_sdds_file(path)
    f = pysdds.read(path)
    assert [c.name for c in f.columns] == ["x", "xp", "y", "yp", "z", "E", "t", "px", "py", "pz", "p", "ID"]
    assert [p.name for p in f.parameters] == ["prps", "t0", "z0", "p0", "Q"]
    assert f.par("prps").data[0].startswith("This file was created by Quolvar 2.7.0")
    assert f.par("z0").data[0] == 2.0
    good = b.get_phase_space("%x %xp %y %yp %E %t %Px %Py %Pz %Pc")
    assert len(f.col("x").data[0]) == good.shape[0] == 99
    cols = {"x": 0, "xp": 1, "y": 2, "yp": 3, "E": 4, "px": 6, "py": 7, "pz": 8, "p": 9}
    for name, j in cols.items():
        np.testing.assert_allclose(f.col(name).data[0], good[:, j], rtol=1e-9, atol=1e-12, err_msg=name)
    np.testing.assert_allclose(f.col("t").data[0], good[:, 5] / Quolvar.s, rtol=1e-9)
    np.testing.assert_array_equal(f.col("ID").data[0], np.arange(99))
    np.testing.assert_allclose(f.col("z").data[0], 2000.0)
    assert f.par("Q").data[0] == pytest.approx(-99 / Quolvar.nC, rel=1e-9)


def test_time_based_sdds_file_is_read_by_an_independent_reader(tmp_path):
    pysdds = pytest.importorskip("pysdds")
    bt = Quolvar.Bunch6dT(gaussian_bunch(20), 1.0)
    bt.drift(50.0)  # particles spread in Z, all at the bunch time
    path = str(tmp_path / "bunchT.sdds")
    assert bt.save_as_sdds_file(path, "time-based")
    f = pysdds.read(path)
    ps = bt.get_phase_space("%X %xp %Z %Px %Pz %E")
    np.testing.assert_allclose(f.col("x").data[0], ps[:, 0], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(f.col("xp").data[0], ps[:, 1], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(f.col("z").data[0], ps[:, 2], rtol=1e-9)
    np.testing.assert_allclose(f.col("E").data[0], ps[:, 5], rtol=1e-9)
    np.testing.assert_allclose(f.col("t").data[0], bt.get_t() / Quolvar.s, rtol=1e-9)
    assert f.par("t0").data[0] == pytest.approx(bt.get_t() / Quolvar.ns, rel=1e-9)
    assert f.par("z0").data[0] == pytest.approx(bt[0].Z / 1000, rel=1e-9)
