// The reference mean energy loss of the tests, written from the PDG's review of the passage of
// particles through matter with its own constants, independently of the library: Bethe's formula
// with Sternheimer's density effect for heavy particles, the Rohrlich-Carlson (ICRU 37) forms for
// electrons and positrons, and the published Sternheimer parameters of the named media.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>

namespace bethe_reference {
  constexpr double K = 0.307075;          // [MeV cm^2/mol] 4 pi N_A r_e^2 m_e c^2
  constexpr double me = 0.51099895000;    // [MeV]
  constexpr double ln10 = 2.302585092994046;

  // A medium with its Sternheimer parameters as published (Sternheimer, Berger & Seltzer 1984,
  // reproduced in the PDG's tables of atomic and nuclear properties): C-bar, x0, x1, a, k, delta0.
  struct Medium {
    const char *name;
    double ZA, rho, I_eV;  // [mol/g], [g/cm^3], [eV]
    double C, x0, x1, a, k, delta0;
    double X0;             // [cm] radiation length
  };
  // Water's parameters are those of I = 75 eV (the library takes C-bar from its I of 79.7 eV).
  inline const Medium water{"water", 0.55509, 1.0, 79.7, 3.5017, 0.2400, 2.8004, 0.09116, 3.4773, 0.0, 36.08};
  inline const Medium air{"air", 0.49919, 0.001205, 85.7, 10.5961, 1.7418, 4.2759, 0.10914, 3.3994, 0.0,
                          30390.041493775927};
  inline const Medium liquid_hydrogen{"liquid_hydrogen", 1.0 / 1.008, 0.0708, 21.8, 3.2632, 0.4759, 1.9215, 0.13483,
                                      5.6249, 0.0, 890.4};
  inline const Medium lithium{"lithium", 0.43221, 0.534, 40.0, 3.1221, 0.1304, 1.6397, 0.95136, 2.4993, 0.14, 155.0};
  inline const Medium beryllium{"beryllium", 0.44384, 1.848, 63.7, 2.7847, 0.0592, 1.6922, 0.80392, 2.4339, 0.14, 35.28};
  inline const Medium titanium{"titanium", 22.0 / 47.867, 4.54, 233.0, 4.4450, 0.0957, 3.0386, 0.15643, 3.0302, 0.12,
                               3.56};
  inline const Medium tungsten{"tungsten", 74.0 / 183.84, 19.3, 727.0, 5.4059, 0.2167, 3.4960, 0.15509, 2.8447, 0.14,
                               0.3504};

  // Sternheimer's delta at beta gamma = bg.
  inline double delta(const Medium &m, double bg)
  {
    const double x = std::log10(bg);
    if (x < m.x0)
      return m.delta0 * std::pow(10.0, 2.0 * (x - m.x0));
    const double d = 2.0 * ln10 * x - m.C;
    return x < m.x1 ? d + m.a * std::pow(m.x1 - x, m.k) : d;
  }

  // The shell correction C/Z at beta gamma = bg >= 0.13 of an element of atomic number Z (Barkas
  // and Berger's fit, I in eV).
  inline double shell_over_Z(double I_eV, double Z, double bg)
  {
    const double e = 1 / (bg * bg);
    return ((0.422377 * e + 0.0304043 * e * e - 0.00038106 * e * e * e) * 1e-6 * I_eV * I_eV +
            (3.858019 * e - 0.1667989 * e * e + 0.00157955 * e * e * e) * 1e-9 * I_eV * I_eV * I_eV) / Z;
  }

  // Bloch's term of the stopping number for a charge Q at beta^2: -y^2 (1.202 - y^2 (1.042 - 0.855
  // y^2 + 0.343 y^4)), y = Q alpha / beta (the PDG review's series of -y^2 sum 1 / (n (n^2 + y^2))).
  inline double bloch(double Q, double beta2)
  {
    const double alpha = 7.2973525693e-3, y2 = Q * Q * alpha * alpha / beta2;
    return -y2 * (1.202 - y2 * (1.042 - 0.855 * y2 + 0.343 * y2 * y2));
  }

  // -dE/dx [MeV/m] (negative) of a heavy particle of mass [MeV/c^2], charge Q and momentum P
  // [MeV/c]; with_delta = false leaves the density effect out; shell_Z, when positive, the Z of the
  // shell correction subtracted from the stopping number, which then also takes Bloch's term.
  inline double heavy(const Medium &m, double mass, double Q, double P, bool with_delta = true, double shell_Z = 0.0)
  {
    const double E = std::hypot(mass, P), gamma = E / mass, beta2 = P * P / (E * E), bg2 = P * P / (mass * mass);
    const double r = me / mass, Tmax = 2 * me * bg2 / (1 + 2 * gamma * r + r * r), I = m.I_eV * 1e-6;
    const double d = with_delta ? delta(m, P / mass) : 0.0;
    const double C = shell_Z > 0.0 ? shell_over_Z(m.I_eV, shell_Z, P / mass) - bloch(Q, beta2) : 0.0;
    return -100 * m.rho * K * Q * Q * m.ZA / beta2 *
           (0.5 * std::log(2 * me * bg2 * Tmax / (I * I)) - beta2 - 0.5 * d - C);
  }

  // Collision loss [MeV/m] (negative) of an electron (Q < 0) or positron of kinetic energy T [MeV].
  inline double electron_collision(const Medium &m, double Q, double T)
  {
    const double t = T / me, b2 = t * (t + 2) / ((t + 1) * (t + 1)), ln2 = std::log(2.0);
    const double F = Q < 0 ? 1 - b2 + (t * t / 8 - (2 * t + 1) * ln2) / ((t + 1) * (t + 1))
                           : 2 * ln2 - b2 / 12 * (23 + 14 / (t + 2) + 10 / std::pow(t + 2, 2) + 4 / std::pow(t + 2, 3));
    const double I = m.I_eV * 1e-6 / me;
    return -100 * m.rho * K / 2 * m.ZA / b2 *
           (std::log(t * t * (t + 2) / (2 * I * I)) + F - delta(m, std::sqrt(t * (t + 2))));
  }

  // The high-energy radiative loss of an electron [MeV/m] (negative): E / X0.
  inline double electron_radiative_limit(const Medium &m, double T) { return -100 * (T + me) / m.X0; }
}

namespace bethe_reference {
  // The medium of a name of the library's table.
  inline const Medium &named(const std::string &name)
  {
    for (const Medium *m : {&water, &air, &liquid_hydrogen, &lithium, &beryllium, &titanium, &tungsten})
      if (name == m->name)
        return *m;
    throw std::invalid_argument("no reference medium " + name);
  }

  // Kinetic energy [MeV] of a proton of mass [MeV/c^2] after a path L [m] through the medium, by
  // RK4 on the loss in many steps (shell_Z as in heavy).
  inline double rk4_through(const Medium &m, double mass, double T, double L, int steps = 4000,
                            double shell_Z = 0.0)
  {
    auto rate = [&](double T_) { return heavy(m, mass, 1.0, std::sqrt(T_ * (T_ + 2 * mass)), true, shell_Z); };
    const double h = L / steps;
    for (int k = 0; k < steps; ++k) {
      const double k1 = rate(T), k2 = rate(T + 0.5 * h * k1), k3 = rate(T + 0.5 * h * k2), k4 = rate(T + h * k3);
      T += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
    }
    return T;
  }
}
