// Twiss tables written by the optics program itself (tests/data/twiss, with the sequence files
// they were made from): the beam line read from each table reproduces the optics that the
// program computed for it, column by column.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Bunch6d.hh"
#include "Lattice.hh"
#include "TransferLine.hh"
#include "TwissTable.hh"
#include "twiss_files.hh"

namespace {
  const std::string data_folder = std::string(QUOLVAR_TEST_DATA) + "/twiss/";

  // Numeric header values and named columns of a table.
  struct TableColumns {
    std::map<std::string, double> header;
    std::map<std::string, std::vector<double>> column;
    const std::vector<double> &operator[](const std::string &name) const { return column.at(name); }
    size_t rows() const { return column.empty() ? 0 : column.begin()->second.size(); }
  };

  TableColumns read_columns(const std::string &file, const std::vector<std::string> &names)
  {
    Brantle::TwissTableReader reader(file);
    EXPECT_TRUE(reader.is_open()) << file;
    TableColumns t;
    std::vector<long> position(names.size(), -1);
    while (reader.next()) {
      switch (reader.kind()) {
      case Brantle::LineKind::Header:
        t.header[std::string(reader.header_key())] = reader.header_value();
        break;
      case Brantle::LineKind::Columns:
        for (size_t i = 0; i < names.size(); ++i)
          position[i] = reader.column(names[i]);
        break;
      case Brantle::LineKind::Format:
        break;
      case Brantle::LineKind::Data:
        for (size_t i = 0; i < names.size(); ++i)
          t.column[names[i]].push_back(reader.number(position[i]));
        break;
      }
    }
    return t;
  }

  std::vector<std::string> matrix_columns()
  {
    std::vector<std::string> names;
    for (int i = 1; i <= 6; ++i)
      for (int j = 1; j <= 6; ++j)
        names.push_back("RE" + std::to_string(i) + std::to_string(j));
    return names;
  }

  constexpr double MeV_per_GeV = 1e3;
  constexpr double mm_per_m = 1e3;
  constexpr double mrad_per_rad = 1e3;

  // Reference particle of a table's header.
  struct Reference {
    double P0c, mass, E0, beta0;  // [MeV], [MeV/c^2], [MeV], 1
    explicit Reference(const TableColumns &t)
      : P0c(MeV_per_GeV * t.header.at("PC")),
        mass(MeV_per_GeV * t.header.at("MASS")),
        E0(std::hypot(P0c, mass)),
        beta0(P0c / E0)
    {}
  };

  // The program's canonical coordinates: x [m], px = Px/P0, y [m], py = Py/P0, T = -c dt [m]
  // (positive ahead of the reference), PT = dE/(P0 c).
  using Vec6 = Eigen::Matrix<double, 6, 1>;
  using Mat6 = Eigen::Matrix<double, 6, 6>;

  // Tracks particles given in the program's coordinates from the entrance of `lattice` (where
  // the reference time is 0) and returns them in the same coordinates at its exit; T there is
  // known up to the reference's flight time, which the differences below cancel.
  std::vector<Vec6> track(Lattice &lattice, const Reference &ref, const std::vector<Vec6> &in)
  {
    MatrixNd X(Eigen::Index(in.size()), 8);
    for (size_t k = 0; k < in.size(); ++k) {
      const Vec6 &z = in[k];
      const double E = ref.E0 + z[5] * ref.P0c;                 // [MeV]
      const double P = std::sqrt((E - ref.mass) * (E + ref.mass));  // [MeV/c]
      const double Pz = std::sqrt(P * P - std::pow(z[1] * ref.P0c, 2) - std::pow(z[3] * ref.P0c, 2));
      X.row(Eigen::Index(k)) << mm_per_m * z[0], mrad_per_rad * z[1] * ref.P0c / Pz, mm_per_m * z[2],
          mrad_per_rad * z[3] * ref.P0c / Pz, -mm_per_m * z[4], P, ref.mass, 1.0;
    }
    const Bunch6d out = lattice.track(Bunch6d(X));
    const MatrixNd Y = out.get_phase_space("%x %xp %y %yp %t %Pc");
    std::vector<Vec6> result(in.size(), Vec6::Constant(NAN));
    EXPECT_EQ(size_t(Y.rows()), in.size()) << "particles lost";
    for (Eigen::Index k = 0; k < Y.rows() && size_t(k) < in.size(); ++k) {
      const double Pc = Y(k, 5), h = std::hypot(Y(k, 1), Y(k, 3), mrad_per_rad);  // [MeV/c], [mrad]
      result[size_t(k)] << Y(k, 0) / mm_per_m, Pc * Y(k, 1) / h / ref.P0c, Y(k, 2) / mm_per_m,
          Pc * Y(k, 3) / h / ref.P0c, -Y(k, 4) / mm_per_m, (std::hypot(Pc, ref.mass) - ref.E0) / ref.P0c;
    }
    return result;
  }

