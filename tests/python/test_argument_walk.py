"""Every floating-point argument of every public constructor, setter and random scatter of the
module, walked from the signatures the module documents (numbers passed by value or by reference,
every number of a small array argument and the first of a larger one, a sample of a mesh argument;
bunches, Twiss records and fields among the arguments given working ones): given NaN, +inf or -inf
it is refused with a ValueError that names the value, unless that value has a documented meaning
there (a NaN
rigidity or strength that automatic phasing sets, a phase reference t0 left to phasing, a smoothing
switched off, a volume length taken from its planes, an unknown anomalous moment, a NaN sample of a
static 3-d map, an s-based bunch recorded in time at its own S; +inf for an open aperture or a
stable particle). Given 0 it is accepted or refused with a ValueError, never anything worse.
Particle records take any number in their fields (NaN marks a lost particle) and are not walked.
The number attributes of every class are walked the same way: refused where they are set, or,
for the records a call reads (Twiss records, generators, tracking options), by that call."""
import itertools
import math
import re

import numpy as np
import pytest

import Quolvar as Q

SIGNATURE = re.compile(r"^\s*(\w+)\((\w+) self(?:, (.*))?\)(?: -> \w+)?\s*$")
SCALAR_TYPES = {"double", "double const", "double const &", "int", "int const", "size_t", "size_t const",
                "unsigned long", "long", "bool", "std::string const &", "std::string", "char const *"}
# Arrays of numbers: each trial changes their first number.
ARRAY_TYPES = {"MatrixNd const &", "VectorNd const &", "StaticVector< 3 > const &", "std::vector< double > const &",
               "std::vector< std::complex< double > > const &"}
# Meshes of samples (field maps, wake functions, profiles): each trial changes one sample inside.
MESH_TYPES = {f"{c}Mesh{d}d{r}" for c in ("", "Complex") for d in (1, 2, 3) for r in ("", " const &")}
ARRAY_TYPES |= MESH_TYPES
RECORDS = {"Particle", "ParticleT"}


def protons():
    """Two protons of 1 GeV/c at S = 0.5 m, 1 mm apart."""
    bunch = Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, np.array([[0.0, 0, 0, 0, 0, 1000.0], [1.0, 0, 0, 0, 0, 1000.0]]))
    bunch.set_S(0.5)
    return bunch


def twiss(cls):
    t = cls()
    t.beta_x = t.beta_y = t.beta_z = t.emitt_x = t.emitt_y = t.emitt_z = 1.0
    return t


# Objects among the arguments, given as they are while the numbers beside them are walked.
OBJECTS = {"Bunch6d": protons, "Bunch6dT": lambda: Q.Bunch6dT(protons()),
           "Bunch6d_twiss": lambda: twiss(Q.Bunch6d_twiss), "Bunch6dT_twiss": lambda: twiss(Q.Bunch6dT_twiss),
           "RF_Field": lambda: cell_field()}


def cell_field():
    """A standing-wave structure whose cells a travelling-wave beam loading finds."""
    return Q.SW_Structure(1e7, 3e9, 0.025, -11.0)


def beam_loading():
    return Q.BeamLoading(10, 3e9, math.pi / 2, np.full(1, 1e4), np.full(1, 5e3), np.full(1, 0.02))


# Objects that no trial of numbers builds: (class) -> a working object.
MAKE = {"BeamLoading": beam_loading}

