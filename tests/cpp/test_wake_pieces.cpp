// The transform in pieces that long wake convolutions use: the same spectrum as one transform
// (in its own order), back to the samples, the same bits on any thread count; and a wake of more
// bins than the one-transform route takes agreeing with one just below it.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "Quolvar.hh"
#include "ShortRangeWakefield.hh"
#include "WakeConvolution.hh"
#include "fftw_planner.hh"
#include "test_support.hh"

namespace {
  std::vector<std::complex<double>> samples(size_t M, unsigned seed)
  {
    std::mt19937 g(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<std::complex<double>> a(M);
    for (auto &z : a)
      z = {n(g), n(g)};
    return a;
  }
}

class PieceTransform : public ::testing::TestWithParam<size_t> {};

TEST_P(PieceTransform, GivesTheSpectrumInItsOrderAndComesBack)
{
  const size_t M = GetParam();
  const PieceFFT fft(M);
  EXPECT_EQ(fft.rows() * fft.columns(), M);
  EXPECT_LE(fft.rows(), fft.columns());
  const std::vector<std::complex<double>> x = samples(M, 7);
  std::vector<std::complex<double>> X(M), a = x;
  Quolvar::fft_1d(x.data(), X.data(), M, -1);
  fft.forward(a.data());
  const size_t M1 = fft.rows(), M2 = fft.columns();
  double err = 0.0, scale = 0.0;
  for (size_t k1 = 0; k1 < M1; ++k1)
    for (size_t k2 = 0; k2 < M2; ++k2) {
      err = std::max(err, std::abs(a[M2 * k1 + k2] - X[k1 + M1 * k2]));
      scale = std::max(scale, std::abs(X[k1 + M1 * k2]));
    }
  EXPECT_LT(err, 1e-13 * scale * std::log2(double(M)));  // rounding of the two passes
  fft.backward(a.data());
  for (size_t j = 0; j < M; ++j)
    ASSERT_LT(std::abs(a[j] / double(M) - x[j]), 1e-13 * std::log2(double(M))) << j;
}
INSTANTIATE_TEST_SUITE_P(Lengths, PieceTransform, ::testing::Values(size_t(12), size_t(97), size_t(1350), size_t(3600),
                                                                    size_t(1) << 16));

TEST(PieceTransformThreads, SameBitsOnAnyThreadCount)
{
  const size_t saved = Quolvar::number_of_threads, M = 3 * 5 * 1024;
  const PieceFFT fft(M);
  Quolvar::number_of_threads = 1;
  std::vector<std::complex<double>> one = samples(M, 3);
  fft.forward(one.data());
  for (size_t threads : {size_t(2), size_t(3), size_t(8)}) {
    Quolvar::number_of_threads = threads;
    std::vector<std::complex<double>> a = samples(M, 3);
    fft.forward(a.data());
    EXPECT_EQ(0, std::memcmp(a.data(), one.data(), M * sizeof(std::complex<double>))) << threads;
  }
  Quolvar::number_of_threads = saved;
}

// Two million bins convolve in one transform, 2.1 million in pieces: on a Gaussian bunch their
// forces agree to what the bin width changes (1.2e-4 of the largest force), and their mean loss
// to 1e-6.
TEST(PieceTransformWake, ForcesAgreeAcrossTheSwitchToPieces)
{
  std::mt19937 g(2);
  std::normal_distribution<double> n(0.0, 1.0);
  Bunch6d b(2000);
  for (auto &p : b.get_particles()) {
    p = Particle(n(g), 0.0, 0.0, 0.0, n(g), 1000.0);  // x [mm], t [mm/c]
    p.mass = Quolvar::protonmass, p.Q = 1.0, p.N = 1e9 / 2000.0;
  }
  ASSERT_LT(wake_convolution_length(2000000), size_t(1) << 22);
  ASSERT_GE(wake_convolution_length(2100000), size_t(1) << 22);
  MatrixNd F[2];
  double mean[2] = {0.0, 0.0};
  for (int k = 0; k < 2; ++k) {
    ShortRangeWakefield w(0.004, 0.008, 0.0105);
    w.set_nbins(k == 0 ? 2000000 : 2100000);
    w.compute_force(F[k], b, 0.0, 0.0);
    for (Eigen::Index i = 0; i < F[k].rows(); ++i)
      mean[k] += F[k](i, 2) / double(F[k].rows());
  }
  EXPECT_LT((F[0] - F[1]).cwiseAbs().maxCoeff(), 3e-4 * F[0].cwiseAbs().maxCoeff());
  EXPECT_NEAR(mean[1] / mean[0], 1.0, 1e-6);
}
