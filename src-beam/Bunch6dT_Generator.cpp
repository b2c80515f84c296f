// Validation and completion of the generator record: names, species, position sizes, and
// (after the positions are sampled) the momentum parameters.
#include "Bunch6dT_Generator.hh"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "constants.hh"
#include "messages.hh"

namespace {
  // The ratio of a uniform distribution's half width to its rms, used in both directions to turn
  // an rms into a length and back; sig = 1 gives l = 1.732, and l = 3.464 gives sig = 2.
  constexpr double sqrt_3 = 1.7320508075688772;
  // The ratio of a uniformly filled ellipsoid's semi-axis to its rms along that axis; sig = 2 mm
  // gives l = 4.472 mm.
  constexpr double sqrt_5 = 2.23606797749979;

  // Every overload logs an Argument error and returns false, so a caller can write return
  // fail(...) or ok = fail(...), and a refusal always turns the result false.
  bool fail(const char *message)
  {
    Quolvar::error(Quolvar::ErrorKind::Argument) << message;
    return false;
  }

  // For messages built at run time from the record's values.
  bool fail(const std::string &message)
  {
    Quolvar::error(Quolvar::ErrorKind::Argument) << message;
    return false;
  }

  // The refusal's line, then one that names the fields with their values and units, what is
  // wrong and what is accepted.
  bool fail(const std::string &message, const std::string &detail)
  {
    // The detail strings are built without a newline, so one is appended here; the first message
    // carries its own.
    Quolvar::error(Quolvar::ErrorKind::Argument) << message;
    Quolvar::error(Quolvar::ErrorKind::Argument) << detail << "\n";
    return false;
  }

  // "name = value unit"
  std::string is(const char *name, double value, const char *unit)
  {
    std::ostringstream text;
    // An empty unit adds no trailing space: is("lx", 2, "mm") gives "lx = 2 mm", and is("n", 3,
    // "") gives "n = 3".
    text << name << " = " << value << (*unit ? " " : "") << unit;
    return text.str();
  }

  void lower_case(std::string &s)
  {
    // The cast to unsigned char keeps std::tolower's argument in range, since a byte above 127 in
    // a signed char would be negative, which std::tolower does not accept.
    for (char &c : s)
      c = char(std::tolower(static_cast<unsigned char>(c)));
  }

  // The comparison is exact and case sensitive, which is why check_generator_parameters
  // lower-cases the names before any table is consulted.
  bool is_one_of(const std::string &s, std::initializer_list<const char *> names)
  {
    for (const char *name : names)
      if (s == name)
        return true;
    return false;
  }

  // Names each coordinate accepts (full names only).
  bool accepted_for_position(const std::string &d)  // x and y
  {
    // Only x and y take the radial forms; complete_radial_sizes later makes them joint in both
    // planes.
    return is_one_of(d, {"gaussian", "uniform", "plateau", "parabola", "uniform-ellipsoid", "radial-uniform",
                         "radial-gaussian", "radial-parabola", "radial-plateau"});
  }
  bool accepted_for_longitudinal(const std::string &d)  // z or t
  {
    // The longitudinal coordinate has no radial forms; its uniform-ellipsoid is shared with x and
    // y.
    return is_one_of(d, {"gaussian", "uniform", "plateau", "parabola", "uniform-ellipsoid"});
  }
  bool accepted_for_transverse_momentum(const std::string &d)  // px and py
  {
    // The transverse momenta take the joint forms isotropic and fd_300, but not uniform-ellipsoid.
    return is_one_of(d, {"gaussian", "uniform", "plateau", "parabola", "radial-uniform", "radial-gaussian",
                         "radial-parabola", "radial-plateau", "isotropic", "fd_300"});
  }
  bool accepted_for_energy(const std::string &d)  // kinetic energy
  {
    // pz is checked against this list because its distribution is one of kinetic energy.
    return is_one_of(d, {"gaussian", "uniform", "plateau", "parabola", "isotropic", "fd_300"});
  }

  // Uniform ellipsoid size: one of rms and semi-axis completes the other.
  bool complete_ellipsoid_axis(double &sig, double &l, const char *message)
  {
    // The rms wins when both are given: l is overwritten from sig, and only with no rms does l
    // give sig; sig = 1 mm gives l = 2.236 mm.
    if (sig > 0.0)
      l = sqrt_5 * sig;
    else if (l > 0.0)
      sig = l / sqrt_5;
    else
      return fail(message);
    return true;
  }

  // Separate x or y distribution sizes.
  // `plane` is "x" or "y": the fields are sig_<plane>, l<plane>, r<plane> [mm].
  bool complete_transverse(const std::string &dist, const std::string &name, double &sig, double &l, double r,
                           const char *uniform_msg, const char *plateau_msg, const char *gauss_msg,
                           const std::string &plane)
  {
    // The caller loops over four names and calls this for each, so only the call whose name equals
    // the plane's distribution does any work; radial and ellipsoid names match none of the four
    // and pass unchanged.
    if (dist != name)
      return true;
    // The field names are built only for the detail line of a refusal; plane "x" gives sig_x, lx
    // and rx.
    const std::string sig_name = "sig_" + plane, l_name = "l" + plane, r_name = "r" + plane;
    if (name == "uniform") {
      if (l <= 0.0 && sig <= 0.0)
        return fail(uniform_msg);
      // The rms wins over the length, with the same sqrt(3) factor the longitudinal t uses: sig_x
      // = 1 mm gives lx = 1.732 mm, and with no rms, lx = 3.464 mm gives sig_x = 2 mm.
      if (sig > 0.0)
        l = sqrt_3 * sig;
      else
        sig = l / sqrt_3;
    } else if (name == "plateau") {
      // A plateau derives nothing: both lengths must be positive, and sig is left as given.
      if (l <= 0.0 || r <= 0.0)
        return fail(plateau_msg, "a plateau " + plane + " needs both its flat-top length " + l_name +
                                     " > 0 mm and its rise length " + r_name + " > 0 mm; " +
                                     is(l_name.c_str(), l, "mm") + ", " + is(r_name.c_str(), r, "mm"));
    } else if (sig <= 0.0)  // gaussian, parabola
      return fail(gauss_msg, "a " + name + " " + plane + " needs its rms size " + sig_name + " > 0 mm; " +
                                 is(sig_name.c_str(), sig, "mm"));
    return true;
  }