  // Linear map about the trajectory that starts at z0, by central differences with steps h and 2h
  // combined so that the cubic terms of the map cancel (Richardson).
  Mat6 transfer_matrix(Lattice &lattice, const Reference &ref, const Vec6 &z0, double h = 1e-5)
  {
    std::vector<Vec6> in;
    for (int j = 0; j < 6; ++j)
      for (double s : {h, 2 * h})
        for (double sign : {1.0, -1.0})
          in.push_back(z0 + sign * s * Vec6::Unit(j));
    const std::vector<Vec6> out = track(lattice, ref, in);
    Mat6 M;
    for (int j = 0; j < 6; ++j) {
      const Vec6 d1 = (out[4 * j] - out[4 * j + 1]) / (2 * h), d2 = (out[4 * j + 2] - out[4 * j + 3]) / (4 * h);
      M.col(j) = (4 * d1 - d2) / 3;
    }
    return M;
  }

  Vec6 track_one(Lattice &lattice, const Reference &ref, const Vec6 &z) { return track(lattice, ref, {z})[0]; }

  double max_abs(const std::vector<double> &v)
  {
    double m = 0.0;
    for (double x : v)
      m = std::max(m, std::fabs(x));
    return m;
  }
}

// A transfer line of rectangular bends with face angles, a sector bend with fringe fields, a
// rolled and a skew quadrupole and thin and thick correctors: the line has the table's length,
// the trajectory that its correctors bend passes every row at the table's X and Y, and the 6x6
// matrix from entrance to exit about that trajectory is the table's RE matrix at the last row.
TEST(TwissTables, LengthOrbitAndTransferMatrixOfLineC)
{
  const std::string file = data_folder + "line_c.tfs";
  std::vector<std::string> names = matrix_columns();
  for (const char *n : {"S", "L", "X", "Y"})
    names.push_back(n);
  const TableColumns table = read_columns(file, names);
  const Reference ref(table);
  Lattice line(file);
  ASSERT_EQ(line.size(), table.rows());
  double length = 0.0;  // [m]
  for (double L : table["L"])
    length += L;
  EXPECT_NEAR(line.get_length(), length, 1e-12);
  EXPECT_NEAR(line.get_length(), table["S"].back(), 1e-9);  // the table prints 10 digits

  track_one(line, ref, Vec6::Zero());
  const auto tables = line.get_transport_table("%mean_x %mean_y");  // [mm] at each element exit
  ASSERT_EQ(size_t(tables[0].rows()), table.rows() + 1);
  const double x_max = max_abs(table["X"]), y_max = max_abs(table["Y"]);  // [m]
  ASSERT_GT(x_max, 1e-3);  // a trajectory of a few mm in x, about 1 mm in y
  ASSERT_GT(y_max, 5e-4);
  for (size_t row = 0; row < table.rows(); ++row) {
    // an open line passes the kicks on as they are; the third-order terms that the table's
    // maps leave out move the trajectory by ~1e-10 m
    const auto k = Eigen::Index(row + 1);
    EXPECT_NEAR(tables[0](k, 0) / mm_per_m, table["X"][row], 1e-6 * x_max) << "row " << row;
    EXPECT_NEAR(tables[0](k, 1) / mm_per_m, table["Y"][row], 1e-6 * y_max) << "row " << row;
  }

  // About a trajectory that runs up to 2 mm off the design orbit the table's matrix holds the
  // second-order terms of its maps times that offset: the bends' exact bodies carry them, and
  // the pole faces focus at the angle the trajectory crosses them. The table's maps stop at
  // the second order, exact maps do not: a drift's RE12 is L(1 + 3/2 px^2 + py^2/2) about a
  // slope, 1.2e-7 above the table's L over the last 5.6 m, and such third-order terms of the
  // drifts, quadrupoles and bends add up to 7e-7 on entries up to 19 m. First-order bends
  // would leave 1.7e-4, a RBEND row read as a chord-length bend 0.1.
  const Mat6 M = transfer_matrix(line, ref, Vec6::Zero());
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      const double expected = table["RE" + std::to_string(i + 1) + std::to_string(j + 1)].back();
      EXPECT_NEAR(M(i, j), expected, 2e-6) << "RE" << i + 1 << j + 1;
    }
  // symplectic, to the terms of second order in the slopes that the pole-face kicks leave
  Mat6 J = Mat6::Zero();
  for (int k = 0; k < 6; k += 2)
    J(k, k + 1) = 1, J(k + 1, k) = -1;
  EXPECT_LT((M.transpose() * J * M - J).cwiseAbs().maxCoeff(), 1e-7);
}

