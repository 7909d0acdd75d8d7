#include <gtest/gtest.h>

#include <Eigen/QR>
#include <random>

#include "korvex/robot/target_control/ik/active_set.hpp"

namespace korvex::ik {
namespace {

const Vector7 kWide = Vector7::Constant(10.0);

// Rows 1..6 see joints 1..6 alone; joint 7 has no column: seven decoupled joints whose answers read off
// by hand (x_j = b_j / (1 + lambda^2) for joints 1..6, 0 for joint 7).
Matrix67 decoupled() {
  Matrix67 A = Matrix67::Zero();
  A.leftCols<6>().setIdentity();
  return A;
}

double max_difference(const Vector7& a, const Vector7& b) { return (a - b).cwiseAbs().maxCoeff(); }

TEST(IkActiveSet, UnconstrainedIsThePlainDampedSolve) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    Matrix67 A;
    Vector6 b;
    for (double& a : A.reshaped()) a = u(rng);
    for (double& v : b) v = u(rng);
    const double lambda = 0.05 + 0.5 * std::abs(u(rng));
    // Damped least squares through the stacked system [A; lambda I], by QR: another route than ours.
    Eigen::Matrix<double, 13, 7> stacked;
    stacked << A, lambda * Eigen::Matrix<double, 7, 7>::Identity();
    Eigen::Matrix<double, 13, 1> rhs = Eigen::Matrix<double, 13, 1>::Zero();
    rhs.head<6>() = b;
    const Vector7 expected = stacked.colPivHouseholderQr().solve(rhs);

    ActiveSet set{};
    Vector7 x;
    const BoundedSolve r = solve_bounded(A, b, lambda, -kWide, kWide, nullptr, set, x);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.changes, 0);
    EXPECT_EQ(set, ActiveSet{});
    EXPECT_LT(max_difference(x, expected), 1e-12) << trial;
    EXPECT_NEAR(r.residual_norm, (A * expected - b).norm(), 1e-12);
  }
}

TEST(IkActiveSet, BoundsAndWarmStarts) {
  // lambda = 1: a free joint j <= 6 lands on b_j / 2, joint 7 on 0.
  struct Case {
    const char* name;
    Vector6 b;
    ActiveSet warm;
    Vector7 lo, hi;
    ActiveSet active;
    Vector7 x;
    int changes;
  };
  const Vector7 one = Vector7::Ones();
  Vector7 lo_7_high = -one;
  lo_7_high[6] = 0.25;
  const Case cases[] = {
      {"inside", (Vector6() << 0.2, -0.4, 0.6, -0.8, 1.0, 1.2).finished(), {}, -one, one, {},
       (Vector7() << 0.1, -0.2, 0.3, -0.4, 0.5, 0.6, 0).finished(), 0},
      {"joint 3 over its upper bound", (Vector6() << 0.2, 0.2, 3.0, 0.2, 0.2, 0.2).finished(), {}, -one, one,
       {0, 0, 1, 0, 0, 0, 0}, (Vector7() << 0.1, 0.1, 1.0, 0.1, 0.1, 0.1, 0).finished(), 1},
      {"joint 5 under its lower bound", (Vector6() << 0.2, 0.2, 0.2, 0.2, -2.5, 0.2).finished(), {}, -one, one,
       {0, 0, 0, 0, -1, 0, 0}, (Vector7() << 0.1, 0.1, 0.1, 0.1, -1.0, 0.1, 0).finished(), 1},
      {"zero-column joint held above zero", Vector6::Zero(), {}, lo_7_high, one, {0, 0, 0, 0, 0, 0, -1},
       (Vector7() << 0, 0, 0, 0, 0, 0, 0.25).finished(), 1},
      {"warm bound joint whose gradient points inwards is freed", (Vector6() << 0.2, 0, 0, 0, 0, 0).finished(),
       {1, 0, 0, 0, 0, 0, 0}, -one, one, {}, (Vector7() << 0.1, 0, 0, 0, 0, 0, 0).finished(), 1},
      {"warm bound joint still pressing stays", (Vector6() << 4.0, 0, 0, 0, 0, 0).finished(), {1, 0, 0, 0, 0, 0, 0},
       -one, one, {1, 0, 0, 0, 0, 0, 0}, (Vector7() << 1, 0, 0, 0, 0, 0, 0).finished(), 0},
      {"warm set on the wrong side flips", (Vector6() << 4.0, 0, 0, 0, 0, 0).finished(), {-1, 0, 0, 0, 0, 0, 0},
       -one, one, {1, 0, 0, 0, 0, 0, 0}, (Vector7() << 1, 0, 0, 0, 0, 0, 0).finished(), 2},
  };
  for (const Case& c : cases) {
    ActiveSet set = c.warm;
    Vector7 x;
    const BoundedSolve r = solve_bounded(decoupled(), c.b, 1.0, c.lo, c.hi, nullptr, set, x);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(set, c.active) << c.name;
    EXPECT_LT(max_difference(x, c.x), 1e-15) << c.name;
    EXPECT_EQ(r.changes, c.changes) << c.name;
  }
}