# Arguments the generic trials below cannot guess: (label of the prototype) -> arguments in order.
BASE_ARGUMENTS = {
    "Absorber(L, material)": (0.01, "water"),
    "EnergyStraggling(name)": ("water",),
    "MultipleCoulombScattering(name)": ("water",),
    "StoppingPower(name)": ("water",),
    "SW_Structure(a0, frequency, cell_length, cells)": (1e6, 3e9, 0.05, 2.0),  # a pi-mode cell: lambda / 2
    "TW_Structure(a0, p0, frequency, phase_advance, cells)": (1e6, 0, 3e9, 2.0 * math.pi / 3.0, 3.0),
    "BeamLoading.set_early_injection(t_inj, field)": (100.0, cell_field()),
    "BeamLoading.set_unloaded_gradient(power, dt, t_inj, field)": (np.full(4, 1e6), 50.0, 0.0, cell_field()),
    "Pillbox_Cavity(coefficients, frequency, cell_length, cells)": (np.array([[1.0, 1e6]]), 1e9, 0.15, 1.0),
    "Pillbox_Cavity.set_coefficients(coefficients)": (np.array([[1.0, 1e6]]),),
    "TW_Structure(coefficient_list, p0, frequency, phase_advance, cells)": (
        [1e6], 0, 3e9, 2.0 * math.pi / 3.0, 3.0),
    "SW_Structure(coefficient_list, frequency, cell_length, cells)": ([1e6], 3e9, 0.05, 2.0),
    "Lattice.set_bpm_resolution(resolutions)": (np.zeros(0),),
    "Lattice.set_correctors_strengths(strengths)": (np.zeros((0, 2)),),
    "Lattice.set_elements_offsets(offsets)": (np.zeros((1, 7)),),  # the one element SET_UP places
    "Bunch6d(X, S)": (np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0, 938.272, 1.0, 1.0]]), 0.0),
    "Bunch6dT(X)": (np.array([[0.0, 0.0, 0.0, 0.0, 0.0, 1000.0, 938.272, 1.0, 1.0]]),),
    "TransferLine(table, P_ref, DQ1, DQ2, ALFA)": (np.array([[0.0, 10.0, 0.0, 0.0, 10.0, 0.0, 0.0],
                                                             [1.0, 10.0, 0.0, 0.1, 10.0, 0.0, 0.1]]), 1000.0, 0.0, 0.0, 0.0),
    "TransferLine(table, P_ref)": (np.array([[0.0, 10.0, 0.0, 0.0, 10.0, 0.0, 0.0],
                                             [1.0, 10.0, 0.0, 0.1, 10.0, 0.0, 0.1]]), 1000.0),
    "Plasma.set_plasma_mesh(Nz, density, Vx, Vy, Vz)": (4, np.full((2, 2), 1e14), np.zeros((2, 2)),
                                                        np.zeros((2, 2)), np.full((2, 2), 0.5)),
    "ElectronCooler.set_plasma_mesh(Nz, density, Vx, Vy, Vz)": (4, np.full((2, 2), 1e14), np.zeros((2, 2)),
                                                                np.zeros((2, 2)), np.full((2, 2), 0.5)),
    "ElectronCooler.set_electron_mesh(Nz, density, Vx, Vy, Vz)": (4, np.full((2, 2), 1e14), np.zeros((2, 2)),
                                                                  np.zeros((2, 2)), np.full((2, 2), 0.5)),
    "Plasma.set_plasma_mesh(density, Vx, Vy, Vz)": (np.full((2, 2, 3), 1e14), np.zeros((2, 2, 3)),
                                                    np.zeros((2, 2, 3)), np.full((2, 2, 3), 0.5)),
    "ElectronCooler.set_plasma_mesh(density, Vx, Vy, Vz)": (np.full((2, 2, 3), 1e14), np.zeros((2, 2, 3)),
                                                            np.zeros((2, 2, 3)), np.full((2, 2, 3), 0.5)),
    "ElectronCooler.set_electron_mesh(density, Vx, Vy, Vz)": (np.full((2, 2, 3), 1e14), np.zeros((2, 2, 3)),
                                                              np.zeros((2, 2, 3)), np.full((2, 2, 3), 0.5)),
    "TW_Field(P_profile, dt, t_offset, Q, R_over_Q, beta_g, frequency, phase_advance, ncells)": (
        np.full(4, 1e6), 100.0, 0.0, np.full(3, 1e4), np.full(3, 5e3), np.full(3, 0.01), 3e9, 2.0 * math.pi / 3.0, 3.0),
    "Lattice.scatter_elements(type, dx, dy, dz, roll, pitch, yaw, reference)": (
        "quadrupole", 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, "entrance"),
    "SpaceCharge_Field_HorizontalPlates(bunch, Nx, Ny, Nz, Nv, h)": (OBJECTS["Bunch6dT"](), 8, 8, 8, 8, 1.0),
    "SpaceCharge_Field_LongCylinder(bunch, Nx, Ny, Nz, Nv, R)": (OBJECTS["Bunch6dT"](), 8, 8, 8, 8, 1.0),
    # entrance and exit values of a tapered structure [m]
    "ShortRangeWakefield(a, g, L, ncells)": (np.array([0.004, 0.003]), np.array([0.008, 0.01]),
                                             np.array([0.01, 0.012]), 3),
}
# Prototypes with objects among their arguments that are walked (their numbers varied, the
# objects given above).
WITH_OBJECTS = {label for label, args in BASE_ARGUMENTS.items()
                if any(not isinstance(a, (int, float, str, list, np.ndarray)) for a in args)}