// A ring with horizontal, vertical and combined correctors: its closed orbit, found by Newton
// steps on the one-turn map, is the table's X and Y at every row.
TEST(TwissTables, ClosedOrbitOfRingWithCorrectors)
{
  const std::string file = data_folder + "ring_co.tfs";
  const TableColumns table = read_columns(file, {"X", "PX", "Y", "PY"});
  const Reference ref(table);
  Lattice ring(file);
  ASSERT_EQ(ring.size(), table.rows());

  Vec6 z = Vec6::Zero();  // on momentum: the orbit the program finds without cavities
  for (int iteration = 0; iteration < 6; ++iteration) {
    const Mat6 M = transfer_matrix(ring, ref, z, 1e-7);
    Vec6 residual = track_one(ring, ref, z) - z;
    const Eigen::Vector4d f = residual.head<4>();
    if (f.cwiseAbs().maxCoeff() < 1e-15)
      break;
    const Eigen::Matrix4d A = M.topLeftCorner<4, 4>() - Eigen::Matrix4d::Identity();
    z.head<4>() -= A.fullPivLu().solve(f);
  }
  EXPECT_LT((track_one(ring, ref, z) - z).head<4>().cwiseAbs().maxCoeff(), 1e-12);

  const auto tables = ring.get_transport_table("%mean_x %mean_y");  // [mm] at each element exit
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(size_t(tables[0].rows()), table.rows() + 1);
  const double x_max = max_abs(table["X"]), y_max = max_abs(table["Y"]);  // [m]
  ASSERT_GT(x_max, 1e-3);  // orbits of a few mm in both planes
  ASSERT_GT(y_max, 1e-3);
  // the ring closes the orbit through the bends' second-order terms: 4e-4 of its size
  for (size_t row = 0; row < table.rows(); ++row) {
    const auto k = Eigen::Index(row + 1);
    EXPECT_NEAR(tables[0](k, 0) / mm_per_m, table["X"][row], 1e-3 * x_max) << "row " << row;
    EXPECT_NEAR(tables[0](k, 1) / mm_per_m, table["Y"][row], 1e-3 * y_max) << "row " << row;
  }
}

