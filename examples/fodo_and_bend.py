"""A FODO channel and a bend: 100 MeV/c electrons matched to the periodic Twiss functions of
the cell, tracked through three cells, two bending cells (the second drift of each replaced by
a 0.1 rad sector bend of the same length) and two more cells.

Run with `make demo`. Writes fodo_envelope.png (rms beam sizes along the line, from the
transport table) and fodo_phase_space.png (horizontal phase space and the dispersion that the
bend leaves), and prints the periodic beta function computed from the optics and measured on the
tracked beam.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
Pc, charge = 100.0, -1.0  # [MeV/c], [e]
P_over_Q = Pc / charge
Lq, Ld, k1 = 0.2, 1.0, 8.0  # [m], [m], [1/m^2] (QF focuses in x)


def thick(K, L):
    s = np.sqrt(abs(K))
    if K > 0:
        return np.array([[np.cos(s * L), np.sin(s * L) / s], [-s * np.sin(s * L), np.cos(s * L)]])
    return np.array([[np.cosh(s * L), np.sinh(s * L) / s], [s * np.sinh(s * L), np.cosh(s * L)]])


def periodic_twiss(M):
    cos_mu = 0.5 * np.trace(M)
    sin_mu = np.sign(M[0, 1]) * np.sqrt(1.0 - cos_mu**2)
    return M[0, 1] / sin_mu, (M[0, 0] - M[1, 1]) / (2.0 * sin_mu)  # beta [m], alpha


drift = np.array([[1.0, Ld], [0.0, 1.0]])
Mx = drift @ thick(-k1, Lq) @ drift @ thick(k1, Lq)
My = drift @ thick(k1, Lq) @ drift @ thick(-k1, Lq)
(beta_x, alpha_x), (beta_y, alpha_y) = periodic_twiss(Mx), periodic_twiss(My)

cell = Quolvar.Lattice()
cell.append(Quolvar.Quadrupole(Lq, P_over_Q, k1))
cell.append(Quolvar.Drift(Ld))
cell.append(Quolvar.Quadrupole(Lq, P_over_Q, -k1))
cell.append(Quolvar.Drift(Ld))

bend_cell = Quolvar.Lattice()
bend_cell.append(Quolvar.Quadrupole(Lq, P_over_Q, k1))
bend_cell.append(Quolvar.Drift(Ld))
bend_cell.append(Quolvar.Quadrupole(Lq, P_over_Q, -k1))
bend_cell.append(Quolvar.SBend(Ld, 0.1, P_over_Q))

line = Quolvar.Lattice()
for part in [cell] * 3 + [bend_cell] * 2 + [cell] * 2:
    line.append(part)
line.set_tt_nsteps(400)  # samples inside the elements too, for a smooth envelope

# a Gaussian beam on the periodic ellipses, emittance 1 mm mrad, 0.5 % momentum spread
rng = np.random.default_rng(1)
n, eps = 20000, 1.0  # [mm mrad]
X = np.zeros((n, 6))
for col, beta, alpha in ((0, beta_x, alpha_x), (2, beta_y, alpha_y)):
    u, v = rng.standard_normal(n), rng.standard_normal(n)
    X[:, col] = np.sqrt(eps * beta) * u
    X[:, col + 1] = np.sqrt(eps / beta) * (v - alpha * u)
X[:, 5] = Pc * (1.0 + 0.005 * rng.standard_normal(n))
beam = Quolvar.Bunch6d(c.electronmass, 1e9, charge, X)

out = line.track(beam)
table = line.get_transport_table("%S %sigma_x %sigma_y")
S, sx, sy = table[:, 0], table[:, 1], table[:, 2]

# beta measured at the end of the first cell: sigma^2 / eps of the tracked beam
at = np.argmin(np.abs(S - (2 * Lq + 2 * Ld)))
print(f"periodic beta_x = {beta_x:.4f} m from the optics, {sx[at]**2 / eps:.4f} m from tracking")
print(f"periodic beta_y = {beta_y:.4f} m from the optics, {sy[at]**2 / eps:.4f} m from tracking")
print(f"line length {line.get_length():.3f} m, {out.size()} of {n} particles through")

fig, ax = plt.subplots(figsize=(7, 3.5))
ax.plot(S, sx, label=r"$\sigma_x$")
ax.plot(S, sy, label=r"$\sigma_y$")
Lc = 2 * Lq + 2 * Ld
for i, cell_start in enumerate((3 * Lc, 4 * Lc)):
    ax.axvspan(cell_start + Lc - Ld, cell_start + Lc, color="0.9", label="bends" if i == 0 else None)
ax.set_xlabel("S [m]")
ax.set_ylabel("rms size [mm]")
ax.legend()
fig.tight_layout()
fig.savefig("fodo_envelope.png", dpi=120)
print("wrote fodo_envelope.png")

P = out.get_phase_space("%x %xp %Pc")
fig, (a1, a2) = plt.subplots(1, 2, figsize=(8, 3.5))
a1.scatter(P[:, 0], P[:, 1], s=1, alpha=0.3)
a1.set_xlabel("x [mm]")
a1.set_ylabel("x' [mrad]")
a2.scatter(1e3 * (P[:, 2] / Pc - 1.0), P[:, 0], s=1, alpha=0.3)
a2.set_xlabel(r"$\delta$ [permille]")
a2.set_ylabel("x [mm]")
fig.tight_layout()
fig.savefig("fodo_phase_space.png", dpi=120)
print("wrote fodo_phase_space.png")
