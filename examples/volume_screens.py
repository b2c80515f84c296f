"""A field map and two screens in a volume: a ring of protons through a solenoid.

The solenoid's field, Bz(z) = B0 sin^4(pi z / L) on the axis and its paraxial expansion off it,
is given as (Br, Bz) on an (r, z) grid (Static_Magnetic_FieldMap_2d_CINT) and placed in a
Volume, where the particles are tracked in time. Two screens, 0.2 m and 0.5 m after the
solenoid, record the protons as they cross. A ring of 100 MeV/c protons entering parallel to the
axis leaves turned by the Larmor angle and focused (the solenoid is a lens of focal length
1/f = int (Bz / 2 B rho)^2 dz). The example compares the positions on both screens with an
independent fourth-order Runge-Kutta integration of the same field in z, and the ring's turn
with Busch's theorem, theta = -int Bz dz / (2 B rho).

Writes volume_screens.png: the ring at the entrance and on both screens.
"""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import Quolvar

B0, L, Pc = 2.0, 0.3, 100.0        # [T], [m], [MeV/c] protons
Brho = Pc * 1e6 / Quolvar.cvar.clight  # [T m]
k = math.pi / L
screens_at = (L + 0.2, L + 0.5)    # [m] the screens' planes


def profile(z):
    """On-axis Bz [T] and its first three derivatives [T/m^n] at z [m] (zero outside 0..L)."""
    inside = (z >= 0) & (z <= L)
    s2, s4, c2, c4 = np.sin(2 * k * z), np.sin(4 * k * z), np.cos(2 * k * z), np.cos(4 * k * z)
    return tuple(np.where(inside, f, 0.0) for f in (B0 * (3 - 4 * c2 + c4) / 8, B0 * k * (s2 - s4 / 2),
                                                   2 * B0 * k**2 * (c2 - c4), 4 * B0 * k**3 * (2 * s4 - s2)))


def paraxial(r, z):
    """(Br, Bz) [T] at radius r [m] and z [m]."""
    b0, b1, b2, b3 = profile(z)
    return -b1 * r / 2 + b3 * r**3 / 16, b0 - b2 * r**2 / 4


hr, hz = 0.5e-3, 1e-3
r = np.arange(0.0, 0.0105, hr)
z = np.arange(0.0, L + hz / 2, hz)
Br, Bz = paraxial(r[None, :], z[:, None])
solenoid = Quolvar.Static_Magnetic_FieldMap_2d_CINT(Br, Bz, hr, hz)

volume = Quolvar.Volume()
volume.add_ref(solenoid, 0.0, 0.0, 0.0)
screens = [Quolvar.Screen() for _ in screens_at]
for screen, zs in zip(screens, screens_at):
    volume.add_ref(screen, 0.0, 0.0, zs)       # placed at z [m] on the axis
volume.set_s1(screens_at[-1] + 0.01)          # the exit plane just behind the last screen [m]

angles = np.linspace(0.0, 2 * math.pi, 16, endpoint=False)
r0 = 3.0                                      # [mm]
ring = np.zeros((angles.size, 6))
ring[:, 0], ring[:, 2], ring[:, 5] = r0 * np.cos(angles), r0 * np.sin(angles), Pc
options = Quolvar.TrackingOptions()
options.dt_mm = 1.0                           # [mm/c] time step
volume.track(Quolvar.Bunch6d(Quolvar.cvar.protonmass, 1.0, 1.0, ring), options)
recorded = [screen.get_bunch().get_phase_space("%x %y") for screen in screens]  # [mm]


# Independent check: the same field, integrated along z by RK4 for one particle of the ring.
def rk4_path(x0, y0, planes, steps_per_m=4000):
    """Positions [mm] at the given planes z [m]; momentum conserved in a static magnetic field."""
    c_MeV = Quolvar.cvar.clight * 1e-6        # [MeV/c per T m]
    u = np.array([x0 * 1e-3, y0 * 1e-3, 0.0, 0.0, Pc])  # x, y [m], px, py, pz [MeV/c]

    def field(x, y, zz):
        rr = math.hypot(x, y)
        br, bz = paraxial(np.array(rr), np.array(zz))
        cx, sy = (x / rr, y / rr) if rr > 0 else (0.0, 0.0)
        return np.array([br * cx, br * sy, bz])

    def f(zz, u):
        p, B = u[2:], field(u[0], u[1], zz)
        return np.concatenate([p[:2] / p[2], c_MeV * np.cross(p, B) / p[2]])

    out, zz = [], 0.0
    for zp in planes:
        n = max(1, int(round((zp - zz) * steps_per_m)))
        h = (zp - zz) / n
        for _ in range(n):
            k1 = f(zz, u)
            k2 = f(zz + h / 2, u + h / 2 * k1)
            k3 = f(zz + h / 2, u + h / 2 * k2)
            k4 = f(zz + h, u + h * k3)
            u, zz = u + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4), zz + h
        out.append(u[:2] * 1e3)
    return out


expected = rk4_path(r0, 0.0, screens_at)  # the first particle of the ring (angle 0)
busch = -(3 * L / 8 * B0) / (2 * Brho)    # [rad]; int sin^4 = 3L/8
focal = 1.0 / (35 / 128 * L * (B0 / (2 * Brho)) ** 2)  # [m]; int sin^8 = 35L/128
for zs, P, e in zip(screens_at, recorded, expected):
    turn = np.angle((P[:, 0] + 1j * P[:, 1]) / (ring[:, 0] + 1j * ring[:, 2])).mean()
    print(f"screen at z = {zs:.2f} m: particle 0 at ({P[0, 0]:.5f}, {P[0, 1]:.5f}) mm, "
          f"RK4 ({e[0]:.5f}, {e[1]:.5f}) mm; the ring turned by {math.degrees(turn):.3f} deg, "
          f"radius {np.hypot(P[:, 0], P[:, 1]).mean():.4f} mm")
print(f"Busch's theorem: {math.degrees(busch):.3f} deg; thin-lens focal length {focal:.3f} m")

fig, ax = plt.subplots(figsize=(5.5, 5))
ax.plot(ring[:, 0], ring[:, 2], "o", mfc="none", color="k", label="entrance")
for (zs, P), m in zip(zip(screens_at, recorded), ("s", "^")):
    ax.plot(P[:, 0], P[:, 1], m, label=f"screen at z = {zs:.1f} m")
ax.plot([e[0] for e in expected], [e[1] for e in expected], "k+", ms=12, label="RK4, particle 0")
ax.set_aspect("equal")
ax.set_xlabel("x [mm]")
ax.set_ylabel("y [mm]")
ax.set_title("a ring of protons through a 2 T solenoid map")
ax.legend(fontsize=8, loc="lower left")
fig.tight_layout()
fig.savefig("volume_screens.png", dpi=120)
print("wrote volume_screens.png")