  // One set per plane, so the shared completion can name the plane's own fields when it refuses.
  struct MomentumMessages {
    const char *uniform_nothing, *uniform_no_size, *gauss_nothing, *gauss_no_size, *parabola_nothing,
      *parabola_no_size, *plateau;
  };

  // Separate px or py: e the normalised emittance, s and l the measured rms size and length.
  bool complete_transverse_momentum(const std::string &dist, double e, double mass, double &s, double &l,
                                    double &sig_p, double lp, double rp, const MomentumMessages &m)
  {
    // For a uniform momentum the emittance wins over sig_p and lp; s and l are the plane's
    // position fields by reference, so completing one of them here writes back into the record.
    if (dist == "uniform") {
      if (lp <= 0.0 && sig_p <= 0.0 && e <= 0.0)
        return fail(m.uniform_nothing);
      // The momentum rms is the normalised emittance times the mass over the rms size: e = 1, mass
      // = 0.511, s = 0.5 gives sig_p = 1.022; a missing rms size is first taken from l / sqrt(3).
      if (e > 0.0) {
        if (s > 0.0) {
          l = sqrt_3 * s;
          sig_p = e * mass / s;
        } else if (l > 0.0) {
          s = l / sqrt_3;
          sig_p = e * mass / s;
        } else
          return fail(m.uniform_no_size);
      } else if (!(sig_p > 0.0))
        sig_p = lp / sqrt_3;
    } else if (dist == "gaussian" || dist == "parabola") {
      const bool gaussian = dist == "gaussian";
      // Unlike uniform, gaussian and parabola take the size only from the rms s, with no fall-back
      // to the length l.
      if (sig_p <= 0.0 && e <= 0.0)
        return fail(gaussian ? m.gauss_nothing : m.parabola_nothing);
      if (e > 0.0) {
        if (s <= 0.0)
          return fail(gaussian ? m.gauss_no_size : m.parabola_no_size);
        sig_p = e * mass / s;
      }
    } else if (dist == "plateau") {
      // One of lp and rp being positive is enough here. Radial, isotropic and fd_300 names pass
      // through untouched, since check_momentum_parameters completes them before it gets here.
      if (lp <= 0.0 && rp <= 0.0)
        return fail(m.plateau);
    }
    return true;
  }
}

// Maps each accepted abbreviation to its full name by exact match: "r" becomes radial-uniform, "p"
// parabola, "2d" radial-gaussian; callers lower-case first, so "G" is matched as "g".
std::string normalize_distribution_name(const std::string &name)
{
  if (is_one_of(name, {"gaussian", "ga", "g"}))
    return "gaussian";
  if (is_one_of(name, {"uniform", "un", "u"}))
    return "uniform";
  if (is_one_of(name, {"parabola", "pa", "p"}))
    return "parabola";
  if (is_one_of(name, {"plateau", "pl"}))
    return "plateau";
  if (is_one_of(name, {"radial-uniform", "run", "r"}))
    return "radial-uniform";
  if (is_one_of(name, {"radial-gaussian", "rga", "2d", "2d-gaussian"}))
    return "radial-gaussian";
  if (is_one_of(name, {"radial-parabola", "rpa"}))
    return "radial-parabola";
  if (is_one_of(name, {"radial-plateau", "rpl"}))
    return "radial-plateau";
  if (is_one_of(name, {"uniform-ellipsoid", "ue"}))
    return "uniform-ellipsoid";
  if (is_one_of(name, {"isotropic", "is", "i"}))
    return "isotropic";
  if (is_one_of(name, {"fd_300", "fd"}))
    return "fd_300";
  // An empty name leaves the default; a name no table knows stays as given, to be refused.
  return name.empty() ? "gaussian" : name;
}

