"""Inverse Compton scattering: a 100 MeV, 100 pC electron bunch crosses the default laser pulse
(28 mJ, 5 ps rms, 1030 nm, 30 mrad crossing angle) focused to 50 um rms.

Writes inverse_compton.png (the photon spectrum, and photon energy against emission angle, which
follows E = E_max / (1 + gamma^2 theta^2)), and prints the photons scattered per electron, from
tracking and from the luminosity of two Gaussian beams crossing at a small angle, and the
highest photon energy against the Compton edge.
"""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
me = c.electronmass
Pc = 100.0                   # [MeV/c]
sigma_r, sigma_p = 0.02, 0.05  # [mm], [mrad]
sigma_t = 0.3                # [mm/c], 1 ps
n = 5000

rng = np.random.default_rng(2024)
X = np.zeros((n, 6))
X[:, 0] = sigma_r * rng.standard_normal(n)
X[:, 1] = sigma_p * rng.standard_normal(n)
X[:, 2] = sigma_r * rng.standard_normal(n)
X[:, 3] = sigma_p * rng.standard_normal(n)
X[:, 4] = sigma_t * rng.standard_normal(n)
X[:, 5] = Pc
electrons = Quolvar.Bunch6d(me, 100 * c.pC, -1.0, X)

laser = Quolvar.LaserBeam()
laser.R = 0.05  # [mm] rms spot radius at the waist
lattice = Quolvar.Lattice()
lattice.append(laser)
out = lattice.track(electrons)

table = out.get_phase_space("%xp %yp %Pc %m %N", "all")
photons = table[table[:, 3] == 0.0]
N_e = 100 * c.pC
per_electron = photons[:, 4].sum() / N_e

# Luminosity of the crossing: sigma_T N_gamma / (2 pi (R^2 + sigma_r^2)), reduced by the 30 mrad
# crossing angle, over which the pulse drifts across the beam by alpha sigma_z / 2 (the growth of
# the spot over its Rayleigh length, 7.6 mm, about the meeting points lowers the yield by a
# further 1 %).
sigma_T = 66.52458735142577e-24      # [mm^2]
E_laser = 1239.8419843320025 / 1030  # [eV]
N_gamma = 28.0 / E_laser * 6241509074460763
sigma_z = 5.0 * 0.299792458          # [mm]
alpha = math.atan(30.0 / 1000.0)
w2 = laser.R**2 + sigma_r**2
expected = sigma_T * N_gamma / (2 * math.pi * w2) / math.sqrt(1 + (alpha * sigma_z / 2) ** 2 / w2)
print(f"photons per electron: {per_electron:.4e} from tracking, {expected:.4e} from the luminosity")

E = math.hypot(me, Pc)
gamma, beta = E / me, Pc / E
k = E_laser * 1e-6
edge = (gamma * (1 + beta)) ** 2 * k / (1 + 2 * gamma * (1 + beta) * k / me)
print(f"highest photon energy {photons[:, 2].max():.6f} MeV, Compton edge {edge:.6f} MeV")
print(f"{len(photons)} photon macro-particles, {electrons.size()} electrons")

theta = np.hypot(photons[:, 0], photons[:, 1]) * 1e-3  # [rad]
fig, (a, b) = plt.subplots(1, 2, figsize=(11, 4.2))
a.hist(photons[:, 2] * 1e3, bins=120, weights=photons[:, 4] / N_e, histtype="step")
a.axvline(edge * 1e3, color="k", ls=":", label="Compton edge")
a.set_xlabel("photon energy [keV]")
a.set_ylabel("photons per electron and bin")
a.legend()
b.plot(theta * gamma, photons[:, 2] * 1e3, ",", alpha=0.5)
g = np.linspace(0, 3, 200)
b.set_xlim(0, 3)
b.plot(g, edge * 1e3 / (1 + g**2), "k:", label="E_max / (1 + gamma^2 theta^2)")
b.set_xlabel("gamma theta")
b.set_ylabel("photon energy [keV]")
b.legend()
fig.tight_layout()
fig.savefig("inverse_compton.png", dpi=110)
print("wrote inverse_compton.png")