# Settings an object needs before some setters mean anything: (class) -> set-up.
SET_UP = {"LaserBeam": lambda laser: setattr(laser, "R", 1.0),  # [mm] a spot to give a Rayleigh length
          "Lattice": lambda lattice: lattice.append(Q.Quadrupole(0.1, 1.0))}  # an element to scatter
# Trial values of each kind, tried in order until a call succeeds.
TRIALS = {"double": [1.0, 0.5, 2.0, 0.0, 1000.0], "int": [1, 2, 0], "bool": [False],
          "text": ["", "entrance", "circular", "rk4", "water", "copper"],
          "array": [np.array([1.0, 0.5, 2.0]), np.ones((1, 1)), np.eye(6), np.array([[1.0, 0.5]]), np.ones((4, 4)),
                    np.array([0.1, 0.2, 0.3, 1.0, 0.0, 0.0, 0.0])],  # last: a placement (x, y, z, quaternion)
          "mesh1d": [np.linspace(1.0, 2.0, 8)], "mesh2d": [np.ones((4, 5))], "mesh3d": [np.ones((4, 4, 5))]}
# Arrays of up to this many numbers are walked number by number (a check may miss one entry).
SMALL_ARRAY = 16


def prototypes(cls, name):
    """The prototypes [(type, name)] of cls.name of numbers, texts and arrays (and those of
    WITH_OBJECTS), from its documented signatures."""
    out = []
    for line in (getattr(getattr(cls, name, None), "__doc__", None) or "").splitlines():
        m = SIGNATURE.match(line)
        if not m or m.group(1) != name:
            continue
        params = []
        for p in filter(None, (x.strip() for x in (m.group(3) or "").split(","))):
            params.append(re.match(r"^(.*?)\s*(\w+)$", p.split("=", 1)[0].strip()).groups())
        label = f"{cls.__name__}{'' if name == '__init__' else '.' + name}({', '.join(p for _, p in params)})"
        if all(t in SCALAR_TYPES or t in ARRAY_TYPES or t in OBJECTS for t, _ in params) or label in WITH_OBJECTS:
            out.append(params)
    return out


def trial_values(typ):
    """The trial values of an argument: meshes by their rank, objects made anew, everything else by
    its kind."""
    if typ in OBJECTS:
        return [OBJECTS[typ]()]
    return TRIALS[f"mesh{typ.split('Mesh')[1][0]}d" if typ in MESH_TYPES else kind(typ)]


def kind(typ):
    return "array" if typ in ARRAY_TYPES else "double" if typ.startswith("double") else "bool" if typ == "bool" \
        else "text" if ("string" in typ or "char" in typ) else "int" if typ in SCALAR_TYPES else "object"


def numbers(params):
    return any(kind(t) in ("double", "array") for t, _ in params)


def first_success(call, label, params):
    """Arguments with which call succeeds (and its result), or None."""
    if label in BASE_ARGUMENTS:
        candidates = [BASE_ARGUMENTS[label]]
    else:
        candidates = itertools.islice(itertools.product(*(trial_values(t) for t, _ in params)), 200)
    for args in candidates:
        try:
            return list(args), call(*args)
        except Exception:
            continue
    return None