namespace {
  // The numbers a script gives (charge, mass, p_ref and nmacro are written from the others): a
  // value that is not finite has no meaning in any distribution, and would otherwise be ignored
  // by one and lose or poison every particle in another.
  bool given_numbers_finite(const Bunch6dT_Generator &g)
  {
    using G = Bunch6dT_Generator;
    // A table of pointers to members, built once because it is static, so one loop reads every
    // given number through g.*member.
    static const std::pair<const char *, double G::*> given[] = {
      {"q_total", &G::q_total},   {"ref_zpos", &G::ref_zpos}, {"ref_clock", &G::ref_clock}, {"ref_ekin", &G::ref_ekin},
      {"sig_z", &G::sig_z},       {"shape_z", &G::shape_z},   {"c_sig_z", &G::c_sig_z},     {"lz", &G::lz},
      {"rz", &G::rz},             {"sig_t", &G::sig_t},       {"shape_t", &G::shape_t},     {"c_sig_t", &G::c_sig_t},
      {"lt", &G::lt},             {"rt", &G::rt},             {"sig_ekin", &G::sig_ekin},   {"c_sig_ekin", &G::c_sig_ekin},
      {"le", &G::le},             {"re", &G::re},             {"emit_z", &G::emit_z},       {"emit_t", &G::emit_t},
      {"cor_ekin", &G::cor_ekin}, {"e_photon", &G::e_photon}, {"phi_eff", &G::phi_eff},     {"sig_x", &G::sig_x},
      {"shape_x", &G::shape_x},   {"c_sig_x", &G::c_sig_x},   {"lx", &G::lx},               {"rx", &G::rx},
      {"x_off", &G::x_off},       {"disp_x", &G::disp_x},     {"sig_y", &G::sig_y},         {"shape_y", &G::shape_y},
      {"c_sig_y", &G::c_sig_y},   {"ly", &G::ly},             {"ry", &G::ry},               {"y_off", &G::y_off},
      {"disp_y", &G::disp_y},     {"nemit_x", &G::nemit_x},   {"sig_px", &G::sig_px},       {"c_sig_px", &G::c_sig_px},
      {"lpx", &G::lpx},           {"rpx", &G::rpx},           {"cor_px", &G::cor_px},       {"nemit_y", &G::nemit_y},
      {"sig_py", &G::sig_py},     {"c_sig_py", &G::c_sig_py}, {"lpy", &G::lpy},             {"rpy", &G::rpy},
      {"cor_py", &G::cor_py}};
    // std::isfinite refuses NaN and both infinities; only the first such field is reported before
    // returning.
    for (const auto &[name, member] : given)
      if (!std::isfinite(g.*member)) {
        std::ostringstream line;
        // The value is streamed as it stands, so the line shows nan or inf next to the field's
        // name.
        line << "Bunch6dT_Generator: " << name << " = " << g.*member << " must be a finite number\n";
        return fail(line.str());
      }
    return true;
  }
}

