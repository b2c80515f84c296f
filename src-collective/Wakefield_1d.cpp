/*
 * Applies wakes given as sampled tables. lookup reads a table at the node coordinate -s/hz, and
 * compute_force_ hands both table readers, with their sample step and total reach, to a leased
 * WakeConvolution that fills an N×3 force matrix for one bunch. The single-bunch forms only fill
 * forces and return an empty bunch. The beam forms give each bunch a matrix and send a lone bunch
 * to the bunch form. Otherwise compute_train_ adds, to each bunch's own convolution, the wakes of
 * the sources that wake_sources derives from the whole beam.
 */
#include "Wakefield_1d.hh"

#include <algorithm>
#include <cmath>

template <class Mesh>
Wakefield_1d<Mesh>::Wakefield_1d(const Mesh1d &Wt_, const Mesh1d &Wl_, double hz_, size_t nbins_)
  : Wt(Wt_), Wl(Wl_), hz(hz_), nbins(nbins_)
{
}

template <class Mesh>
Wakefield_1d<Mesh>::Wakefield_1d(const Mesh1d &Wt_, double hz_, size_t nbins_) : Wt(Wt_), hz(hz_), nbins(nbins_)
{
}

template <class Mesh>
Wakefield_1d<Mesh>::Wakefield_1d(size_t nbins_) : hz(default_hz), nbins(nbins_)
{
}

template <class Mesh>
Wakefield_1d<Mesh>::Wakefield_1d() : hz(default_hz), nbins(default_nbins)
{
}

template <class Mesh>
double Wakefield_1d<Mesh>::lookup(const Mesh &W, double s, double hz)
{
  // Positive s lies ahead of the source, where the table gives no wake.
  if (s > 0.0)
    return 0.0;
  if (s == 0.0)  // the self-wake, whatever the step
    return W.n > 0 ? W.data[0] : 0.0;
  const double a = -s / hz;  // node coordinate in the table
  // A zero or non-finite hz, or a NaN s, makes a non-finite and gives 0. With four samples a may
  // reach 3, so at hz = 1e-3 m any s below -3e-3 m gives 0, while s = -2.5e-3 m reads between
  // samples 2 and 3.
  if (!std::isfinite(a) || a < 0.0 || a > double(W.n) - 1.0)
    return 0.0;
  return W(a);
}

template <class Mesh>
template <class BUNCH>
void Wakefield_1d<Mesh>::compute_force_(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector)
{
  // Sized before the empty check, so an empty bunch still leaves a 0×3 matrix.
  F.resize(Eigen::Index(bunch.size()), 3);
  if (bunch.size() == 0)
    return;
  WakeFunctions wakes;
  wakes.w_long = [this](double s) { return w_long(s); };
  wakes.w_x = [this](double s) { return w_transv(s); };
  // The tables are polynomials between their samples and vanish beyond their last one.
  wakes.piece = hz;
  // Reach is the distance to the last sample of the longer table: 4 samples at 1e-3 m give 3e-3 m.
  wakes.reach = hz * (double(std::max(Wt.n, Wl.n)) - 1.0);
  ConvolutionLease conv;  // the run's work meshes
  // The extent is taken with the same selector that the convolution then uses.
  const WakeConvolution::Extent ext = conv->extent(bunch, selector);
  conv->compute(F, bunch, ext, nbins, wakes, "Wakefield_1d::compute_force");
}

template <class Mesh>
Bunch6d Wakefield_1d<Mesh>::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double,
                                          const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector);
  // The returned bunch holds no particles: this effect creates none.
  return Bunch6d(size_t(0));
}

template <class Mesh>
Bunch6dT Wakefield_1d<Mesh>::compute_force(MatrixNd &F, const Bunch6dT &bunch, double,
                                           const ParticleSelector &selector)
{
  compute_force_(F, bunch, selector);
  return Bunch6dT(size_t(0));
}

template <class Mesh>
Beam Wakefield_1d<Mesh>::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                                       const ParticleSelector &selector)
{
  const size_t nb = beam.size();
  // Every bunch, even an empty one, gets its own force matrix.
  F.resize(nb);
  if (nb == 0)
    return Beam();
  if (nb == 1) {
    Beam created;
    // A lone bunch has no other sources, so it takes the plain convolution, and what the bunch
    // form returns is passed on.
    created.append(compute_force(F[0], beam[0], S_mm, dS_mm, selector));
    return created;
  }
  compute_train_(F, beam, selector);
  return Beam();
}

template <class Mesh>
BeamT Wakefield_1d<Mesh>::compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                                        const ParticleSelector &selector)
{
  const size_t nb = beam.size();
  F.resize(nb);
  if (nb == 0)
    return BeamT();
  if (nb == 1) {
    BeamT created;
    created.append(compute_force(F[0], beam[0], dt_mm, selector));
    return created;
  }
  compute_train_(F, beam, selector);
  return BeamT();
}

// Each bunch feels its own wake as it would alone, and the bunches ahead as point charges at
// their centroids: a bunch's forces do not depend on the company it keeps behind it.
template <class Mesh>
template <class BEAM>
void Wakefield_1d<Mesh>::compute_train_(std::valarray<MatrixNd> &F, const BEAM &beam, const ParticleSelector &selector)
{
  const std::vector<WakeSource> sources = wake_sources(beam, selector);
  for (size_t b = 0; b < beam.size(); ++b) {
    compute_force_(F[b], beam[b], selector);
    // An empty bunch keeps its 0×3 matrix and receives no source wakes.
    if (beam[b].size() == 0)
      continue;
    add_source_wakes(F[b], beam[b], b, sources, selector, [this](double s) {
      // The dipole table serves both transverse planes.
      const double wt = w_transv(s);
      return SourceWake{wt, wt, w_long(s)};
    });
  }
}

template class Wakefield_1d<Mesh1d_LINT>;
template class Wakefield_1d<Mesh1d_CINT>;