def meaningful(label, param, value):
    """A non-finite value with a documented meaning at this argument."""
    name = label.split("(")[0]
    cls, _, method = name.partition(".")
    if cls.lstrip("_").startswith("Bunch6d") and param in ("X", "spins"):
        return True  # particle records: NaN marks a lost particle
    if math.isnan(value) and cls in ("Static_Electric_FieldMap", "Static_Magnetic_FieldMap") and (
            method in ("", "set_Ex_Ey_Ez", "set_Bx_By_Bz") and param not in ("cutoff", "x0", "y0", "hx", "hy", "hz",
                                                                           "length")):
        return True  # a NaN sample of a 3-d static map: a node without field
    if math.isnan(value) and cls == "Bunch6dT" and param == "S":
        return True  # the plane of the bunch's own S
    if math.isnan(value):
        phased = cls in ("Quadrupole", "Sextupole", "SBend", "Multipole", "Corrector") and (
            param in ("P_over_Q", "p", "strength", "hstrength", "vstrength", "KnL", "Bn")
            or method in ("set_strength", "set_P_over_Q"))
        smoothing = method == "set_smooth" and not cls.startswith("SpaceCharge")  # 0 or NaN: no smoothing
        return (phased or smoothing or method == "set_t0" or name == "Volume.set_length"
                or param == "anomalous_magnetic_moment")
    if value > 0:
        return method in ("set_width", "set_height", "set_lifetime") or method.startswith("set_aperture")
    return False


