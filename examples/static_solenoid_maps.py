"""One solenoid field, three static field maps: on axis, in (r, z) and in 3-d.

The field is that of a short solenoid whose on-axis profile is Bz(z) = B0 sin^4(pi z / L); off
the axis it follows from the paraxial expansion. It is handed to Quolvar three ways: as the
on-axis profile (Static_Magnetic_FieldMap_1d_CINT), as (Br, Bz) on an (r, z) grid
(Static_Magnetic_FieldMap_2d_CINT) and as Bx, By, Bz on a 3-d mesh, from which the map computes
its magnetic potentials by FFT (Static_Magnetic_FieldMap). A ring of protons entering parallel
to the axis leaves turned about it by the Larmor angle -int Bz dz / (2 B rho) (Busch's
theorem), whatever the map. Writes static_solenoid_maps.png.
"""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

B0, L = 0.5, 0.3        # [T], [m]
Pc = 100.0              # [MeV/c] protons
Brho = Pc * 1e6 / Quolvar.cvar.clight  # [T m]
k = math.pi / L         # [1/m]


def profile(z):
    """On-axis Bz [T] and its first three derivatives [T/m^n] at z [m]."""
    s2, s4 = np.sin(2 * k * z), np.sin(4 * k * z)
    c2, c4 = np.cos(2 * k * z), np.cos(4 * k * z)
    return (B0 * (3 - 4 * c2 + c4) / 8, B0 * k * (s2 - s4 / 2), 2 * B0 * k**2 * (c2 - c4),
            4 * B0 * k**3 * (2 * s4 - s2))


def paraxial(r, z):
    """(Br, Bz) [T] at radius r [m] and z [m]."""
    b0, b1, b2, b3 = profile(z)
    return -b1 * r / 2 + b3 * r**3 / 16, b0 - b2 * r**2 / 4


hz = 1e-3
z = np.arange(0.0, L + hz / 2, hz)
onaxis = Quolvar.Static_Magnetic_FieldMap_1d_CINT(profile(z)[0], hz)

hr = 1e-3
r = np.arange(0.0, 0.0105, hr)
Br, Bz = paraxial(r[None, :], z[:, None])
rz = Quolvar.Static_Magnetic_FieldMap_2d_CINT(Br, Bz, hr, hz)

h3, hz3 = 1.5e-3, 3e-3
xy = np.arange(-12e-3, 12e-3 + h3 / 2, h3)
z3 = np.arange(0.0, L + hz3 / 2, hz3)
X, Y, Z = np.meshgrid(xy, xy, z3, indexing="ij")
R = np.hypot(X, Y)
Br3, Bz3 = paraxial(R, Z)
with np.errstate(invalid="ignore", divide="ignore"):
    cos_t, sin_t = np.where(R > 0, X / R, 0.0), np.where(R > 0, Y / R, 0.0)
mesh3d = Quolvar.Static_Magnetic_FieldMap(Br3 * cos_t, Br3 * sin_t, Bz3, xy[0], xy[0], h3, h3, hz3)
print(f"3-d map: {mesh3d.get_nx():.0f} x {mesh3d.get_ny():.0f} x {mesh3d.get_nz():.0f} nodes, "
      f"div B at the centre {mesh3d.get_divB(0.0, 0.0, 1e3 * L / 2):.1e} T/mm")

# a ring of protons at 3 mm, parallel to the axis
angles = np.linspace(0.0, 2 * math.pi, 12, endpoint=False)
ring = np.zeros((angles.size, 6))
ring[:, 0], ring[:, 2], ring[:, 5] = 3.0 * np.cos(angles), 3.0 * np.sin(angles), Pc
bunch = Quolvar.Bunch6d(Quolvar.cvar.protonmass, 1.0, 1.0, ring)

busch = -(3 * L / 8 * B0) / (2 * Brho)  # [rad]; int sin^4 = 3L/8
print(f"Busch's theorem: the ring turns by {math.degrees(busch):.4f} deg")
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 4))
ax1.plot(z * 1e3, profile(z)[0])
ax1.set_xlabel("z [mm]")
ax1.set_ylabel("on-axis Bz [T]")
ax2.plot(ring[:, 0], ring[:, 2], "ko", label="entrance")
# The three maps put the ring on the same points: large hollow, medium and small markers
# keep every series visible.
styles = {"on-axis": dict(marker="o", ms=11, mfc="none", ls="none"), "(r, z)": dict(marker="s", ms=6, mfc="none", ls="none"),
          "3-d": dict(marker="x", ms=5, ls="none")}
for name, element in (("on-axis", onaxis), ("(r, z)", rz), ("3-d", mesh3d)):
    element.set_odeint_algorithm("rk4")
    element.set_nsteps(300)
    lattice = Quolvar.Lattice()
    lattice.append(element)
    out = lattice.track(bunch).get_phase_space("%x %y")
    turn = np.angle((out[:, 0] + 1j * out[:, 1]) / (ring[:, 0] + 1j * ring[:, 2]))
    print(f"{name} map: the ring turns by {math.degrees(turn.mean()):.4f} deg "
          f"(spread {math.degrees(turn.std()):.1e} deg)")
    ax2.plot(out[:, 0], out[:, 1], label=f"exit, {name} map", **styles[name])
ax2.set_aspect("equal")
ax2.set_xlabel("x [mm]")
ax2.set_ylabel("y [mm]")
ax2.legend(fontsize=8)
fig.tight_layout()
fig.savefig("static_solenoid_maps.png", dpi=120)
print("wrote static_solenoid_maps.png")