// One row x1 + x2 = 2 couples two joints: fixing joint 1 at 0.6 moves joint 2 to the rest, 1.4 (less
// its damping), within its wider bound; the optimum is the same from any warm start.
TEST(IkActiveSet, CoupledJointsMeetTheOptimum) {
  Matrix67 A = Matrix67::Zero();
  A(0, 0) = A(0, 1) = 1.0;
  for (int j = 2; j < 7; ++j) A(j - 1, j) = 1.0;
  Vector6 b = Vector6::Zero();
  b[0] = 2.0;
  const double lambda = 1e-3;
  Vector7 lo = -Vector7::Ones(), hi = Vector7::Ones();
  hi[0] = 0.6;
  hi[1] = 1.5;
  const double x2 = (2.0 - 0.6) / (1.0 + lambda * lambda);
  for (const ActiveSet& warm : {ActiveSet{}, ActiveSet{-1, 1, 0, 0, 0, 0, 0}, ActiveSet{0, -1, 1, -1, 1, -1, 1}}) {
    ActiveSet set = warm;
    Vector7 x;
    ASSERT_TRUE(solve_bounded(A, b, lambda, lo, hi, nullptr, set, x).ok);
    EXPECT_EQ(set, (ActiveSet{1, 0, 0, 0, 0, 0, 0}));
    EXPECT_NEAR(x[0], 0.6, 1e-15);
    EXPECT_NEAR(x[1], x2, 1e-12);
    EXPECT_LT(x.tail<5>().cwiseAbs().maxCoeff(), 1e-15);
  }
}

// The violators' tie rule under the cap. Joints 4..7 (rows of their own) are freed first, each then
// fixed at its upper bound (8 changes). Joints 1 and 2 mirror each other and couple only through joint
// 3, so their numbers tie exactly: freeing them (9, 10, the higher index first) leaves both inside;
// freeing joint 3 (11) sends both to 2, over their bound 1.5 by the same amount; the lower index is fixed
// (12), and the cap leaves joint 2 free beyond its bound.
TEST(IkActiveSet, TiesAmongViolatorsUnderTheCap) {
  Matrix67 A = Matrix67::Zero();
  A(0, 0) = A(1, 1) = 1.0;
  A(0, 2) = A(1, 2) = -1.0;
  for (int j = 3; j < 7; ++j) A(j - 1, j) = 1.0;
  const Vector6 b = (Vector6() << 8, 8, 6, 6, 6, 6).finished();
  const Vector7 lo = (Vector7() << -1, -1, -6, -1, -1, -1, -1).finished();
  const Vector7 hi = (Vector7() << 1.5, 1.5, 10, 1, 1, 1, 1).finished();
  ActiveSet set{-1, -1, -1, -1, -1, -1, -1};
  Vector7 x;
  const BoundedSolve r = solve_bounded(A, b, 1.0, lo, hi, nullptr, set, x);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.changes, kMaxActiveSetChanges);
  EXPECT_EQ(set, (ActiveSet{1, 0, 0, 1, 1, 1, 1}));
  // With joint 1 at 1.5: 2 x2 - x3 = 8 and -x2 + 3 x3 = -14.5.
  EXPECT_LT(max_difference(x, (Vector7() << 1.5, 1.9, -4.2, 1, 1, 1, 1).finished()), 1e-14);
}