def places(typ, arg):
    """The numbers of an argument that the trials change: None for a number; every one of a small
    array, the first of a larger one, and a mesh's sample inside (the first one may lie on a face
    the map treats alone)."""
    if kind(typ) != "array":
        return [None]
    size = np.asarray(arg).size
    if typ in MESH_TYPES:
        return [size // 2]
    return list(range(size)) if size <= SMALL_ARRAY else [0]


def walk():
    """(label, parameter, value, outcome) of every trial; outcome is 'accepted' or the exception."""
    cases, unreached = [], []
    holder = Q.Lattice()  # elements are placed, so that their placement setters can be walked

    def trials(label, call, params):
        found = first_success(call, label, params)
        if found is None:
            if numbers(params):
                unreached.append(label)
            return None
        args, _ = found
        for i, (typ, pname) in enumerate(params):
            if kind(typ) not in ("double", "array"):
                continue
            for place in places(typ, args[i]):
                for value in (math.nan, math.inf, -math.inf) + ((0.0,) if place in (None, 0) else ()):
                    trial = list(args)
                    if place is not None:
                        trial[i] = np.array(args[i], dtype=complex if np.iscomplexobj(args[i]) else float)
                        trial[i].flat[place] = value
                    else:
                        trial[i] = value
                    try:
                        call(*trial)
                        outcome = "accepted"
                    except Exception as e:  # noqa: BLE001 - every exception is judged below
                        outcome = e
                    cases.append((label, pname, value, outcome))
        return args

    classes = sorted((n, c) for n, c in vars(Q).items()
                     if isinstance(c, type) and c.__module__ == "Quolvar" and hasattr(c, "thisown")
                     and not n.startswith("_") and n not in RECORDS)
    for name, cls in classes:
        make = MAKE.get(name)  # a fresh object for each setter: values accepted before do not carry over
        for params in prototypes(cls, "__init__"):
            if any(pname in ("filename", "file_name") for _, pname in params):
                continue  # files are walked by the file tests
            label = f"{name}({', '.join(p for _, p in params)})"
            found = trials(label, cls, params)
            if make is None and found is not None:
                make = lambda cls=cls, args=found: cls(*args)
        if make is None:
            try:
                cls()
                make = cls
            except Exception:  # noqa: BLE001 - a class without a scalar constructor
                continue
        for method in sorted(m for m in dir(cls) if m.startswith(("set_", "scatter_"))):
            for params in prototypes(cls, method):
                if not numbers(params):
                    continue
                obj = make()
                SET_UP.get(name, lambda o: None)(obj)
                if isinstance(obj, Q.Element):
                    holder.append_ref(obj)
                trials(f"{name}.{method}({', '.join(p for _, p in params)})",
                       lambda *a, m=method, o=obj: getattr(o, m)(*a), params)
    return cases, unreached


@pytest.fixture(scope="module")
def walked():
    return walk()


def test_every_constructor_and_setter_is_reached(walked):
    cases, unreached = walked
    assert not unreached, unreached  # a prototype with numbers that no trial could call
    labels = {c[0] for c in cases}
    for reached in ("Quadrupole(L, P_over_Q, K1)", "Bpm(L, resolution, resolution_t)", "Coil(L, B0, R)",
                    "ElectronCooler(length, rx, ry, density, Vz)", "Undulator(_lambda, K, periods, p)",
                    "RF_FieldMap_2d.set_hr(h)", "TransferLine.set_offsets(dx, dy, dz, roll, pitch, yaw, reference)",
                    "BeamLoading.set_early_injection(t_inj, field)", "Bpm.set_recorded_centroid(centroid)",
                    "ToroidalHarmonics.set_Mcc(M)", "ToroidalHarmonics.set_Mss(M)",
                    "Pillbox_Cavity.set_coefficients(coefficients)", "Bunch6d(X, S)", "Bunch6dT(bunch, S)",
                    "Bunch6dT(bunch, S, backward)", "Volume.set_s0(bunch, dt)", "Volume.set_s1(bunch, dt)",
                    "Volume.set_s1_from_s0(bunch, L)", "Beam(n, bunch, dt)", "BeamT(n, bunch, dz)",
                    "Bunch6d(mass, population, Q, P_ref, twiss, n, cut)", "ResistiveWallWake(radius, material)",
                    "SpaceCharge_Field_LongCylinder(bunch, Nx, Ny, Nz, Nv, R)", "ShortRangeWakefield(a, g, L, ncells)",
                    "BeamLoadingSW(field, Q, r_Q, cells, m0, q0, x_inj)"):
        assert reached in labels, reached


def test_non_finite_numbers_are_refused_naming_the_value(walked):
    cases, _ = walked
    silent, wrong_type, unnamed = [], [], []
    for label, param, value, outcome in cases:
        if value == 0.0 or math.isfinite(value):
            continue
        if outcome == "accepted":
            if not meaningful(label, param, value):
                silent.append((label, param, value))
        elif not isinstance(outcome, ValueError):
            wrong_type.append((label, param, value, type(outcome).__name__, str(outcome)[:100]))
        elif ("nan" if math.isnan(value) else "inf") not in str(outcome).lower():
            unnamed.append((label, param, value, str(outcome)[:100]))
    assert not silent, silent
    assert not wrong_type, wrong_type
    assert not unnamed, unnamed


def test_zero_is_accepted_or_refused_as_a_value(walked):
    cases, _ = walked
    others = [(label, param, type(o).__name__, str(o)[:100]) for label, param, value, o in cases
              if value == 0.0 and o != "accepted" and not isinstance(o, ValueError)]
    assert not others, others


def test_meaningful_non_finite_values_keep_their_meaning():
    q = Q.Quadrupole(1.0, math.nan, 0.5)
    assert q.needs_autophase()
    d = Q.Drift(1.0)
    d.set_width(math.inf)
    assert d.get_width() == math.inf
    with pytest.raises(ValueError, match=r"in method 'Element_set_width', argument 2: width = -inf must be a finite"):
        d.set_width(-math.inf)
    assert d.get_width() == math.inf  # nothing changed
    with pytest.raises(ValueError, match="resolution = nan"):
        Q.Bpm(1.0, math.nan)
    bpm = Q.Bpm(1.0, 0.1, 0.2)
    with pytest.raises(ValueError, match="Bpm: the resolution -1 mm must be finite and not negative"):
        bpm.set_resolution(-1.0)  # an rms noise is not negative
    with pytest.raises(ValueError, match="Bpm: the time resolution -2 mm/c must be finite and not negative"):
        Q.Bpm(1.0, 0.1, -2.0)
    assert (bpm.get_resolution(), bpm.get_resolution_t()) == (0.1, 0.2)
    bunch = protons()  # at S = 0.5 m
    own, at_nan = Q.Bunch6dT(bunch), Q.Bunch6dT(bunch, math.nan)
    assert at_nan.get_phase_space("%Z") == pytest.approx(own.get_phase_space("%Z")) == [[500.0], [500.0]]
    with pytest.raises(ValueError, match=r"in method 'new_Bunch6dT', argument 2: S = inf must be a finite"):
        Q.Bunch6dT(bunch, math.inf)
    laser = Q.LaserBeam()
    laser.R = 0.1
    laser.R = math.nan  # not set again, as at first
    with pytest.raises(ValueError, match="uninitialized laser spot radius"):
        laser.check_R()
    laser.R = 0.1
    laser.set_zRx(0.0)  # a Rayleigh length of 0: an infinite quality factor, which may be set back
    laser.M2x = laser.M2x
    assert laser.M2x == math.inf


def working_generator():
    g = Q.Bunch6dT_Generator()
    g.q_total, g.ref_ekin, g.sig_x, g.sig_y, g.sig_z = 1.0, 1.0, 1.0, 1.0, 1.0
    g.nemit_x, g.nemit_y, g.sig_ekin = 1.0, 1.0, 1.0
    return g


# The generator's numbers are attributes of a record, checked when a bunch is drawn from it; the
# ones written from the species (charge, mass, p_ref, nmacro) are outputs.
GENERATOR_NUMBERS = sorted(name for name in dir(Q.Bunch6dT_Generator()) if not name.startswith("_")
                           and isinstance(getattr(Q.Bunch6dT_Generator(), name), float)
                           and name not in ("charge", "mass", "p_ref", "nmacro"))


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_every_generator_number_that_is_not_finite_is_refused(value):
    assert len(Q.Bunch6dT(working_generator(), 10)) == 10
    for name in GENERATOR_NUMBERS:
        g = working_generator()
        setattr(g, name, value)
        with pytest.raises(ValueError, match=re.escape(f"Bunch6dT_Generator: {name} = {value}")):
            Q.Bunch6dT(g, 10)


def drift_volume():
    """A 1 m drift between the planes z = 0 and 1 m."""
    volume = Q.Volume()
    volume.add(Q.Drift(1.0), 0.0, 0.0, 0.0)
    volume.set_s0(0.0)
    volume.set_s1(1.0)
    return volume


# Records whose numbers the call that reads them checks: (class) -> (a working record, the call).
READ_BY = {
    "Bunch6d_twiss": (OBJECTS["Bunch6d_twiss"], lambda t: Q.Bunch6d(Q.cvar.protonmass, 1.0, 1.0, 1000.0, t, 10)),
    "Bunch6dT_twiss": (OBJECTS["Bunch6dT_twiss"], lambda t: Q.Bunch6dT(Q.cvar.protonmass, 1.0, 1.0, 1000.0, t, 10)),
    "TrackingOptions": (Q.TrackingOptions, lambda o: drift_volume().track(OBJECTS["Bunch6dT"](), o)),
    "Volume": (drift_volume, lambda v: v.track(OBJECTS["Bunch6dT"]())),
}
# Records of results, which no call reads (statistics are NaN without a good particle), and the
# generator, whose numbers test_every_generator_number_that_is_not_finite_is_refused walks.
NOT_WALKED = RECORDS | {"Bunch6d_info", "Bunch6dT_info", "Bunch6dT_Generator"}
# Owners that no constructor without arguments makes.
OWNERS = {"ToroidalHarmonics": lambda: Q.ToroidalHarmonics(1.0, 0.5)}
LASER_UNSET = {"tLaser_IP", "R", "Rx", "Ry", "M2x", "M2y", "P", "lambda_e"}  # NaN: not set, as at first


def meaningful_attribute(cls, name, value):
    """A non-finite attribute value with a documented meaning."""
    if cls == "LaserBeam":
        # NaN: not set; +inf quality factors: what a Rayleigh length of 0 gives
        return name in LASER_UNSET if math.isnan(value) else value > 0 and name in ("M2", "M2x", "M2y")
    if cls in ("TrackingOptions", "Volume"):  # a step left to the volume, no time limit
        return (name == "dt_mm" and math.isinf(value)) or (name, value) in (("t_max_mm", math.inf),
                                                                          ("t_min_mm", -math.inf))
    return False


def attribute_walk():
    """(class, attribute, value, outcome where set, outcome where read) of every trial of every
    number attribute; an outcome is 'accepted', the exception, or None (not read)."""
    cases, unreached = [], []
    for name, cls in sorted(vars(Q).items()):
        if not (isinstance(cls, type) and cls.__module__ == "Quolvar" and hasattr(cls, "thisown")) \
                or name.startswith("_") or name in NOT_WALKED:
            continue
        attributes = [a for a in dir(cls) if isinstance(getattr(cls, a), property) and getattr(cls, a).fset
                      and a != "thisown"]
        if not attributes:
            continue
        make = READ_BY.get(name, (OBJECTS.get(name) or OWNERS.get(name) or cls,))[0]
        try:
            numbers = [a for a in attributes if isinstance(getattr(make(), a), float)]
        except Exception:  # noqa: BLE001 - an owner no trial makes
            unreached.append(name)
            continue
        for attribute, value in itertools.product(numbers, (math.nan, math.inf, -math.inf)):
            owner = make()
            before = getattr(owner, attribute)
            try:
                setattr(owner, attribute, value)
                at_set = "accepted"
            except Exception as e:  # noqa: BLE001 - every exception is judged below
                at_set = e
                assert getattr(owner, attribute) == before or math.isnan(before), (name, attribute)  # unchanged
            at_read = None
            if at_set == "accepted" and name in READ_BY:
                try:
                    READ_BY[name][1](owner)
                    at_read = "accepted"
                except Exception as e:  # noqa: BLE001
                    at_read = e
            cases.append((name, attribute, value, at_set, at_read))
    return cases, unreached


def test_non_finite_attributes_are_refused_where_set_or_where_read():
    cases, unreached = attribute_walk()
    assert not unreached, unreached
    assert {"Bunch6d", "Bunch6dT", "LaserBeam", "ToroidalHarmonics", "Volume", "TrackingOptions",
            "Bunch6d_twiss"} <= {c[0] for c in cases}
    silent, wrong = [], []
    for name, attribute, value, at_set, at_read in cases:
        outcome = at_read if at_read is not None else at_set
        if outcome == "accepted":
            if not meaningful_attribute(name, attribute, value):
                silent.append((name, attribute, value))
        elif not (isinstance(outcome, ValueError) and re.search(rf"'?{attribute}'? = {value}", str(outcome))):
            wrong.append((name, attribute, value, type(outcome).__name__, str(outcome)[:100]))
    assert not silent, silent  # taken, with no meaning
    assert not wrong, wrong  # refused without naming the attribute and the value, or not as a ValueError


# Methods that move or correct what they are called on, with the number they must refuse; the
# object is checked unchanged after the refusal.
def _plasma():
    return Q.Plasma(1.0, 0.01, 0.02, 1e14, 0.0, 0.04, 1.7e-4)


MOVING_CALLS = {
    "Bunch6d.drift": (protons, lambda b, v: b.drift(v), lambda b: b.get_phase_space()),
    "Bunch6d.displaced": (protons, lambda b, v: b.displaced(0.0, 0.0, 0.0, 0.0, 0.0, v, 0.0), lambda b: b.get_phase_space()),
    "Bunch6dT.drift": (OBJECTS["Bunch6dT"], lambda b, v: b.drift(v), lambda b: b.get_phase_space()),
    "Bunch6dT.displaced": (OBJECTS["Bunch6dT"], lambda b, v: b.displaced(v, 0.0, 0.0), lambda b: b.get_phase_space()),
    "Plasma.advect": (_plasma, lambda p, v: p.advect(v), lambda p: p.get_density_mesh()),
    "Lattice.orbit_correction": (Q.Lattice, lambda lat, v: lat.orbit_correction(protons(), v), lambda lat: lat.get_length()),
}


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("label", sorted(MOVING_CALLS))
def test_moving_calls_refuse_numbers_that_are_not_finite(label, value):
    make, call, state = MOVING_CALLS[label]
    thing = make()
    before = np.array(state(thing), dtype=float)
    with pytest.raises(ValueError, match=r"must be a finite number"):
        call(thing, value)
    np.testing.assert_array_equal(np.array(state(thing), dtype=float), before)