// The FODO ring without correctors: fractional tunes, periodic beta and alpha functions and
// periodic dispersion at the start, and the momentum compaction, from the one-turn matrix.
TEST(TwissTables, PeriodicOpticsOfRingA)
{
  const std::string file = data_folder + "ring_a.tfs";
  const TableColumns table = read_columns(file, {"BETX", "ALFX", "BETY", "ALFY", "DX", "DPX", "DY", "DPY"});
  const Reference ref(table);
  Lattice ring(file);
  ASSERT_EQ(ring.size(), table.rows());
  const Mat6 M = transfer_matrix(ring, ref, Vec6::Zero());

  struct Plane {
    int i;                        // first coordinate of the plane
    const char *tune, *beta, *alpha;
  };
  for (const Plane &p : {Plane{0, "Q1", "BETX", "ALFX"}, Plane{2, "Q2", "BETY", "ALFY"}}) {
    const double cos_mu = (M(p.i, p.i) + M(p.i + 1, p.i + 1)) / 2;
    const double sin_mu = std::copysign(std::sqrt(1 - cos_mu * cos_mu), M(p.i, p.i + 1));
    double Q = std::atan2(sin_mu, cos_mu) / (2 * M_PI);
    Q -= std::floor(Q);
    const double Q_table = table.header.at(p.tune);
    EXPECT_NEAR(Q, Q_table - std::floor(Q_table), 1e-8) << p.tune;
    EXPECT_NEAR(M(p.i, p.i + 1) / sin_mu, table[p.beta][0], 1e-8 * table[p.beta][0]) << p.beta;
    EXPECT_NEAR((M(p.i, p.i) - M(p.i + 1, p.i + 1)) / (2 * sin_mu), table[p.alpha][0], 1e-8) << p.alpha;
  }
  // periodic dispersion per PT: (1 - M4) D = the one-turn map's PT column
  const Eigen::Vector4d D =
      (Eigen::Matrix4d::Identity() - M.topLeftCorner<4, 4>()).fullPivLu().solve(M.block<4, 1>(0, 5));
  const char *columns[] = {"DX", "DPX", "DY", "DPY"};
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(D[k], table[columns[k]][0], 1e-8 * std::max(1.0, std::fabs(table[columns[k]][0]))) << columns[k];
  // Momentum compaction (per delta) from the time slip of the off-energy closed orbit:
  // T = C/beta0 - c t gives dT/dPT = -C (alpha_c - 1/gamma0^2) / beta0^2.
  const double dT_dPT = M(4, 5) + M.block<1, 4>(4, 0) * D;
  const double C = table.header.at("LENGTH");  // [m]
  const double inv_gamma2 = std::pow(ref.mass / ref.E0, 2);
  const double alpha_c = inv_gamma2 - ref.beta0 * ref.beta0 * dT_dPT / C;
  EXPECT_NEAR(alpha_c, table.header.at("ALFA"), 1e-8 * table.header.at("ALFA"));
}

// A transfer line read from the same table works per delta = dp/p0: its dispersion and
// chromaticity are beta0 times the table's per-PT columns, and its dispersion at the start is the
// periodic dispersion per delta that the ring's own tracking gives off momentum.
TEST(TwissTables, TransferLineDispersionAndChromaticityPerMomentumDeviation)
{
  const std::string file = data_folder + "ring_a.tfs";
  const TableColumns table = read_columns(file, {"L", "DX", "DPX", "DY", "DPY"});
  const Reference ref(table);
  ASSERT_NEAR(ref.beta0, 0.9956270793, 1e-10);
  const TransferLine line(file);
  ASSERT_FALSE(line.S.empty());
  // The line sums the lengths of the rows; rows of one S collapse into the last of them.
  std::map<double, size_t> row_at;
  double S = 0.0;  // [m]
  for (size_t row = 0; row < table.rows(); ++row)
    row_at[S += table["L"][row]] = row;
  ASSERT_EQ(line.S.size(), row_at.size());
  struct Column {
    const char *name;
    const std::vector<double> &values;
  };
  for (const Column &c : {Column{"DX", line.DX}, Column{"DPX", line.DPX}, Column{"DY", line.DY}, Column{"DPY", line.DPY}})
    for (size_t k = 0; k < line.S.size(); ++k) {
      const double expected = ref.beta0 * table[c.name][row_at.at(line.S[k])];
      EXPECT_NEAR(c.values[k], expected, 1e-9 * std::max(1.0, std::fabs(expected))) << c.name << " at " << line.S[k];
    }
  for (const char *q : {"DQ1", "DQ2"}) {
    const double expected = ref.beta0 * table.header.at(q);
    EXPECT_NEAR(q[2] == '1' ? line.DQ1 : line.DQ2, expected, 1e-9 * std::fabs(expected)) << q;
  }

  // Off-momentum closed orbit of the lattice, delta = +-1e-6: x_co = (1 - M4)^-1 (map of the
  // on-axis particle), in the library's own coordinates (Pc, slopes) with no PT involved.
  Lattice ring(file);
  const Mat6 M = transfer_matrix(ring, ref, Vec6::Zero());
  const double delta = 1e-6, P0c = ref.P0c;
  MatrixNd X(2, 8);
  X.row(0) << 0, 0, 0, 0, 0, P0c * (1 + delta), ref.mass, 1.0;
  X.row(1) << 0, 0, 0, 0, 0, P0c * (1 - delta), ref.mass, 1.0;
  const MatrixNd Y = ring.track(Bunch6d(X)).get_phase_space("%x %xp %y %yp");
  ASSERT_EQ(Y.rows(), 2);
  const Eigen::Vector4d kick = (Y.row(0) - Y.row(1)).transpose() / (2 * delta * mm_per_m);  // [m], [rad] per delta
  const Eigen::Vector4d D = (Eigen::Matrix4d::Identity() - M.topLeftCorner<4, 4>()).fullPivLu().solve(kick);
  EXPECT_NEAR(line.DX[0], D[0], 1e-8 * std::fabs(D[0]));
  EXPECT_NEAR(line.DPX[0], D[1], 1e-8);
}