// Joint 7 (no column, far lower bound, steepest gradient) is freed first, then the six others, all tied,
// each freed (higher index first) and fixed at its upper bound: 1 + 2*5 changes, the twelfth frees joint
// 1, and the cap leaves it free beyond its bound.
TEST(IkActiveSet, TiesAmongFreedJointsUnderTheCap) {
  const Vector6 b = Vector6::Constant(6.0);
  Vector7 lo = -Vector7::Ones();
  lo[6] = -100.0;
  ActiveSet set{-1, -1, -1, -1, -1, -1, -1};
  Vector7 x;
  const BoundedSolve r = solve_bounded(decoupled(), b, 1.0, lo, Vector7::Ones(), nullptr, set, x);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.changes, kMaxActiveSetChanges);
  EXPECT_EQ(set, (ActiveSet{0, 1, 1, 1, 1, 1, 0}));
  EXPECT_LT(max_difference(x, (Vector7() << 3, 1, 1, 1, 1, 1, 0).finished()), 1e-15);
}

TEST(IkActiveSet, PostureStepStaysOutOfTheRowsAndItsBounds) {
  // Rows see joints 1..6 alone and lambda is tiny, so only joint 7 (no column) takes posture; a bound
  // joint takes none.
  const double lambda = 1e-6;
  const Vector6 b = (Vector6() << 0.2, 0, 0, 0, 3.0, 0).finished();
  const Vector7 hi = Vector7::Ones();
  struct Case {
    double n7;
    double hi7;
    double x7;
  };
  for (const Case& c : {Case{2e-4, 1.0, 2e-4}, Case{-3e-2, 1.0, -kMaxPostureStep}, Case{2e-4, 1e-4, 1e-4}}) {
    Vector7 h = hi;
    h[6] = c.hi7;
    Vector7 n = Vector7::Constant(1e-4);
    n[6] = c.n7;
    ActiveSet set{};
    Vector7 x;
    const BoundedSolve r = solve_bounded(decoupled(), b, lambda, -Vector7::Ones(), h, &n, set, x);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(set, (ActiveSet{0, 0, 0, 0, 1, 0, 0}));
    EXPECT_NEAR(x[0], 0.2, 1e-9);  // the free joints' rows keep their answer
    EXPECT_EQ(x[4], 1.0);           // the bound joint stays on its bound
    EXPECT_NEAR(x[6], c.x7, 1e-15) << c.n7 << " " << c.hi7;
    EXPECT_LE(r.posture_norm, kMaxPostureStep);
  }
}

TEST(IkActiveSet, SingularOrNonFiniteFailsAndKeepsTheSet) {
  const ActiveSet warm{1, 0, 0, 0, 0, 0, 0};
  Vector6 nan_b = Vector6::Zero();
  nan_b[0] = std::nan("");
  struct Case {
    const char* name;
    Vector6 b;
    double lambda;
    bool posture;
  };
  // Undamped, joint 7 has no column: the reduced system is singular while joint 7 is free.
  for (const Case& c : {Case{"singular", Vector6::Zero(), 0.0, false}, Case{"nan goal", nan_b, 0.1, false},
                        Case{"nan goal with posture", nan_b, 0.1, true}}) {
    ActiveSet set = warm;
    Vector7 x;
    const Vector7 n = Vector7::Constant(1e-4);
    const BoundedSolve r = solve_bounded(decoupled(), c.b, c.lambda, -Vector7::Ones(), Vector7::Ones(),
                                         c.posture ? &n : nullptr, set, x);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(set, warm) << c.name;
  }
}

}  // namespace
}  // namespace korvex::ik
