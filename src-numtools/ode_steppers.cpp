#include "ode_steppers.hh"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_permutation.h>

namespace {

  inline int eval(const gsl_odeiv2_system *sys, double t, const double *y, double *dydt)
  {
    return GSL_ODEIV_FN_EVAL(sys, t, y, dydt);
  }

  // Work space of dimension n, all blocks in one allocation; used by rk2 so that a
  // step allocates nothing.
  struct Work {
    size_t n;
    double *v;  // nvec vectors of n doubles
  };

  Work *work_alloc(size_t n, size_t nvec)
  {
    Work *w = static_cast<Work *>(std::calloc(1, sizeof(Work)));
    if (!w)
      return nullptr;
    w->n = n;
    w->v = static_cast<double *>(std::calloc(nvec * (n > 0 ? n : 1), sizeof(double)));
    if (!w->v) {
      std::free(w);
      return nullptr;
    }
    return w;
  }
  void work_free(void *state)
  {
    Work *w = static_cast<Work *>(state);
    if (w) {
      std::free(w->v);
      std::free(w);
    }
  }
  int no_driver(void *, const gsl_odeiv2_driver *) { return GSL_SUCCESS; }
  int no_reset(void *, size_t) { return GSL_SUCCESS; }

  // ---------------------------------------------------------------- rk2
  constexpr size_t rk2_vectors = 5;  // y0, k1, k2, k3, ytmp

  void *rk2_alloc(size_t dim) { return work_alloc(dim, rk2_vectors); }

  int rk2_apply(void *state, size_t dim, double t, double h, double y[], double yerr[], const double dydt_in[],
                double dydt_out[], const gsl_odeiv2_system *sys)
  {
    Work *w = static_cast<Work *>(state);
    if (dim > w->n)
      return GSL_EBADLEN;
    double *y0 = w->v, *k1 = y0 + w->n, *k2 = k1 + w->n, *k3 = k2 + w->n, *yt = k3 + w->n;
    std::memcpy(y0, y, dim * sizeof(double));
    if (dydt_in)
      std::memcpy(k1, dydt_in, dim * sizeof(double));
    else if (int s = eval(sys, t, y0, k1))
      return s;
    for (size_t i = 0; i < dim; ++i)
      yt[i] = y0[i] + (h / 2.0) * k1[i];
    if (int s = eval(sys, t + h / 2.0, yt, k2))
      return s;
    for (size_t i = 0; i < dim; ++i)
      yt[i] = y0[i] + h * (2.0 * k2[i] - k1[i]);
    if (int s = eval(sys, t + h, yt, k3))
      return s;
    // k3 is free again: it holds ksum from here on
    double *ksum = k3;
    for (size_t i = 0; i < dim; ++i) {
      ksum[i] = (k1[i] + 4.0 * k2[i] + k3[i]) / 6.0;
      yt[i] = y0[i] + h * ksum[i];
    }
    if (dydt_out)
      if (int s = eval(sys, t + h, yt, dydt_out))
        return s;
    for (size_t i = 0; i < dim; ++i) {
      y[i] = yt[i];
      yerr[i] = h * (k2[i] - ksum[i]);
    }
    return GSL_SUCCESS;
  }

  unsigned int rk2_order(void *) { return 2; }

  const gsl_odeiv2_step_type rk2_type = {"rk2", 1, 1, &rk2_alloc, &rk2_apply, &no_driver, &no_reset, &rk2_order, &work_free};

  // ---------------------------------------------------------------- implicit midpoint
  struct IM_State {
    size_t n;
    double *y0, *ymid, *k, *kd, *r, *dx, *dfdt, *ystart;
    double *starts;  // (max_split_depth + 1) x n: the start of a step at each depth of its halving
    double *M;  // n x n, row-major
    double *J;  // n x n, row-major: df/dy kept over the stages of a yoshida4 step
    bool J_valid;  // J holds the Jacobian of the present yoshida4 step
    unsigned char *mask;  // 1: the component takes part; 0: frozen (NaN or infinite)
    gsl_permutation *perm;
  };

  constexpr int im_max_iterations = 20;
  // A step whose midpoint iteration finds no solution (long against the time scales of the
  // right-hand side: the iteration contracts at a rate O((h / scale)^2)) is taken as two halves,
  // each halved again as it needs, down to 2^-max_split_depth of the step.
  constexpr int max_split_depth = 32;
  constexpr double im_tolerance = 7.105427357601002e-15;   // 2^-47 = 32 double epsilons
  constexpr double im_fd_step = 1.4901161193847656e-8;     // 2^-26 = sqrt(double epsilon)
  // The library's systems carry positions (or the time) in components 0-2 and the momentum in
  // 3-5; a system of fewer components is taken as it comes.
  constexpr size_t momentum_first = 3, momentum_end = 6;