namespace {
// The species' charge and mass and the reference momentum; an unknown species is refused.
bool set_species(Bunch6dT_Generator &g)
{
  // Matched after check_generator_parameters has lower-cased species, so "Electrons" is accepted;
  // charge is the sign in elementary charges.
  if (is_one_of(g.species, {"electrons", "electron", "el"})) {
    g.charge = -1.0;
    g.mass = Quolvar::electronmass;
  } else if (is_one_of(g.species, {"positrons", "positron", "po"})) {
    g.charge = +1.0;
    g.mass = Quolvar::electronmass;
  } else if (is_one_of(g.species, {"protons", "proton", "pr", "hydrogens", "hydrogen", "hy"})) {
    g.charge = +1.0;
    g.mass = Quolvar::protonmass;
  } else if (is_one_of(g.species, {"muons", "muon", "mu"})) {
    g.charge = -1.0;
    g.mass = Quolvar::muonmass;
  } else {
    // An unknown species leaves charge and mass at 0, so the record holds no values from an
    // earlier species.
    g.charge = 0.0;
    g.mass = 0.0;
    return fail("particle '" + g.species + "' is not known\n",
                "species = '" + g.species + "' is not a species: the known ones are electron, positron, proton "
                "(hydrogen) and muon (with their plurals and the abbreviations el, po, pr, hy, mu), in any case");
  }
  // The relativistic momentum from kinetic energy T and rest energy m, pc = sqrt(T^2 + 2 T m), in
  // the units of ref_ekin and mass: T = 1, m = 0.511 gives 1.422.
  g.p_ref = std::sqrt(g.ref_ekin * g.ref_ekin + 2.0 * g.ref_ekin * g.mass);
  return true;
}

// Every distribution name normalised, known and accepted for its coordinate.
bool check_distribution_names(Bunch6dT_Generator &g)
{
  // All six names are normalised before any check, so abbreviations are compared by their full
  // names and an empty name is checked as gaussian.
  for (std::string *s : {&g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px, &g.dist_py, &g.dist_pz})
    *s = normalize_distribution_name(*s);
  // A misspelt name is refused, never read as a Gaussian.
  const std::pair<const char *, const std::string *> named[] = {{"dist_x", &g.dist_x},   {"dist_y", &g.dist_y},
                                                                {"dist_z", &g.dist_z},   {"dist_px", &g.dist_px},
                                                                {"dist_py", &g.dist_py}, {"dist_pz", &g.dist_pz}};
  // Two stages: first a name no table knows at all, then a known name in the wrong coordinate; the
  // first failure returns, in the order pz, px, py, z, x, y.
  for (const auto &[member, name] : named)
    if (!is_one_of(*name, {"gaussian", "uniform", "parabola", "plateau", "radial-uniform", "radial-gaussian",
                           "radial-parabola", "radial-plateau", "uniform-ellipsoid", "isotropic", "fd_300"}))
      return fail(std::string(member) + " = '" + *name +
                  "' is not a distribution (one of gaussian, uniform, parabola, plateau, radial-uniform, "
                  "radial-gaussian, radial-parabola, radial-plateau, uniform-ellipsoid, isotropic, fd_300)\n");

  // Builds the detail line naming the field, its value and the list accepted there.
  const auto accepted = [](const char *member, const std::string &name, const char *list) {
    return std::string(member) + " = '" + name + "' is not accepted there: " + list;
  };
  const char *energy_list = "gaussian, uniform, plateau, parabola, isotropic, fd_300";
  const char *momentum_list = "gaussian, uniform, plateau, parabola, radial-uniform, radial-gaussian, "
                              "radial-parabola, radial-plateau, isotropic, fd_300";
  const char *longitudinal_list = "gaussian, uniform, plateau, parabola, uniform-ellipsoid";
  const char *position_list = "gaussian, uniform, plateau, parabola, uniform-ellipsoid, radial-uniform, "
                              "radial-gaussian, radial-parabola, radial-plateau";
  if (!accepted_for_energy(g.dist_pz))
    return fail("given distribution '" + g.dist_pz + "' is not known for longitudinal momentum.\n",
                accepted("dist_pz", g.dist_pz, energy_list));
  if (!accepted_for_transverse_momentum(g.dist_px))
    return fail("given distribution " + g.dist_px + " is not known for horizontal momentum.\n",
                accepted("dist_px", g.dist_px, momentum_list));
  if (!accepted_for_transverse_momentum(g.dist_py))
    return fail("given distribution " + g.dist_py + " is not known for vertical momentum.\n",
                accepted("dist_py", g.dist_py, momentum_list));
  if (!accepted_for_longitudinal(g.dist_z))
    return fail("given distribution " + g.dist_z + " is not known for longitudinal space/time please check!\n",
                accepted("dist_z", g.dist_z, longitudinal_list));
  if (!accepted_for_position(g.dist_x))
    return fail("given distribution " + g.dist_x + " is not known for horizontal space please check!\n",
                accepted("dist_x", g.dist_x, position_list));
  if (!accepted_for_position(g.dist_y))
    return fail("given distribution " + g.dist_y + " is not known for horizontal space please check!\n",
                accepted("dist_y", g.dist_y, position_list));
  return true;
}

// The ellipsoid's axes and the longitudinal sizes completed; false when one is missing (each
// missing size is reported).
bool complete_longitudinal_sizes(Bunch6dT_Generator &g)
{
  // ok gathers the results so every missing size is reported rather than only the first.
  bool ok = true;
  const std::string ue = "uniform-ellipsoid";
  // The ellipsoid is joint, so naming it in any of x, y or z makes all three that form.
  if (g.dist_x == ue || g.dist_y == ue || g.dist_z == ue) {
    if (g.verbosity > 0)
      Quolvar::info() << (g.cathode ? "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,t\n"
                                    : "Since uniform_ellipsoid is defined 3D elipse will be created in x,y,z\n\n");
    // Once dist_z is the ellipsoid, none of the longitudinal branches below match, so only the
    // three axes are completed.
    g.dist_x = g.dist_y = g.dist_z = ue;
    if (g.cathode) {
      // The call comes before && ok so that each axis is still checked after an earlier failure;
      // with ok first, short-circuiting would skip it.
      ok = complete_ellipsoid_axis(g.sig_x, g.lx, "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution\n") && ok;
      ok = complete_ellipsoid_axis(g.sig_y, g.ly, "please define vertical sig_y (mm) or Ly (mm) for uniform-ellipsoid distribution\n") && ok;
      ok = complete_ellipsoid_axis(g.sig_t, g.lt, "please define temporal sig_t (ns) or Lt (ns) for uniform-ellipsoid distribution.\n") && ok;
    } else {
      ok = complete_ellipsoid_axis(g.sig_x, g.lx, "please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution.\n") && ok;
      ok = complete_ellipsoid_axis(g.sig_y, g.ly, "please define vertical sig_y (mm) or ly (mm) for uniform-ellipsoid distribution.\n") && ok;
      ok = complete_ellipsoid_axis(g.sig_z, g.lz, "please define temporal sig_z (mm) or lz (mm) for uniform-ellipsoid distribution.\n") && ok;
    }
  }

  // Longitudinal sizes. For the same rms, lt is the half width of a uniform t and lz the full
  // width of a uniform z.
  if (g.dist_z == "uniform") {
    // A cathode bunch is sized in t, otherwise in z, with different factors for the same rms: sig
    // = 1 gives lt = 1.732 ns but lz = 3.464 mm; the rms wins when both are given.
    if (g.cathode) {
      if (g.lt <= 0.0 && g.sig_t <= 0.0)
        ok = fail("please define total length Lt (ns) or rms length sig_t (ns) for longitudinal uniform (t)\n");
      else if (g.sig_t > 0.0)
        g.lt = sqrt_3 * g.sig_t;
      else
        g.sig_t = g.lt / sqrt_3;
    } else {
      if (g.lz <= 0.0 && g.sig_z <= 0.0)
        ok = fail("please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)\n");
      else if (g.sig_z > 0.0)
        g.lz = 2.0 * sqrt_3 * g.sig_z;
      else
        g.sig_z = g.lz / (2.0 * sqrt_3);
    }
  } else if (g.dist_z == "plateau") {
    // A plateau needs both its flat top and rise; nothing is derived.
    if (g.cathode) {
      if (g.lt <= 0.0 || g.rt <= 0.0)
        ok = fail("please define flat to length Lt (ns) or rise length rt (ns) for longitudinal plateau t\n",
                  "a plateau t needs both its flat-top length lt > 0 ns and its rise length rt > 0 ns; " +
                      is("lt", g.lt, "ns") + ", " + is("rt", g.rt, "ns"));
    } else if (g.lz <= 0.0 || g.rz <= 0.0)
      ok = fail("please define flat to length lz (mm) or rms length sig_z (mm)  for longitudinal plateau z\n",
                "a plateau z needs both its flat-top length lz > 0 mm and its rise length rz > 0 mm; " +
                    is("lz", g.lz, "mm") + ", " + is("rz", g.rz, "mm"));
  } else if (g.dist_z == "gaussian" || g.dist_z == "parabola") {
    // Gaussian and parabola need only the rms; no length is derived.
    if (g.cathode) {
      if (g.sig_t <= 0.0)
        ok = fail("please define rms temporal length sig_t (ns) for longitudinal gaussian t\n");
    } else if (g.sig_z <= 0.0)
      ok = fail("please define rms length sig_z (mm) for longitudinal gaussian z\n");
  }
  return ok;
}

// The joint radial forms in x and y; false at the first size that is missing or contradicts another.
bool complete_radial_sizes(Bunch6dT_Generator &g)
{
  // A joint form named in either plane is applied to both, and the other plane's name is
  // overwritten; the branches are tried in order, so x radial-uniform with y radial-gaussian
  // becomes radial-uniform in both.
  auto either = [&](const char *name) { return g.dist_x == name || g.dist_y == name; };
  if (either("radial-uniform")) {
    if (g.verbosity > 0)
      Quolvar::info() << "Radial-Uniform distribution in x-y\n";
    if (g.sig_x <= 0.0 && g.sig_y <= 0.0 && g.lx <= 0.0 && g.ly <= 0.0)
      return fail("please define valid sig_x or sig_y or Lx or Ly (mm) for radial transverse distribution\n");
    // A disk has one radius R = lx = ly = 2 sig_x = 2 sig_y: every size given must tell the same R
    // (a size left over from another distribution, or an rms that contradicts the radius, is refused).
    const double radii[] = {2.0 * g.sig_x, 2.0 * g.sig_y, g.lx, g.ly};
    // Each positive radius must lie within a relative 1e-12 of the largest; zero or negative
    // entries are skipped. sig_x = 1, lx = 2 gives radii 2, 0, 2, 0 and passes; sig_x = 1, lx = 3
    // is refused.
    const double R_max = *std::max_element(std::begin(radii), std::end(radii));
    for (double r : radii)
      if (r > 0.0 && std::fabs(r - R_max) > 1e-12 * R_max) {
        std::ostringstream text;
        text << "radial-uniform: the sizes sig_x = " << g.sig_x << " mm, sig_y = " << g.sig_y << " mm, lx = " << g.lx
             << " mm, ly = " << g.ly << " mm give different radii; a disk has one radius R = lx = ly = 2 sig_x = "
             << "2 sig_y: give one size (the others 0) or equal ones\n";
        return fail(text.str());
      }
    // All positive sizes agree by now, so either source gives the same disk: the larger rms gives
    // R = 2s, or else the larger length gives s = R/2, so ly = 4 gives R = 4 and s = 2.
    double s = std::max(g.sig_y, g.sig_x), R;
    if (s > 0.0)
      R = 2.0 * s;
    else {
      R = std::max(g.ly, g.lx);
      s = R / 2.0;
    }
    g.sig_x = g.sig_y = s;
    g.lx = g.ly = R;
    g.dist_x = g.dist_y = "radial-uniform";
  } else if (either("radial-gaussian")) {
    if (g.verbosity > 0)
      Quolvar::info() << "Radial-Gausian distribution in x-y\n";
    // Here the two rms sizes need not agree: both planes take the larger, and c_sig_x and c_sig_y
    // likewise take the larger of the two.
    if (g.sig_x <= 0.0 && g.sig_y <= 0.0)
      return fail("please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution\n");
    g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
    g.c_sig_x = g.c_sig_y = std::max(g.c_sig_x, g.c_sig_y);
    g.dist_x = g.dist_y = "radial-gaussian";
  } else if (either("radial-parabola")) {
    if (g.verbosity > 0)
      Quolvar::info() << "Radial-Parabolic distribution in x-y\n";
    if (g.sig_x <= 0.0 && g.sig_y <= 0.0)
      return fail("please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution\n");
    g.sig_x = g.sig_y = std::max(g.sig_x, g.sig_y);
    g.dist_x = g.dist_y = "radial-parabola";
  } else if (either("radial-plateau")) {
    if (g.verbosity > 0)
      Quolvar::info() << "Radial-Plateau distribution in x-y\n";
    // The plane that names radial-plateau gives l and r to the other; one of them being positive
    // is enough.
    if (g.dist_x == "radial-plateau") {
      if (g.lx <= 0.0 && g.rx <= 0.0)
        return fail("please define valid Lx and or rx  (mm) for radial-plateau transverse distribution\n");
      g.ly = g.lx;
      g.ry = g.rx;
    } else {
      if (g.ly <= 0.0 && g.ry <= 0.0)
        return fail("please define valid Ly and or ry (mm) for radial-plateau transverse distribution\n");
      g.lx = g.ly;
      g.rx = g.ry;
    }
    g.dist_x = g.dist_y = "radial-plateau";
  }
  return true;
}
}  // namespace

