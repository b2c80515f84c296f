"""Beam lines from a twiss table: a FODO channel of four cells is written as a TFS twiss
file (with its optics, which an optics program would have computed), read back twice - as a
Lattice of quadrupoles, drifts and monitors, and as a TransferLine that moves the particles by the
file's Twiss functions alone - and a matched 1 GeV/c proton beam is tracked through both.

Writes twiss_tables.png (beta_x along the channel: the file's values at the element exits and
the beam measured in the lattice) and prints the beta functions of the file and of the two
tracked beams at the end of the channel.
"""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

c = Quolvar.cvar
Pc = 1000.0  # [MeV/c]
Lq, Ld, K1L = 0.3, 0.75, 0.3  # [m], [m], [1/m]


def thick(K, L):
    if K == 0.0:
        return np.array([[1.0, L], [0.0, 1.0]])
    s = np.sqrt(abs(K))
    if K > 0:
        return np.array([[np.cos(s * L), np.sin(s * L) / s], [-s * np.sin(s * L), np.cos(s * L)]])
    return np.array([[np.cosh(s * L), np.sinh(s * L) / s], [s * np.sinh(s * L), np.cosh(s * L)]])


def twiss_matrix(beta, alpha):
    return np.array([[beta, -alpha], [-alpha, (1 + alpha**2) / beta]])


def periodic(M):
    cos_mu = 0.5 * np.trace(M)
    sin_mu = np.sign(M[0, 1]) * np.sqrt(1.0 - cos_mu**2)
    return twiss_matrix(M[0, 1] / sin_mu, (M[0, 0] - M[1, 1]) / (2.0 * sin_mu))


cell = [("QF", "QUADRUPOLE", Lq, K1L), ("D", "DRIFT", Ld, 0.0), ("BPM", "MONITOR", 0.0, 0.0),
        ("D", "DRIFT", Ld, 0.0), ("QD", "QUADRUPOLE", Lq, -K1L), ("D", "DRIFT", 2 * Ld, 0.0)]
maps = [[thick(sign * k1l / L if L > 0 else 0.0, L) for (_, _, L, k1l) in cell] for sign in (1, -1)]
T, mu_cell = [], []
for plane in (0, 1):
    M = np.eye(2)
    for m in maps[plane]:
        M = m @ M
    T.append(periodic(M))
    mu_cell.append(np.arccos(0.5 * np.trace(M)) / (2 * np.pi))
T0 = [t.copy() for t in T]

# the twiss file: S and optics at each element's exit, phase advances in units of 2 pi
lines = ['@ NAME %08s "FODO"', "@ PC %le 1.0", "@ CHARGE %le 1",
         "* NAME KEYWORD S L K1L BETX ALFX MUX BETY ALFY MUY",
         "$ %s %s %le %le %le %le %le %le %le %le %le",
         f'"START" MARKER 0 0 0 {T[0][0, 0]} {-T[0][0, 1]} 0 {T[1][0, 0]} {-T[1][0, 1]} 0']
S, mu, file_beta = 0.0, [0.0, 0.0], [T[0][0, 0]]
for _ in range(4):
    for i, (name, kind, L, k1l) in enumerate(cell):
        for plane in (0, 1):
            m = maps[plane][i]
            # tan(dmu) = m12 / (beta m11 - alpha m12), T[0, 1] = -alpha
            mu[plane] += np.arctan2(m[0, 1], T[plane][0, 0] * m[0, 0] + T[plane][0, 1] * m[0, 1]) / (2 * np.pi)
            T[plane] = m @ T[plane] @ m.T
        S += L
        file_beta.append(T[0][0, 0])
        lines.append(f'"{name}" {kind} {S} {L} {k1l} {T[0][0, 0]} {-T[0][0, 1]} {mu[0]} '
                     f"{T[1][0, 0]} {-T[1][0, 1]} {mu[1]}")
with open("fodo.tfs", "w") as f:
    f.write("\n".join(lines) + "\n")

lattice = Quolvar.Lattice("fodo.tfs")
line = Quolvar.Lattice()
line.append(Quolvar.TransferLine("fodo.tfs"))  # reference momentum 1 GeV/c from the file

# a Gaussian beam on the periodic ellipses, geometric emittance 1 mm mrad, on momentum
rng = np.random.default_rng(3)
n, eps = 20000, 1.0
X = np.zeros((n, 6))
for col, t in ((0, T0[0]), (2, T0[1])):
    beta, alpha = t[0, 0], -t[0, 1]
    u, v = rng.standard_normal(n), rng.standard_normal(n)
    X[:, col] = np.sqrt(eps * beta) * u
    X[:, col + 1] = np.sqrt(eps / beta) * (v - alpha * u)
X[:, 5] = Pc
beam = Quolvar.Bunch6d(c.protonmass, 1e9, 1.0, X)
info_in = beam.get_info()

through_lattice = lattice.track(beam)
table = lattice.get_transport_table("%S %beta_x")
through_line = line.track(beam)

print(f"{len(lattice)} elements, {lattice.get_length():.2f} m; phase advance per cell "
      f"{mu_cell[0]:.4f} (x), {mu_cell[1]:.4f} (y) x 2 pi; in the file {mu[0] / 4:.4f}, {mu[1] / 4:.4f}")
print(f"beta_x at the entrance: {T0[0][0, 0]:.4f} m in the file, {info_in.beta_x:.4f} m in the beam")
for name, out in (("lattice", through_lattice), ("transfer line", through_line)):
    i = out.get_info()
    print(f"beta_x at the exit: {T[0][0, 0]:.4f} m in the file, {i.beta_x:.4f} m after the {name}")
    print(f"beta_y at the exit: {T[1][0, 0]:.4f} m in the file, {i.beta_y:.4f} m after the {name}")

fig, ax = plt.subplots(figsize=(7, 3.5))
ax.plot(table[:, 0], table[:, 1], "-", label="tracked beam (lattice)")
ax.plot(np.concatenate(([0.0], np.cumsum([L for _ in range(4) for (_, _, L, _) in cell]))), file_beta, "o",
        ms=3, label="twiss file")
ax.set_xlabel("S [m]")
ax.set_ylabel(r"$\beta_x$ [m]")
ax.legend()
fig.tight_layout()
fig.savefig("twiss_tables.png", dpi=120)
print("wrote twiss_tables.png")