  void im_free(void *state)
  {
    IM_State *s = static_cast<IM_State *>(state);
    if (!s)
      return;
    std::free(s->y0);
    std::free(s->starts);
    std::free(s->M);
    std::free(s->J);
    std::free(s->mask);
    if (s->perm)
      gsl_permutation_free(s->perm);
    std::free(s);
  }

  void *im_alloc(size_t dim)
  {
    IM_State *s = static_cast<IM_State *>(std::calloc(1, sizeof(IM_State)));
    if (!s)
      return nullptr;
    s->n = dim;
    const size_t n = dim > 0 ? dim : 1;
    s->y0 = static_cast<double *>(std::calloc(8 * n, sizeof(double)));
    s->M = static_cast<double *>(std::calloc(n * n, sizeof(double)));
    s->J = static_cast<double *>(std::calloc(n * n, sizeof(double)));
    s->mask = static_cast<unsigned char *>(std::calloc(n, 1));
    s->perm = gsl_permutation_calloc(n);
    s->starts = static_cast<double *>(std::calloc((max_split_depth + 1) * n, sizeof(double)));
    if (!s->y0 || !s->M || !s->J || !s->mask || !s->perm || !s->starts) {
      im_free(s);
      return nullptr;
    }
    s->ymid = s->y0 + n;
    s->k = s->ymid + n;
    s->kd = s->k + n;
    s->r = s->kd + n;
    s->dx = s->r + n;
    s->dfdt = s->dx + n;
    s->ystart = s->dfdt + n;
    return s;
  }

  // The scale [unit of component i] against which the midpoint residual of component i is
  // measured: the largest of its own sizes in the step (midpoint, start, the half step's change
  // h/2 k), which bound the rounding of the residual, and a floor: the size of the momentum for
  // the momentum components of the library's systems (a component near 0 is rounded with the
  // others, at double epsilon times |P|, and carries the direction to that share of |P|), 1 for
  // every other (mm for positions and times, a unit spin). A scale shared by all components
  // (the largest of them, a position of some metres in mm) left the small ones, transverse
  // positions and momenta, a residual a thousand times their rounding at every step: an
  // error floor of 1e-7 that no finer step could lower.
  double residual_scale(size_t i, double floor_P, double ymid, double y0, double h2k)
  {
    const double floor = i >= momentum_first && i < momentum_end ? floor_P : 1.0;
    return std::fmax(std::fmax(floor, std::fabs(ymid)), std::fmax(std::fabs(y0), std::fabs(h2k)));
  }

  // J = df/dy at (tm, ymid), k = f(tm, ymid): from the system's Jacobian, or by forward
  // differences over the taking-part columns (the frozen ones are 0).
  int jacobian(IM_State *s, size_t n, double tm, const double k[], const gsl_odeiv2_system *sys)
  {
    double *ymid = s->ymid, *kd = s->kd, *J = s->J;
    const unsigned char *mask = s->mask;
    if (sys->jacobian)
      return GSL_ODEIV_JA_EVAL(sys, tm, ymid, J, s->dfdt);
    for (size_t j = 0; j < n; ++j) {
      if (!mask[j]) {
        for (size_t l = 0; l < n; ++l)
          J[l * n + j] = 0.0;
        continue;
      }
      const double yj = ymid[j];
      const double delta = std::fmax(std::fabs(yj), 1.0) * im_fd_step;
      ymid[j] = yj + delta;
      const int st = eval(sys, tm, ymid, kd);
      ymid[j] = yj;
      if (st)
        return st;
      for (size_t l = 0; l < n; ++l)
        J[l * n + j] = (kd[l] - k[l]) / delta;
    }
    return GSL_SUCCESS;
  }

