"""Electron cooling: a proton beam's momentum spread shrinking in an electron cooler.

Protons of 20 MeV/c (relative momentum spread 2e-4) pass 40 times through a 5 m electron
cooler (density 1e15 per m^3, radius 10 mm, the default electron temperatures 0.04 eV
transverse and 1.7e-4 eV longitudinal). The electrons move a little faster than the protons:
as fast as protons of 5e-4 more momentum. Friction pulls every proton towards the electrons'
velocity, so the beam's mean momentum moves to the matched momentum and its spread shrinks.

While the protons' velocities stay well within the electrons' longitudinal velocity spread, the
friction force grows linearly with the velocity difference, F = -k (v - v_e): the mean offset
and the spread then decay exponentially at the same rate. The example fits both decays and
compares their cooling lengths.

The cooling-force tables are computed once per process at the first tracking (a few seconds).
Writes electron_cooling.png: mean offset and spread against the distance cooled.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
mp = c.protonmass
Pc0, spread, n, passes = 20.0, 2e-4, 2000, 40    # [MeV/c], relative rms, protons, passes
L, density, radius = 5.0, 1e15, 0.01              # [m], [1/m^3], [m]
p_match = Pc0 * (1 + 5e-4)                        # [MeV/c] protons as fast as the electrons
beta_e = p_match / np.hypot(p_match, mp)

rng = np.random.default_rng(3)
X = np.zeros((n, 6))
X[:, 0], X[:, 2] = rng.normal(0.0, 1.0, (2, n))    # [mm]
X[:, 1], X[:, 3] = rng.normal(0.0, 0.02, (2, n))   # [mrad]
X[:, 5] = Pc0 * (1 + spread * rng.standard_normal(n))
bunch = Quolvar.Bunch6d(mp, 1e9, 1.0, X)

cooler = Quolvar.ElectronCooler(L, radius, radius, density, beta_e)  # length, rx, ry [m], density, Vz [c]
cooler.set_nsteps(10)
line = Quolvar.Lattice()
line.append(cooler)

s, offset, rms = [], [], []
for k in range(passes + 1):
    P = bunch.get_phase_space("%Pc")[:, 0]
    s.append(k * L)
    offset.append(p_match - P.mean())
    rms.append(P.std())
    if k < passes:
        bunch = line.track(bunch)
s, offset, rms = np.array(s), np.array(offset), np.array(rms)

# exponential fits: log(value) against s
tau_offset = -1.0 / np.polyfit(s, np.log(offset), 1)[0]  # [m]
tau_spread = -1.0 / np.polyfit(s, np.log(rms), 1)[0]
print(f"after {s[-1]:.0f} m of cooling: mean offset {offset[0]:.5f} -> {offset[-1]:.5f} MeV/c, "
      f"rms spread {rms[0]:.5f} -> {rms[-1]:.5f} MeV/c")
print(f"cooling length: {tau_offset:.1f} m from the mean offset, {tau_spread:.1f} m from the spread")

fig, ax = plt.subplots(figsize=(6, 4))
ax.semilogy(s, offset * 1e3, "o", ms=4, label="offset from the matched momentum")
ax.semilogy(s, rms * 1e3, "s", ms=4, label="rms momentum spread")
ax.semilogy(s, offset[0] * 1e3 * np.exp(-s / tau_offset), "-", color="C0", lw=1)
ax.semilogy(s, rms[0] * 1e3 * np.exp(-s / tau_spread), "-", color="C1", lw=1)
ax.set_xlabel("distance in the cooler [m]")
ax.set_ylabel("momentum [keV/c]")
ax.set_title("20 MeV/c protons in a 1e15 m$^{-3}$ electron beam")
ax.legend()
fig.tight_layout()
fig.savefig("electron_cooling.png", dpi=120)
print("wrote electron_cooling.png")
