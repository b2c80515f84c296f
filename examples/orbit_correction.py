"""Orbit correction of a FODO line with misaligned quadrupoles.

Ten FODO cells of 1 GeV/c protons, a beam-position monitor and a steering corrector behind
every quadrupole (20 of each). The quadrupoles are displaced at random (0.2 mm rms in x and y),
which steers the beam off axis; one step of SVD orbit correction, with a response matrix measured
on the bunch centroid, brings it back.

Writes orbit_correction.png (monitor readings before and after the correction) and prints the
rms orbit before and after, the response matrix's shape and the corrector strengths it needed.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
Pc = 1000.0  # [MeV/c] protons: P/Q = 1000 MeV/c, B rho = 3.336 T m
Lq, Ld, k1 = 0.2, 0.5, 3.0  # [m], [m], [1/m^2] (QF focuses in x)

lattice = Quolvar.Lattice()
for cell in range(10):
    for sign in (+1, -1):
        lattice.append(Quolvar.Quadrupole(Lq, Pc, sign * k1))
        lattice.append(Quolvar.Drift(Ld))
        lattice.append(Quolvar.Bpm(0.0, 0.001))  # 1 um resolution
        lattice.append(Quolvar.Corrector())
        lattice.append(Quolvar.Drift(Ld))

Quolvar.rng_set_seed(2024)
lattice.scatter_elements("quadrupole", 0.2, 0.2, 0.0, 0.0, 0.0, 0.0)  # [mm], [mrad]

# A small Gaussian bunch on the design orbit.
twiss = Quolvar.Bunch6d_twiss()
twiss.emitt_x = twiss.emitt_y = 0.1  # [mm mrad] normalised
twiss.beta_x = twiss.beta_y = 2.0  # [m]
bunch = Quolvar.Bunch6d(c.protonmass, 1e9, 1.0, Pc, twiss, 2000)

S = np.array([bpm.get_S("center") for bpm in lattice.get_bpms()])  # [m]
lattice.track(bunch)
before = lattice.get_bpm_readings()  # [mm] (x, y) per monitor
corrected = lattice.orbit_correction(bunch)
after = lattice.get_bpm_readings()
strengths = lattice.get_correctors_strengths()  # [T mm]


def rms(a):
    return float(np.sqrt(np.mean(a**2)))


print(f"{lattice.get_nbpms()} monitors, {len(lattice.get_correctors())} correctors")
print(f"rms orbit before correction: {rms(before):.4f} mm")
print(f"rms orbit after correction: {rms(after):.4f} mm")
print(f"largest corrector strength: {np.abs(strengths).max():.4f} T mm")
print(f"{corrected.get_ngood()} of {bunch.size()} particles through")

fig, axes = plt.subplots(2, 1, sharex=True, figsize=(7, 5))
for axis, column, plane in zip(axes, (0, 1), "xy"):
    axis.plot(S, before[:, column], "o-", label="misaligned")
    axis.plot(S, after[:, column], "s-", label="corrected")
    axis.set_ylabel(f"{plane} [mm]")
    axis.grid(True)
axes[0].legend()
axes[1].set_xlabel("S [m]")
fig.tight_layout()
fig.savefig("orbit_correction.png", dpi=100)
print("wrote orbit_correction.png")