  // One implicit midpoint step y1 = y0 + h f(t + h/2, (y0 + y1) / 2) on the components below
  // `active` that are finite (the others keep their values), solved for the midpoint by Newton's
  // method until every residual is within 2^-47 of its component's scale. With `simplified`, the
  // Newton matrix of the first iteration is kept for the later ones (a chord iteration: linear
  // convergence at a rate O(h^2), for a fraction of the derivative evaluations), and the
  // Jacobian is taken from s->J when s->J_valid (the triple jump's stages lie within a step of
  // each other: the rate stays O(h^2), for a third of the differences). A residual that
  // is not a finite number ends the step with GSL_ENOPROG: there is no midpoint to find. On
  // failure y is unchanged.
  int midpoint_solve(IM_State *s, size_t n, size_t active, double t, double h, double y[], const double k_in[],
                     bool simplified, const gsl_odeiv2_system *sys)
  {
    double *y0 = s->y0, *ymid = s->ymid, *k = s->k, *r = s->r, *dx = s->dx, *M = s->M;
    unsigned char *mask = s->mask;
    std::memcpy(y0, y, n * sizeof(double));
    for (size_t i = 0; i < n; ++i)
      mask[i] = i < active && std::fabs(y0[i]) <= DBL_MAX;
    if (k_in)
      std::memcpy(k, k_in, n * sizeof(double));
    else if (int st = eval(sys, t, y0, k))
      return st;
    const double h2 = h / 2.0;
    for (size_t i = 0; i < n; ++i)
      ymid[i] = mask[i] ? y0[i] + h2 * k[i] : y0[i];
    const double tm = t + h2;
    const bool has_momentum = n >= momentum_end;

    bool factorised = false;
    for (int iter = 1;; ++iter) {
      if (int st = eval(sys, tm, ymid, k))
        return st;
      double floor_P = 0.0;  // the size of the momentum at the midpoint
      if (has_momentum)
        for (size_t i = momentum_first; i < momentum_end; ++i)
          if (mask[i])
            floor_P = std::hypot(floor_P, ymid[i]);
      bool converged = true, finite = true;
      for (size_t i = 0; i < n; ++i) {
        if (mask[i]) {
          const double h2k = h2 * k[i];
          r[i] = ymid[i] - y0[i] - h2k;
          finite = finite && std::fabs(r[i]) <= DBL_MAX;
          if (!(std::fabs(r[i]) <= im_tolerance * residual_scale(i, floor_P, ymid[i], y0[i], h2k)))
            converged = false;
        } else {
          r[i] = 0.0;
        }
      }
      if (!finite)
        return GSL_ENOPROG;  // the iteration ran away, or the derivative is not a number
      // The chord iteration converges linearly and stops anywhere below the tolerance: its
      // residual in hand is corrected once more (a solve, no evaluation), which keeps the bias
      // of its stops, summed over many steps, below the rounding of the orbit.
      const bool last_chord = converged && simplified && factorised;
      if (converged && !last_chord)
        break;
      if (!(simplified && factorised)) {
        if (!(simplified && s->J_valid)) {
          if (int st = jacobian(s, n, tm, k, sys))
            return st;
          s->J_valid = simplified;
        }
        // Newton matrix I - (h/2) df/dy at the midpoint
        const double *J = s->J;
        for (size_t j = 0; j < n; ++j)
          for (size_t l = 0; l < n; ++l)
            M[j * n + l] = (mask[j] && mask[l]) ? (j == l ? 1.0 : 0.0) - h2 * J[j * n + l] : (j == l ? 1.0 : 0.0);
        gsl_matrix_view Mv = gsl_matrix_view_array(M, n, n);
        int signum = 0;
        if (int st = gsl_linalg_LU_decomp(&Mv.matrix, s->perm, &signum))
          return st;
        factorised = true;
      }
      gsl_matrix_view Mv = gsl_matrix_view_array(M, n, n);
      gsl_vector_view rv = gsl_vector_view_array(r, n), dxv = gsl_vector_view_array(dx, n);
      if (int st = gsl_linalg_LU_solve(&Mv.matrix, s->perm, &rv.vector, &dxv.vector))
        return st;
      for (size_t i = 0; i < n; ++i)
        ymid[i] -= dx[i];
      if (last_chord)
        break;
      if (iter == im_max_iterations)
        return GSL_ENOPROG;
    }
    for (size_t i = 0; i < n; ++i)
      y[i] = mask[i] ? 2.0 * ymid[i] - y0[i] : y0[i];
    return GSL_SUCCESS;
  }

  // The implicit midpoint step over h, or its two halves where it finds no solution (each split
  // again as it needs). k_in: f(t, y) or null. On failure y is unchanged.
  int midpoint_split(IM_State *s, size_t n, double t, double h, double y[], const double k_in[],
                     const gsl_odeiv2_system *sys, int depth)
  {
    int st = midpoint_solve(s, n, n, t, h, y, k_in, false, sys);
    if (st != GSL_ENOPROG || depth == max_split_depth)
      return st;
    double *y_start = s->starts + size_t(depth) * n;
    std::memcpy(y_start, y, n * sizeof(double));
    const double half = 0.5 * h;
    st = midpoint_split(s, n, t, half, y, k_in, sys, depth + 1);
    if (st == GSL_SUCCESS)
      st = midpoint_split(s, n, t + half, half, y, nullptr, sys, depth + 1);
    if (st != GSL_SUCCESS)
      std::memcpy(y, y_start, n * sizeof(double));
    return st;
  }