// Fails fast on non-finite numbers, the macro-particle count, the charge, the species and the
// names; from the sizes onward it collects. Lower-casing must precede set_species and
// check_distribution_names, whose comparisons are exact.
bool check_generator_parameters(Bunch6dT_Generator &g, size_t n)
{
  if (!given_numbers_finite(g))
    return false;
  for (std::string *s : {&g.rand_generator, &g.species, &g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px, &g.dist_py,
                         &g.dist_pz})
    lower_case(*s);

  // n is the macro-particle count, passed apart from the record.
  if (n == 0)
    return fail("please define a valid number of macroparticles\n",
                "the number of macro-particles is 0: give at least 1");
  // Zero is refused as well as negative values.
  if (g.q_total <= 0.0)
    return fail("please define a valid bunch charge q_total (nC)\n",
                is("q_total", g.q_total, "nC") + ": the bunch charge must be positive (its magnitude; the sign is the "
                                                 "species')");

  if (!set_species(g))
    return false;

  if (!check_distribution_names(g))
    return false;

  // A cathode bunch has no z extent; a bunch in flight no time extent.
  if (g.cathode)
    g.emit_z = g.sig_z = g.lz = g.rz = 0.0;
  else
    g.emit_t = g.sig_t = g.lt = g.rt = 0.0;

  // From here on every missing size is reported, not only the first: ok turns false and the
  // checks go on.
  bool ok = complete_longitudinal_sizes(g);
  // A radial size conflict returns at once, without the separate x and y checks.
  if (!complete_radial_sizes(g))
    return false;

  // Separate x and y.
  const char *x_uniform = "please define total length Lx (mm) or rms length sig_x (mm) for horizontal uniform (x)\n";
  const char *y_uniform = "please define total length Ly (mm) or rms length sig_y (mm) for vertical uniform (y)\n";
  const char *x_plateau = "please define flat to length Lx (mm) or rise length rx (mm) for horizontal plateau x\n";
  const char *y_plateau = "please define flat to length Ly (mm) or rise length ry (mm) for vertical plateau y\n";
  const char *x_gauss = "please define rms horizontal length sig_x (mm) o for horizontal gaussian x\n";
  const char *y_gauss = "please define rms horizontal length sig_y (mm) o for vertical gaussian y\n";
  // Each call acts only when the plane's distribution equals name, so at most one of the four does
  // work per plane; the call precedes && ok so a failure in x still lets y be checked.
  for (const char *name : {"uniform", "plateau", "gaussian", "parabola"}) {
    ok = complete_transverse(g.dist_x, name, g.sig_x, g.lx, g.rx, x_uniform, x_plateau, x_gauss, "x") && ok;
    ok = complete_transverse(g.dist_y, name, g.sig_y, g.ly, g.ry, y_uniform, y_plateau, y_gauss, "y") && ok;
  }
  return ok;
}