// One thin element per row, in a table of a current release: the signs of the kicks and of the
// skew terms are those of the table (positive VKICK and K<n>SL deflect upwards).
TEST(TwissTables, KickAndSkewSignsOfSingleRows)
{
  const std::string header = "@ MASS %le 0.9382720882\n@ CHARGE %le 1\n@ PC %le 10\n"
                             "@ ORIGIN %16s \"5.09.03 Linux 64\"\n"
                             "* NAME KEYWORD L K1L K1SL K2SL HKICK VKICK\n$ %s %s %le %le %le %le %le %le\n";
  struct Case {
    const char *row;
    int i, j;         // matrix entry checked, or j = -1: coordinate i of the on-axis particle
    double expected;  // [1/m] or [rad]
  };
  const Case cases[] = {
      {"\"SQ\" \"MULTIPOLE\" 0 0 0.01 0 0 0", 3, 0, +0.01},     // thin skew quadrupole: py grows with x
      {"\"SQ\" \"MULTIPOLE\" 0 0 0.01 0 0 0", 1, 2, +0.01},     // and px with y
      {"\"QN\" \"MULTIPOLE\" 0 0.01 0 0 0 0", 1, 0, -0.01},     // thin normal quadrupole focuses in x
      {"\"QN\" \"MULTIPOLE\" 0 0.01 0 0 0 0", 3, 2, +0.01},     // and defocuses in y
      {"\"VK\" \"VKICKER\" 0 0 0 0 0 2e-4", 3, -1, +2e-4},     // positive VKICK: upwards
      {"\"HK\" \"HKICKER\" 0 0 0 0 2e-4 0", 1, -1, +2e-4},     // positive HKICK: outwards
      {"\"KK\" \"KICKER\" 0 0 0 0 -5e-5 8e-5", 1, -1, -5e-5},  // combined corrector, both planes
      {"\"KK\" \"KICKER\" 0 0 0 0 -5e-5 8e-5", 3, -1, +8e-5},
  };
  for (const Case &c : cases) {
    const std::string file = write_twiss_file(header + c.row + "\n");
    const Reference ref(read_columns(file, {}));
    Lattice lattice(file);
    ASSERT_EQ(lattice.size(), 1u) << c.row;
    const double value = c.j < 0 ? track_one(lattice, ref, Vec6::Zero())[c.i]
                                 : transfer_matrix(lattice, ref, Vec6::Zero())(c.i, c.j);
    // a thin kick is an impulse: px grows by the angle itself
    EXPECT_NEAR(value, c.expected, 1e-12 * std::fabs(c.expected)) << c.row;
  }
  // A thin skew sextupole, K2SL: py = K2SL x^2 / 2 for a particle at x
  const std::string file = write_twiss_file(header + "\"SS\" \"MULTIPOLE\" 0 0 0 2 0 0\n");
  const Reference ref(read_columns(file, {}));
  Lattice lattice(file);
  const double x = 1e-3;  // [m]
  const Vec6 out = track_one(lattice, ref, x * Vec6::Unit(0));
  EXPECT_NEAR(out[3], 2 * x * x / 2, 1e-12);
  EXPECT_NEAR(out[1], 0.0, 1e-15);
}