  int im_apply(void *state, size_t dim, double t, double h, double y[], double yerr[], const double dydt_in[],
               double dydt_out[], const gsl_odeiv2_system *sys)
  {
    IM_State *s = static_cast<IM_State *>(state);
    if (dim != s->n || dim != sys->dimension) {
      gsl_error("implicit midpoint dimension mismatch", "src-numtools/implicit_midpoint", 144, GSL_EBADLEN);
      return GSL_EBADLEN;
    }
    const size_t n = dim;
    std::memcpy(s->ystart, y, n * sizeof(double));
    if (int st = midpoint_split(s, n, t, h, y, dydt_in, sys, 0))
      return st;
    for (size_t i = 0; i < n; ++i)
      yerr[i] = 0.0;
    if (dydt_out)
      if (int st = eval(sys, t + h, y, dydt_out)) {
        std::memcpy(y, s->ystart, n * sizeof(double));
        return st;
      }
    return GSL_SUCCESS;
  }

  unsigned int im_order(void *) { return 2; }

  const gsl_odeiv2_step_type im_type = {"implicit_midpoint", 1, 1, &im_alloc, &im_apply, &no_driver, &no_reset, &im_order, &im_free};

  // ---------------------------------------------------------------- yoshida4
  // Yoshida's triple jump S(w1 h) S(w0 h) S(w1 h) of the symmetric, second-order implicit
  // midpoint step S: w1 = 1 / (2 - 2^(1/3)), w0 = 1 - 2 w1. The odd error terms of a symmetric
  // step cancel in this composition, so it is fourth order for any right-hand side, momentum-
  // dependent (magnetic) forces included; a kick-drift splitting is fourth order only when the
  // force depends on the positions alone. Every finite component advances: the phase space
  // (positions 0-2, momenta 3-5) and what the library's systems carry with it (the proper time
  // of the decay clock, the spin), so that a particle decays and its spin precesses by the same
  // equations whatever the integrator.
  constexpr double y4_w1 = 1.3512071919596575;
  constexpr double y4_w0 = -1.7024143839193153;
  constexpr double y4_weights[3] = {y4_w1, y4_w0, y4_w1};
  constexpr size_t y4_components = 6;  // the phase space it needs at least

  void *y4_alloc(size_t dim) { return im_alloc(dim); }

  // The triple jump over h, or two triple jumps over its halves where a stage finds no solution
  // (each split again as it needs): still fourth order. On failure y is unchanged.
  int triple_jump(IM_State *s, size_t dim, double t, double h, double y[], const gsl_odeiv2_system *sys, int depth)
  {
    double *y_start = s->starts + size_t(depth) * dim;
    std::memcpy(y_start, y, dim * sizeof(double));
    s->J_valid = false;  // one Jacobian for the three stages of this step
    double ti = t;
    int st = GSL_SUCCESS;
    for (double w : y4_weights) {
      st = midpoint_solve(s, dim, dim, ti, w * h, y, nullptr, true, sys);
      if (st != GSL_SUCCESS)
        break;
      ti += w * h;
    }
    if (st == GSL_SUCCESS)
      return st;
    std::memcpy(y, y_start, dim * sizeof(double));
    if (st != GSL_ENOPROG || depth == max_split_depth)
      return st;
    const double half = 0.5 * h;
    st = triple_jump(s, dim, t, half, y, sys, depth + 1);
    if (st == GSL_SUCCESS)
      st = triple_jump(s, dim, t + half, half, y, sys, depth + 1);
    if (st != GSL_SUCCESS)
      std::memcpy(y, y_start, dim * sizeof(double));
    return st;
  }

  int y4_apply(void *state, size_t dim, double t, double h, double y[], double yerr[], const double * /*dydt_in*/,
               double dydt_out[], const gsl_odeiv2_system *sys)
  {
    IM_State *s = static_cast<IM_State *>(state);
    if (dim < y4_components || dim != s->n)
      return GSL_EBADLEN;
    std::memcpy(s->ystart, y, dim * sizeof(double));
    if (int st = triple_jump(s, dim, t, h, y, sys, 0))
      return st;
    if (dydt_out)
      if (int st = eval(sys, t + h, y, dydt_out)) {
        std::memcpy(y, s->ystart, dim * sizeof(double));
        return st;
      }
    for (size_t j = 0; j < dim; ++j)
      yerr[j] = 0.0;
    return GSL_SUCCESS;
  }

  unsigned int y4_order(void *) { return 4; }

  const gsl_odeiv2_step_type y4_type = {"yoshida4", 1, 1, &y4_alloc, &y4_apply, &no_driver, &no_reset, &y4_order, &im_free};
}

const gsl_odeiv2_step_type *my_odeiv2_step_rk2 = &rk2_type;
const gsl_odeiv2_step_type *gsl_odeiv2_step_implicit_midpoint = &im_type;
const gsl_odeiv2_step_type *gsl_odeiv2_step_yoshida4 = &y4_type;