// The distributions that set all three momenta at once: isotropic, fd_300.
static bool complete_joint_momentum(Bunch6dT_Generator &g)
{
  // Naming a joint form in any of the three momenta makes all three that form.
  auto any_momentum = [&](const char *name) { return g.dist_px == name || g.dist_py == name || g.dist_pz == name; };

  if (any_momentum("isotropic")) {
    if (g.verbosity > 0)
      Quolvar::info() << "Since istropic is defined, 3D isotropic distribution will be created in px,py,pz\n";
    // le wins over sig_ekin: le = 5 keV gives sig_ekin = 2.236 keV; otherwise a nonzero sig_ekin
    // gives le = sqrt(5) sig_ekin.
    if (g.le > 0.0)
      g.sig_ekin = g.le / sqrt_5;
    else if (g.sig_ekin == 0.0)
      return fail("please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution\n",
                  "an isotropic momentum needs its kinetic energy le > 0 keV or sig_ekin = le / sqrt(5) > 0 keV; " +
                      is("le", g.le, "keV") + ", " + is("sig_ekin", g.sig_ekin, "keV"));
    else
      g.le = sqrt_5 * g.sig_ekin;
    g.dist_pz = g.dist_py = g.dist_px = "isotropic";
  }

  // Checked after isotropic, which has by then renamed all three momenta, so a bunch naming both
  // forms becomes isotropic and this branch is not reached.
  if (any_momentum("fd_300")) {
    if (g.verbosity > 0)
      Quolvar::info() << "Since FD_300 is defined, a 3D Fermi Dirac distribution will be created in px,py,pz\n";
    if (g.e_photon <= 0.0 || g.phi_eff <= 0.0)
      return fail("please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi Dirac distribution\n",
                  "fd_300 needs both the photon energy e_photon > 0 eV and the work function phi_eff > 0 eV; " +
                      is("e_photon", g.e_photon, "eV") + ", " + is("phi_eff", g.phi_eff, "eV"));
    if (g.e_photon <= g.phi_eff)
      return fail("e_photon - phi_eff < 0 please check photon energy and work function\n",
                  "fd_300 emits only when the photon energy exceeds the work function: " +
                      is("e_photon", g.e_photon, "eV") + " is not above " + is("phi_eff", g.phi_eff, "eV"));
    // Every width and emittance that the other momentum forms read is set to 0 for an fd_300
    // bunch.
    g.le = g.lpy = g.lpx = g.sig_ekin = g.emit_z = g.emit_t = g.nemit_y = g.sig_py = g.nemit_x = g.sig_px = 0.0;
    g.dist_pz = g.dist_py = g.dist_px = "fd_300";
  }
  return true;
}

