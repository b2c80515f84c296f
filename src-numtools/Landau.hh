// Landau and Vavilov functions for energy straggling, in the Landau variable lambda of the
// standard Landau density phi(lambda) = (1/pi) int_0^inf exp(-t ln t - lambda t) sin(pi t) dt
// (mode near -0.2228, median 1.35578). Pure functions of their arguments over tables built
// once; safe on any thread.
#pragma once

double landau_pdf(double lambda);  // phi(lambda)
double landau_cdf(double lambda);  // Phi(lambda)
// Landau quantile at the probability u (clamped to [2^-52, 1 - 2^-52]): a Landau deviate
// for uniform u, interpolated in the quantiles at k/1000.
double landaur(double u);
// A coarser Landau quantile from two 100-point tables; x is clamped below at 1e-9.
double landau(double x);
// Mean of the Landau variable used for rejection: -a - ln(b) - 0.2 (a = beta^2, b = kappa).
double lambda_mean(double a, double b);
// Cut-off of the Landau variable for the rejection of large deviates.
double fland(double lambda);
// Vavilov deviate in the Landau variable for straggling parameter kappa, beta^2 and a
// probability u in [0, 1); 0 when kappa < 0.01 or kappa > 12. Non-decreasing in u. Its
// distribution has the Vavilov mean -(1 - C_Euler + beta^2 + ln kappa) and variance
// (1 - beta^2/2) / kappa for every kappa.
double vavilov(double kappa, double beta2, double u);
// The mean of the Vavilov distribution in the Landau variable, -(1 - C_Euler + beta^2 + ln kappa).
double vavilov_lambda_mean(double kappa, double beta2);
// The Landau distribution cut above lambda_max, with the cut chosen so that the cut
// distribution has a given variance: the thin-layer limit of the Vavilov distribution keeps its
// variance (1 - beta^2/2) / kappa when the largest transfers are left out this way. probability
// is Phi(lambda_max), mean the mean of the cut distribution. A deviate is
// landaur(u * probability) for a uniform u.
struct LandauCut {
  double lambda_max, probability, mean;
};
LandauCut landau_cut_for_variance(double variance);
// Vavilov density in the same variable, by Fourier inversion of its characteristic function
// (slow: for checks and plots, not for sampling).
double vavilov_pdf(double lambda, double kappa, double beta2);
