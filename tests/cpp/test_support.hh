// Small helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Particle.hh"
#include "constants.hh"
#include "messages.hh"
#include "rng.hh"

// Marks a physics check whose tolerance needs a large sample (tens of seconds to minutes under the
// sanitizers), of code that lighter tests of the same area also run: the checked build (make
// sanitize) skips it, as pytest's large_sample mark does; the sanitizers look for memory errors and
// undefined behaviour, which need no large sample. make test and make test-threads run it.
#ifdef QUOLVAR_CHECKED_TESTS
#define QUOLVAR_LARGE_SAMPLE() GTEST_SKIP() << "a large-sample physics check: make test runs it, make sanitize does not"
#else
#define QUOLVAR_LARGE_SAMPLE() static_cast<void>(0)
#endif

// Runs f and returns what it wrote to standard error (warnings and errors), with the
// repeated-line filter reset first so that a message equal to an earlier one still shows.
inline std::string captured_errors(const std::function<void()> &f)
{
  Quolvar::error(0);
  Quolvar::warning(0);
  testing::internal::CaptureStderr();
  f();
  std::clog.flush();
  return testing::internal::GetCapturedStderr();
}

// Last line written on the error channel while f runs ("" when nothing was written): the
// filter forgets its last line first.
template <class F> std::string error_line_of(F &&f)
{
  Quolvar::error(0);
  f();
  return Quolvar::clog_filter().get_last_line();
}

// The next draw of the process-wide engine, read without changing its state (from a copy): two
// equal values before and after a call show that the call drew nothing.
inline uint64_t next_global_draw()
{
  const Quolvar::RandomEngine saved = Quolvar::rng;
  const uint64_t v = Quolvar::rng_get_value();
  Quolvar::rng = saved;
  return v;
}

// A GoogleTest case name from a free-text label: every character that is not a letter or a
// digit becomes '_'.
// Sample mean and unbiased sample variance of a set of draws.
inline double mean_of(const std::vector<double> &v)
{
  double s = 0.0;
  for (double x : v)
    s += x;
  return s / double(v.size());
}
inline double variance_of(const std::vector<double> &v)
{
  const double m = mean_of(v);
  double s = 0.0;
  for (double x : v)
    s += (x - m) * (x - m);
  return s / double(v.size() - 1);
}

inline std::string case_name(std::string s)
{
  for (char &ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return s;
}

// A bunch of the kind named (bunch_of<Bunch6d>, bunch_of<Bunch6dT>) holding exactly the given
// particles.
template <class B, class P> B bunch_of(std::initializer_list<P> particles)
{
  B b;
  b.get_particles().assign(particles.begin(), particles.end());
  return b;
}

// A point (x, y, z) uniform in the unit ball: drawn uniform in [-1, 1]^3 until it falls inside.
inline void unit_ball_point(std::mt19937 &g, double &x, double &y, double &z)
{
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  do {
    x = u(g), y = u(g), z = u(g);
  } while (x * x + y * y + z * z > 1.0);
}

// Every column of the s-based statistics record (Bunch6d_info), in the order of its fields.
inline const char *const every_s_based_key =
  "%S %N %mean_x %mean_y %mean_xp %mean_yp %mean_t %mean_P %mean_E %mean_K %mean_Px %mean_Py %mean_Pz "
  "%mean_Sx %mean_Sy %mean_Sz %sigma_x %sigma_y %sigma_t %sigma_E %sigma_P %sigma_px %sigma_py %sigma_pt "
  "%emitt_x %emitt_y %emitt_z %emitt_4d %emitt_6d %alpha_x %alpha_y %alpha_z %beta_x %beta_y %beta_z "
  "%disp_x %disp_y %disp_z %disp_px %disp_py %rmax %rmax90 %rmax99 %rmax99.9 %xmax %xmax90 %xmax99 "
  "%ymax %ymax90 %ymax99";

// Single particles of weight 1 at (x, xp, y, yp) [mm], [mrad], t = 0, momentum Pc [MeV/c]. In a
// namespace of their own, since some test files keep makers of the same name with other arguments.
namespace test_particles {
inline Particle proton(double Pc, double x = 0, double xp = 0, double y = 0, double yp = 0)
{
  Particle p(x, xp, y, yp, 0.0, Pc);
  p.mass = Quolvar::protonmass;
  p.Q = 1.0;
  p.N = 1.0;
  return p;
}
inline Particle electron(double Pc, double x = 0, double xp = 0, double y = 0, double yp = 0)
{
  Particle p(x, xp, y, yp, 0.0, Pc);
  p.mass = Quolvar::electronmass;
  p.Q = -1.0;
  p.N = 1.0;
  return p;
}
}  // namespace test_particles