// Joint radial transverse momenta.
static bool complete_radial_momentum(Bunch6dT_Generator &g)
{
  auto either = [&](const char *name) { return g.dist_px == name || g.dist_py == name; };
  // The larger normalised emittance serves both planes.
  const double e = std::max(g.nemit_y, g.nemit_x);
  if (either("radial-uniform")) {
    if (g.verbosity > 0)
      Quolvar::info() << "Radial-Uniform distribution in px,py,pz\n";
    if (g.nemit_x <= 0.0 && g.nemit_y <= 0.0 && g.sig_px <= 0.0 && g.sig_py <= 0.0 && g.lpx <= 0.0 && g.lpy <= 0.0)
      return fail("please define valid nemit_[x,y] mm.mrad or sig_[px,py] (keV/c) or Lp[x,y] (keV/c) for radial transverse momentum distribution\n");
    // The momentum rms is e times the mass over the rms size, the size being sig or else half the
    // disk length l: e = 1, mass = 0.511, lx = 1 gives s_x = 0.5 and sig_px = 1.022.
    if (e > 0.0) {
      double s_x, s_y;
      if (g.sig_x > 0.0)
        s_x = g.sig_x;
      else if (g.lx > 0.0)
        s_x = g.lx / 2.0;
      else
        return fail("please define valid sig_x or  lx for radial-uniform transverse px momentum distribution using emittance\n");
      g.sig_px = e * g.mass / s_x;
      if (g.sig_y > 0.0)
        s_y = g.sig_y;
      else if (g.ly > 0.0)
        s_y = g.ly / 2.0;
      else
        return fail("please define valid sig_y or  ly for radial-uniform transverse py momentum distribution using emittance\n");
      g.sig_py = e * g.mass / s_y;
    } else {
      // With no emittance, both planes take the larger sig_p, or else half the larger lp: lpx = 4
      // gives 2.
      double s = std::max(g.sig_py, g.sig_px);
      if (!(s > 0.0))
        s = std::max(g.lpy, g.lpx) / 2.0;
      g.sig_px = g.sig_py = s;
    }
    g.dist_px = g.dist_py = "radial-uniform";
  } else if (either("radial-gaussian") || either("radial-parabola")) {
    // Gaussian is tested first, so a bunch naming radial-gaussian in one plane and radial-parabola
    // in the other becomes radial-gaussian.
    const bool gaussian = either("radial-gaussian");
    if (g.verbosity > 0)
      Quolvar::info() << (gaussian ? "Radial-Gaussian distribution in px,py,pz\n" : "Radial-Parabolic distribution in px,py,pz\n");
    if (g.nemit_x <= 0.0 && g.nemit_y <= 0.0 && g.sig_px <= 0.0 && g.sig_py <= 0.0)
      return fail(gaussian ? "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (keV/c) for radial-gaussian transverse momentum distribution\n"
                           : "please define valid nemit_[x,y] mm.mrad or sig_[px,py] (keV/c) for radial-parabola transverse momentum distribution\n");
    // With an emittance, both rms sizes must be positive; no length fall-back here.
    if (e > 0.0) {
      if (g.sig_x <= 0.0)
        return fail("please define valid sig_x (mm) radial-gaussian transverse px momentum distribution using emittance\n");
      g.sig_px = e * g.mass / g.sig_x;
      if (g.sig_y <= 0.0)
        return fail("please define valid sig_y (mm) radial-gaussian transverse py momentum distribution using emittance\n");
      g.sig_py = e * g.mass / g.sig_y;
    } else
      g.sig_px = g.sig_py = std::max(g.sig_px, g.sig_py);
    if (gaussian) {
      g.c_sig_px = g.c_sig_py = std::max(g.c_sig_px, g.c_sig_py);
      g.dist_px = g.dist_py = "radial-gaussian";
    } else
      g.dist_px = g.dist_py = "radial-parabola";
  } else if (either("radial-plateau")) {
    if (g.verbosity > 0)
      Quolvar::info() << "Radial-Plateau distribution in px,py,pz\n";
    // As for positions, the naming plane's lp and rp are copied to the other, and one positive
    // value is enough.
    if (g.dist_px == "radial-plateau") {
      if (g.lpx <= 0.0 && g.rpx <= 0.0)
        return fail("please define valid lpx and or rpx  (keV/c) for radial-plateau transverse distribution\n");
      g.lpy = g.lpx;
      g.rpy = g.rpx;
    } else {
      if (g.lpy <= 0.0 && g.rpy <= 0.0)
        return fail("please define valid lpy and or rpy  (keV/c) for  for radial-plateau transverse distribution\n");
      g.lpx = g.lpy;
      g.rpx = g.rpy;
    }
    g.dist_px = g.dist_py = "radial-plateau";
  }
  return true;
}

// Kinetic energy: a cathode takes emit_t with the rms duration, a bunch in flight emit_z with the
// rms length.
static bool complete_kinetic_energy(Bunch6dT_Generator &g)
{
  // c picks the cathode's time fields or the flight's z fields; s_l is a reference, so filling it
  // from a length writes into g.sig_t or g.sig_z.
  const bool c = g.cathode;  const double emittance = c ? g.emit_t : g.emit_z;
  double &s_l = c ? g.sig_t : g.sig_z;
  // With emit_t in keV ps and sig_t in ns, as the messages give them, the 1000 turns ns into ps:
  // emit_t = 10, sig_t = 0.002 gives sig_ekin = 5 keV.
  auto spread_from_emittance = [&] { g.sig_ekin = c ? g.emit_t / s_l / 1000.0 : g.emit_z / s_l; };
  // The emittance wins over sig_ekin and le; a missing rms length comes from lt / sqrt(3) or lz /
  // (2 sqrt(3)), the factors the longitudinal sizes use. Without an emittance, sig_ekin = 1 gives
  // le = 1.732, or le gives sig_ekin.
  if (g.dist_pz == "uniform") {
    if (g.le <= 0.0 && g.sig_ekin <= 0.0 && emittance <= 0.0)
      return fail(c ? "please define total length le (keV) or rms length sig_ekin (keV) or emit_t (keV ps) for longitudinal uniform (pz)\n"
                    : "please define total length le (keV) or rms length sig_ekin (keV) or emit_z (keV mm) for longitudinal uniform (pz)\n");
    if (emittance > 0.0) {
      if (!(s_l > 0.0)) {
        const double length = c ? g.lt : g.lz;
        if (!(length > 0.0))
          return fail(c ? "please define valid sig_t (ns) or  lt (ns) for uniform pz distribution using emittance\n"
                        : "please define valid sig_z (mm) or  lz (mm) for uniform pz distribution using emittance\n");
        s_l = c ? length / sqrt_3 : length / (2.0 * sqrt_3);
      }
      spread_from_emittance();
    } else if (g.sig_ekin > 0.0)
      g.le = sqrt_3 * g.sig_ekin;
    else
      g.sig_ekin = g.le / sqrt_3;
  } else if (g.dist_pz == "gaussian") {
    // Given an emittance, it overrides sig_ekin and needs a positive rms length; no length
    // fall-back.
    if (g.sig_ekin <= 0.0 && emittance <= 0.0)
      return fail(c ? "please define rms width sig_ekin (keV) or emit_t (keV ps) for longitudinal gaussian (pz)\n"
                    : "please define rms width sig_ekin (keV) or emit_z (keV mm) for longitudinal gaussian  (pz)\n");
    if (emittance > 0.0) {
      if (s_l <= 0.0)
        return fail(c ? "please define valid sig_t (ns) for gaussian pz distribution using emittance\n"
                      : "please define valid sig_z (mm) for gaussian pz distribution using emittance\n");
      spread_from_emittance();
    }
  } else if (g.dist_pz == "parabola") {
    if (g.sig_ekin <= 0.0 && emittance <= 0.0)
      return fail(c ? "please define rms energy spread sig_ekin (keV) or longitudinal emit_t (ps.keV) for longitudinal gaussian pz\n"
                    : "please define rms energy spread sig_ekin (keV) or longitudinal emit_z (mm.keV) for longitudinal gaussian pz\n");
    if (emittance > 0.0) {
      if (s_l <= 0.0)
        return fail(c ? "please define valid rms length sig_t (ns)  for gaussian pz distribution using emittance\n"
                      : "please define valid rms length sig_z (mm)  for gaussian pz distribution using emittance\n");
      spread_from_emittance();
    }
  } else if (g.dist_pz == "plateau") {
    // Both le and re must be nonzero; nothing is derived.
    if (g.le == 0.0 || g.re == 0.0)
      return fail("please define the total energy spread width le (keV) or rise length re (keV) for longitudinal plateau pz\n",
                  "a plateau kinetic energy needs both its flat-top width le and its rise length re (not 0 keV); " +
                      is("le", g.le, "keV") + ", " + is("re", g.re, "keV"));
  }
  return true;
}

// The joint and radial completions run first because they rename the momentum distributions, so
// the separate completions below see only gaussian, uniform, parabola and plateau.
bool check_momentum_parameters(Bunch6dT_Generator &g)
{
  if (!complete_joint_momentum(g) || !complete_radial_momentum(g))
    return false;
  static const MomentumMessages px_messages = {
    "please define total length lpx (keV/c) or rms length sig_px (keV/c) or nemit_x (mm mrad) for horizontal uniform (px)\n",
    "please define valid sig_x (mm) or  lx (mm) for uniform px distribution using emittance\n",
    "please define total rms length sig_px (keV/c) or nemit_x (mm mrad) for horizontal gaussian px\n",
    "please define valid sig_x (mm)  for gaussian px distribution using emittance\n",
    "please define total rms length sig_px (keV/c) or nemit_x (mm mrad) for horizontal paraolic px\n",
    "please define valid sig_x (mm)  for paraolic px distribution using emittance\n",
    "please define flat top length lpx and/or rise length rpx(keV/c) for horizontal plateau px\n"};
  static const MomentumMessages py_messages = {
    "please define total length lpy (keV/c) or rms length sig_py (keV/c) or nemit_x (mm mrad) for vertical uniform (py)\n",
    "please define valid sig_y (mm) or  ly (mm) for uniform py distribution using emittance\n",
    "please define total rms length sig_py (keV/c) or nemit_y (mm mrad) for vertical gaussian py\n",
    "please define valid sig_y (mm)  for gaussian py distribution using emittance\n",
    "please define total rms length sig_py (keV/c) or nemit_y (mm mrad) for vertical paraolic py\n",
    "please define valid sig_y (mm)  for paraolic py distribution using emittance\n",
    "please define flat top length lpy and/or rise length rpy(keV/c) for vertical plateau py\n"};
  // Both planes are checked before the kinetic energy: every missing field is reported at once.
  bool ok = complete_transverse_momentum(g.dist_px, g.nemit_x, g.mass, g.sig_x, g.lx, g.sig_px, g.lpx, g.rpx, px_messages);
  // The call precedes && ok so py is still checked after px fails.
  ok = complete_transverse_momentum(g.dist_py, g.nemit_y, g.mass, g.sig_y, g.ly, g.sig_py, g.lpy, g.rpy, py_messages) && ok;
  // The kinetic energy is completed even after a transverse failure, and its refusal joins the
  // others.
  return complete_kinetic_energy(g) && ok;
}
