/*
 * Tests the online trajectory generator `Otg`. They cover how it checks its inputs, how it steps,
 * how it synchronises axes and how it maps coordinates. `run_to_rest` drives a generator cycle by
 * cycle and checks every limit and each per-cycle increment. The tests build on it for landing
 * time, arrival order and moving targets. Namespace `plain` re-derives each profile and step with
 * straightforward arithmetic, and several tests require the generator to reproduce those doubles
 * bit for bit. The last tests check the Cartesian and joint coordinate mappings and how a
 * Cartesian budget is split per axis.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <random>

#include "korvex/model/rotation.hpp"
#include "korvex/robot/target_control/cartesian.hpp"
#include "korvex/robot/target_control/otg.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex {
namespace {

// Cycle time of every step in these tests; `plain::step` uses it directly, so comparisons only
// hold when the generator is also stepped with `kDt`.
constexpr double kDt = 0.001;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Seeded random cases; KORVEX_OTG_CASES raises the count for a longer soak.
int case_count(int fallback) {
  // `std::atoi` yields 0 for non-numeric text, so `std::max` keeps at least one case: "abc" gives
  // 1 case, while an unset variable gives the fallback.
  const char* s = std::getenv("KORVEX_OTG_CASES");
  return s ? std::max(1, std::atoi(s)) : fallback;
}

// Copies one set of limits onto every axis.
template <std::size_t N>
std::array<OtgLimits, N> same_limits(OtgLimits l) {
  std::array<OtgLimits, N> out;
  out.fill(l);
  return out;
}

// Creates a generator and records a test failure, with the error's message, when creation is
// refused.
template <std::size_t N>
Otg<N> make(const std::array<OtgLimits, N>& limits, const std::array<double, N>& positions, bool sync = true) {
  auto g = Otg<N>::create(limits, positions, sync);
  EXPECT_TRUE(g.has_value()) << g.error().message();
  return *g;
}

// Uses exact comparisons, so an axis counts only when it sits on the target's value with exactly
// zero motion; -0 compares equal to +0.
bool at_rest_on_target(const OtgAxis& a) { return a.position == a.target && a.velocity == 0 && a.acceleration == 0; }

// Steps until every axis rests exactly on its target; checks the limits and continuity on the way.
// Returns, per axis, the cycle from which it stayed at rest on target (-1: never).
template <std::size_t N>
std::array<int, N> run_to_rest(Otg<N>& g, int max_cycles) {
  std::array<int, N> arrived;
  // Axes already at rest on their targets count as arrived at cycle 0.
  arrived.fill(-1);
  for (std::size_t i = 0; i < N; ++i)
    if (at_rest_on_target(g.axis(i))) arrived[i] = 0;
  for (int cycle = 1; cycle <= max_cycles; ++cycle) {
    // Snapshot of every axis before the step, so each increment can be bounded by the limit one
    // derivative higher.
    std::array<OtgAxis, N> before;
    for (std::size_t i = 0; i < N; ++i) before[i] = g.axis(i);
    g.step(kDt);
    bool all = true;
    for (std::size_t i = 0; i < N; ++i) {
      const OtgAxis& a = g.axis(i);
      const OtgAxis& b = before[i];
      // Relative slack of 1e-9 plus an absolute 1e-12 allows only rounding above the exact bound.
      const double slack = 1 + 1e-9;
      EXPECT_LE(std::fabs(a.velocity), a.max_velocity) << "axis " << i << " cycle " << cycle;
      EXPECT_LE(std::fabs(a.acceleration), a.max_acceleration) << "axis " << i << " cycle " << cycle;
      // The acceleration may change by at most jerk·dt per cycle, e.g. 20·0.001 = 0.02 for a jerk
      // limit of 20.
      EXPECT_LE(std::fabs(a.acceleration - b.acceleration), a.max_jerk * kDt * slack + 1e-12)
          << "axis " << i << " cycle " << cycle;
      EXPECT_LE(std::fabs(a.velocity - b.velocity), a.max_acceleration * kDt * slack + 1e-12)
          << "axis " << i << " cycle " << cycle;
      // Once an axis has arrived it must stay. Leaving fails the test and resets its entry to -1,
      // which is also the result for an axis that never lands.
      if (at_rest_on_target(a)) {
        if (arrived[i] < 0) arrived[i] = cycle;
      } else {
        EXPECT_LT(arrived[i], 0) << "axis " << i << " left its target at cycle " << cycle;
        arrived[i] = -1;
        all = false;
      }
    }
    // Stops when every axis rests, or at the first failure so one fault does not repeat for
    // thousands of cycles.
    if (all) break;
    if (::testing::Test::HasFailure()) break;
  }
  return arrived;
}

// Each case breaks exactly one axis, through a limit or through its position. The expected
// messages show limits printed with a decimal point and the position printed as given.
TEST(Otg, ConstructionRejectsTheFirstBadAxis) {
  const OtgLimits good{0.3, 0.5, 20};
  const struct {
    std::size_t axis;
    OtgLimits limits;
    double position;
    const char* message;
  } cases[] = {
      {2, {0.3, 0.5, 0}, 0.25,
       "otg: limits must be finite and positive and the position finite, got OtgLimits { max_velocity: 0.3, "
       "max_acceleration: 0.5, max_jerk: 0.0 } at 0.25"},
      {0, {-1, 0.5, 20}, 1, "otg: limits must be finite and positive and the position finite, got OtgLimits { "
                            "max_velocity: -1.0, max_acceleration: 0.5, max_jerk: 20.0 } at 1"},
      {6, {0.3, kNaN, 20}, 0, "otg: limits must be finite and positive and the position finite, got OtgLimits { "
                              "max_velocity: 0.3, max_acceleration: NaN, max_jerk: 20.0 } at 0"},
      {4, {kInf, 0.5, 20}, -2, "otg: limits must be finite and positive and the position finite, got OtgLimits { "
                               "max_velocity: inf, max_acceleration: 0.5, max_jerk: 20.0 } at -2"},
      {3, good, kNaN, "otg: limits must be finite and positive and the position finite, got OtgLimits { "
                      "max_velocity: 0.3, max_acceleration: 0.5, max_jerk: 20.0 } at NaN"},
      {5, {0.3, 1e-5, 20}, kInf, "otg: limits must be finite and positive and the position finite, got OtgLimits { "
                                 "max_velocity: 0.3, max_acceleration: 1e-5, max_jerk: 20.0 } at inf"},
  };
  for (const auto& c : cases) {
    auto limits = same_limits<7>(good);
    std::array<double, 7> positions{};
    limits[c.axis] = c.limits;
    positions[c.axis] = c.position;
    // A later bad axis must not be the one reported.
    if (c.axis < 6) limits[6] = {0, 0, 0};
    auto g = JointOtg::create(limits, positions, true);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(g.error().message(), c.message);
  }
}

TEST(Otg, SetLimitsIsAllOrNothingAndKeepsTheState) {
  // Starts at rest at zero; after 100 steps toward 1, axis 0 is in motion, so an unchanged state
  // after `set_limits` is meaningful.
  auto g = make(same_limits<6>({0.3, 0.5, 20}), {0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(g.set_targets({1, 0, 0, 0, 0, 0}));
  for (int i = 0; i < 100; ++i) g.step(kDt);
  const OtgAxis before = g.axis(0);

  auto bad = same_limits<6>({0.3, 0.5, 20});
  // -0.0 is not positive and is rejected like any other non-positive jerk. The message then lists
  // all six axes, and axis 5 keeps its old jerk limit of 20.
  bad[5].max_jerk = -0.0;
  auto s = g.set_limits(bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "otg: limits must be finite and positive, got [OtgLimits { max_velocity: 0.3, max_acceleration: 0.5, "
            "max_jerk: 20.0 }, OtgLimits { max_velocity: 0.3, max_acceleration: 0.5, max_jerk: 20.0 }, OtgLimits { "
            "max_velocity: 0.3, max_acceleration: 0.5, max_jerk: 20.0 }, OtgLimits { max_velocity: 0.3, "
            "max_acceleration: 0.5, max_jerk: 20.0 }, OtgLimits { max_velocity: 0.3, max_acceleration: 0.5, "
            "max_jerk: 20.0 }, OtgLimits { max_velocity: 0.3, max_acceleration: 0.5, max_jerk: -0.0 }]");
  EXPECT_EQ(g.axis(5).max_jerk, 20);

  // Valid limits replace all three values, but position, velocity, acceleration and target carry
  // over unchanged.
  ASSERT_TRUE(g.set_limits(same_limits<6>({0.6, 0.7, 30})));
  const OtgAxis& after = g.axis(0);
  EXPECT_EQ(after.max_velocity, 0.6);
  EXPECT_EQ(after.max_acceleration, 0.7);
  EXPECT_EQ(after.max_jerk, 30);
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.velocity, before.velocity);
  EXPECT_EQ(after.acceleration, before.acceleration);
  EXPECT_EQ(after.target, 1);
}

TEST(Otg, SetStateClampsOrRefusesAsAWhole) {
  auto g = make(same_limits<7>({1, 2, 50}), {0, 0, 0, 0, 0, 0, 0});
  // With limits 1 and 2, out-of-range values are clamped: velocities 5 and -5 become 1 and -1, and
  // accelerations -9 and 9 become -2 and 2. Values inside the limits, 0.5 and 1.5, pass through.
  ASSERT_TRUE(g.set_state({1, 2, 3, 4, 5, 6, 7}, {5, -5, 0.5, 0, 0, 0, 0}, {-9, 9, 1.5, 0, 0, 0, 0}));
  EXPECT_EQ(g.velocities(), (std::array<double, 7>{1, -1, 0.5, 0, 0, 0, 0}));
  EXPECT_EQ(g.accelerations(), (std::array<double, 7>{-2, 2, 1.5, 0, 0, 0, 0}));
  EXPECT_EQ(g.positions(), (std::array<double, 7>{1, 2, 3, 4, 5, 6, 7}));
  // `set_state` leaves the targets alone; they stay at the creation positions of zero even though
  // the positions moved.
  EXPECT_EQ(g.targets(), (std::array<double, 7>{}));

  // One infinite velocity refuses the whole call. Positions and velocities stay as the previous
  // `set_state` left them.
  auto s = g.set_state({0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, kInf, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(s.error().message(),
            "otg: state must be finite, got [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, inf, 0.0, 0.0, 0.0], "
            "[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]");
  EXPECT_EQ(g.positions(), (std::array<double, 7>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(g.velocities()[0], 1);
}

TEST(Otg, SetTargetsRefusesNonFiniteAndKeepsThePrevious) {
  auto g = make(same_limits<7>({1, 2, 50}), {0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(g.set_targets({1, 1, 1, 1, 1, 1, 1}));
  // A NaN on one axis rejects all seven targets, so the earlier targets of 1 remain.
  auto s = g.set_targets({0.5, kNaN, 0, 0, 0, 0, 0});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "otg: target must be finite, got [0.5, NaN, 0.0, 0.0, 0.0, 0.0, 0.0]");
  EXPECT_EQ(g.targets(), (std::array<double, 7>{1, 1, 1, 1, 1, 1, 1}));
}

TEST(Otg, AtRestOnTargetStaysPut) {
  // A newly created generator rests on its creation positions, so its profiles have zero duration
  // and each step returns the same positions.
  auto g = make(same_limits<7>({1, 2, 50}), {0.1, -0.2, 0.3, -2, 0, 1.5, 0.7});
  EXPECT_EQ(otg::time_optimal_profile(g.axis(3)).duration(), 0);
  const auto p = g.positions();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.step(kDt), p);
  EXPECT_EQ(g.velocities(), (std::array<double, 7>{}));
  EXPECT_EQ(g.accelerations(), (std::array<double, 7>{}));
  // -0 equals +0: such an axis is at rest on its target and lands on the target's bits.
  std::array<double, 7> minus_zero;
  minus_zero.fill(-0.0);
  // Targets become +0 while the state is -0 throughout. After one step, no coordinate may keep the
  // minus sign, because the axis lands on the target's +0.
  ASSERT_TRUE(g.set_targets({}));
  ASSERT_TRUE(g.set_state(minus_zero, minus_zero, minus_zero));
  g.step(kDt);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_FALSE(std::signbit(g.axis(i).position) || std::signbit(g.axis(i).velocity) ||
                 std::signbit(g.axis(i).acceleration));
  }
}

TEST(Otg, NonPositiveOrNonFiniteStepChangesNothing) {
  auto g = make(same_limits<7>({1, 2, 50}), {0, 0, 0, 0, 0, 0, 0});
  // Fifty steps put the axes in motion, so an ignored step is distinguishable from one that merely
  // lands at rest.
  ASSERT_TRUE(g.set_targets({1, -1, 0.5, 0, 0, 0, 2}));
  for (int i = 0; i < 50; ++i) g.step(kDt);
  // Zero, -0, a negative step, NaN and both infinities must each leave the state untouched and
  // return the current positions.
  for (double dt : {0.0, -0.0, -kDt, kNaN, -kInf, kInf}) {
    const auto p = g.positions(), v = g.velocities(), a = g.accelerations();
    EXPECT_EQ(g.step(dt), p) << dt;
    EXPECT_EQ(g.velocities(), v) << dt;
    EXPECT_EQ(g.accelerations(), a) << dt;
  }
}

// Rest to rest over a long distance: T = D/V + V/A + A/J when V >= A^2/J.
TEST(Otg, FarTargetCruisesAtTheLimitAndLandsOnTime) {
  // Case 1: V = 0.3, A = 0.5, J = 20, so A²/J = 0.0125 ≤ V. Then T = 1/0.3 + 0.6 + 0.025 ≈ 3.958
  // s, and landing is expected at cycle 3959, give or take 1.
  const struct { OtgLimits l; double distance; } cases[] = {
      {{0.3, 0.5, 20}, 1.0}, {{2.62 * 0.2, 9.999 * 0.2, 4999.999 * 0.2}, -2.0}, {{1.0, 3.0, 10}, 4.0},
  };
  for (const auto& c : cases) {
    auto g = make(same_limits<7>(c.l), {0.5, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(g.set_targets({0.5 + c.distance, 0, 0, 0, 0, 0, 0}));
    const double V = c.l.max_velocity, A = c.l.max_acceleration, J = c.l.max_jerk;
    const double expected = std::fabs(c.distance) / V + V / A + A / J;
    double top_speed = 0, top_acceleration = 0;
    int landed = -1;
    for (int cycle = 1; cycle < 100000 && landed < 0; ++cycle) {
      g.step(kDt);
      top_speed = std::max(top_speed, std::fabs(g.axis(0).velocity));
      top_acceleration = std::max(top_acceleration, std::fabs(g.axis(0).acceleration));
      if (at_rest_on_target(g.axis(0))) landed = cycle;
    }
    // Exact equality works because the velocity is clamped to the limit when it reaches cruise.
    EXPECT_EQ(top_speed, V);
    EXPECT_NEAR(top_acceleration, A, A * 1e-9);
    EXPECT_NEAR(landed, std::ceil(expected / kDt), 1.0) << "expected duration " << expected;
    // The axis ends exactly on the target because the final step snaps onto it.
    EXPECT_EQ(g.axis(0).position, 0.5 + c.distance);
  }
}

// States the generator reaches itself: a first target followed for a random while, then a new one.
TEST(Otg, RandomStatesLandExactlyWithinTheLimits) {
  std::mt19937_64 rng(20240611);
  // Limits are drawn log-uniformly: velocity in [0.1, 3], acceleration in [0.5, 20] and jerk in
  // [5, 5000]; positions and targets lie in [-1, 1].
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_real_distribution<double> log_scale(0, 1);
  std::uniform_int_distribution<int> lead(0, 1500);
  const int cases = case_count(30);
  for (int n = 0; n < cases; ++n) {
    std::array<OtgLimits, 7> limits;
    std::array<double, 7> p, first, t;
    for (std::size_t i = 0; i < 7; ++i) {
      limits[i] = {0.1 * std::pow(30, log_scale(rng)), 0.5 * std::pow(40, log_scale(rng)),
                   5 * std::pow(1000, log_scale(rng))};
      p[i] = unit(rng);
      first[i] = unit(rng);
      t[i] = unit(rng);
    }
    // Even cases synchronise the axes; odd ones let each move on its own.
    auto g = make(limits, p, n % 2 == 0);
    ASSERT_TRUE(g.set_targets(first));
    // Follows the first target for 0 to 1500 cycles, so the handed-over state is mid-motion and
    // within the limits.
    for (int k = lead(rng); k > 0; --k) g.step(kDt);
    // A second, synchronised generator takes over that exact state and receives the new targets.
    auto h = make(limits, g.positions());
    ASSERT_TRUE(h.set_state(g.positions(), g.velocities(), g.accelerations()));
    // Every third case keeps one axis's target at its current position, while that axis may still
    // be moving and must come back to it.
    if (n % 3 == 0) t[n % 7] = g.positions()[n % 7];  // keep one axis's target where it is
    ASSERT_TRUE(h.set_targets(t));
    // 60000 cycles are 60 s at `kDt`.
    const auto arrived = run_to_rest(h, 60000);
    if (HasFailure()) return;
    for (std::size_t i = 0; i < 7; ++i) {
      ASSERT_GE(arrived[i], 0) << "case " << n << " axis " << i;
      EXPECT_EQ(h.axis(i).position, t[i]);
    }
  }
}

// Rest-to-rest moves on axes with equal limits, as a joint budget has: every axis is slowed to the
// longest one. Stretching only scales the cruise velocity, so an axis already braking cannot follow
// late changes of the longest duration and arrives a few cycles apart.
TEST(Otg, SynchronisedAxesArriveTogether) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int n = 0; n < case_count(40); ++n) {
    // All axes share one set of limits. The time-optimal durations are measured before any step,
    // and the longest sets the allowed spread.
    const OtgLimits l{0.524, 2.0, 1000};
    std::array<double, 7> p, t;
    for (std::size_t i = 0; i < 7; ++i) p[i] = unit(rng), t[i] = unit(rng);
    auto g = make(same_limits<7>(l), p);
    ASSERT_TRUE(g.set_targets(t));
    double longest = 0;
    for (std::size_t i = 0; i < 7; ++i) longest = std::max(longest, otg::time_optimal_profile(g.axis(i)).duration());
    const auto arrived = run_to_rest(g, 60000);
    if (HasFailure()) return;
    const auto [first, last] = std::minmax_element(arrived.begin(), arrived.end());
    // This also fails if any axis never arrived, since that axis reports -1.
    ASSERT_GE(*first, 1);
    // Arrivals may differ by at most 2% of the longest duration, e.g. 40 cycles when the longest
    // move takes 2 s.
    EXPECT_LE(*last - *first, 0.02 * longest / kDt) << "case " << n;
  }
}

TEST(Otg, UnsynchronisedAxesLandOnTheirOwn) {
  // Without synchronisation, shorter moves land first: 0.05 before -0.3 before 1.5. Axis 2 already
  // rests on its target and reports 0.
  auto g = make(same_limits<7>({1, 2, 50}), {0, 0, 0, 0, 0, 0, 0}, false);
  ASSERT_TRUE(g.set_targets({0.05, 1.5, 0, 0, 0, 0, -0.3}));
  const auto arrived = run_to_rest(g, 10000);
  EXPECT_LT(arrived[0], arrived[6]);
  EXPECT_LT(arrived[6], arrived[1]);
  EXPECT_EQ(arrived[2], 0);
}

// With synchronisation, the shorter move is stretched to land in the very cycle that the longer
// move lands alone. The longer move's timing is unchanged by the presence of the shorter one.
TEST(Otg, ShortAndLongMoveArriveInTheSameCycle) {
  const struct { OtgLimits l; double shorter, longer; } cases[] = {
      {{0.524, 2.0, 1000}, 0.3, 1.0},
      {{1, 2, 50}, -0.2, 1.5},
      {{0.3, 0.5, 20}, 0.05, -0.4},
  };
  for (const auto& c : cases) {
    auto g = make(same_limits<7>(c.l), {0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(g.set_targets({c.shorter, c.longer, 0, 0, 0, 0, 0}));
    auto solo = make(same_limits<7>(c.l), {0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(solo.set_targets({0, c.longer, 0, 0, 0, 0, 0}));
    const auto together = run_to_rest(g, 10000);
    const auto alone = run_to_rest(solo, 10000);
    EXPECT_EQ(together[1], alone[1]) << c.shorter << " " << c.longer;
    EXPECT_EQ(together[0], alone[1]) << c.shorter << " " << c.longer;
    EXPECT_EQ(together[2], 0);  // at rest on target: zero profile, never stretched
  }
}

TEST(Otg, TargetMovingEveryCycleStaysContinuous) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int n = 0; n < case_count(20); ++n) {
    // Random limits per case: velocity in (0.1, 0.9), acceleration in (2, 4) and jerk in (10,
    // 190).
    auto g = make(same_limits<7>({0.5 + unit(rng) * 0.4, 3 + unit(rng), 100 + 90 * unit(rng)}),
                  {0, 0, 0, 0, 0, 0, 0});
    std::array<double, 7> target{};
    std::array<double, 7> drift{};
    for (int cycle = 0; cycle < 3000; ++cycle) {
      for (std::size_t i = 0; i < 7; ++i) {
        // A random walk with occasional jumps, including reversals mid-motion.
        drift[i] = 0.95 * drift[i] + 0.01 * unit(rng);
        target[i] += drift[i];
        // At cycles 250, 750, …, every target is mirrored through zero, which is a jump that
        // reverses the motion mid-flight.
        if (cycle % 500 == 250) target[i] = -target[i];
      }
      ASSERT_TRUE(g.set_targets(target));
      std::array<OtgAxis, 7> before;
      for (std::size_t i = 0; i < 7; ++i) before[i] = g.axis(i);
      g.step(kDt);
      for (std::size_t i = 0; i < 7; ++i) {
        const OtgAxis& a = g.axis(i);
        ASSERT_LE(std::fabs(a.velocity), a.max_velocity);
        ASSERT_LE(std::fabs(a.acceleration), a.max_acceleration);
        ASSERT_LE(std::fabs(a.acceleration - before[i].acceleration), a.max_jerk * kDt * (1 + 1e-9) + 1e-12)
            << "case " << n << " cycle " << cycle << " axis " << i;
        ASSERT_LE(std::fabs(a.velocity - before[i].velocity), a.max_acceleration * kDt * (1 + 1e-9) + 1e-12);
        // The position may also move by at most V·dt per cycle.
        ASSERT_LE(std::fabs(a.position - before[i].position), a.max_velocity * kDt * (1 + 1e-9) + 1e-12);
      }
    }
  }
}

TEST(Otg, ReversalBringsTheAccelerationDownFirst) {
  auto g = make(same_limits<7>({1, 2, 50}), {0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(g.set_targets({5, 0, 0, 0, 0, 0, 0}));
  while (g.axis(0).acceleration < 1.5) g.step(kDt);
  ASSERT_TRUE(g.set_targets({-1, 0, 0, 0, 0, 0, 0}));
  const double a0 = g.axis(0).acceleration;
  g.step(kDt);
  // The first step after the reversal lowers the acceleration by exactly J·dt = 50·0.001 = 0.05,
  // ramping down at full jerk rather than jumping.
  EXPECT_NEAR(g.axis(0).acceleration, a0 - 50 * kDt, 1e-12);
  const auto arrived = run_to_rest(g, 20000);
  EXPECT_GT(arrived[0], 0);
  EXPECT_EQ(g.axis(0).position, -1);
}

// A plain evaluation of the generator, one axis and one profile at a time, for comparing the
// generator with bit for bit.
namespace plain {

// Builds seven jerk phases. Phases 1–3 take the velocity from v0 to vc with peak acceleration h ≤
// A, phase 4 cruises at vc, and phases 5–7 bring vc to rest with peak w ≤ A. It integrates these
// phases to find where the motion ends without cruise. The gap to the target is the shortfall,
// which sets the cruise time.
OtgProfile profile(const OtgAxis& x, double vc) {
  const double J = x.max_jerk, A = x.max_acceleration, v0 = x.velocity, a0 = x.acceleration;
  const double delta = vc - v0;
  // The direction compares the wanted velocity change with the change that bringing a0 to zero at
  // full jerk already causes, which is a0·|a0|/(2J).
  const double e = std::copysign(1.0, delta - a0 * std::fabs(a0) / (2 * J));
  const double f = e * a0, g = e * delta;
  // The peak acceleration follows from the velocity change. The floor at zero keeps rounding away
  // from a square root of a negative, and the cap is A. Example with v0 = a0 = 0, vc = 0.3, J =
  // 20, A = 0.5: h = min(√6, 0.5) = 0.5.
  const double h = std::min(std::sqrt(std::max(J * g + f * f / 2, 0.0)), A);
  // Same example: t1 = 0.5/20 = 0.025. The time is clamped to zero when a0 already exceeds the
  // peak.
  const double t1 = std::max((h - f) / J, 0.0);
  // Same example: t2 = (0.3 − 0.0125)/0.5 = 0.575, which with the two ramps gives 0.625 s = V/A +
  // A/J. With h = 0 there is no hold and no division by zero.
  const double t2 = h > 0 ? std::max((g - (2 * h * h - f * f) / (2 * J)) / h, 0.0) : 0.0;
  // Braking mirrors the first half: s opposes vc, w is the peak deceleration, and t6 is the hold.
  // For vc = 0 the peak w is 0, so phases 5–7 vanish.
  const double s = std::copysign(1.0, -vc);
  const double w = std::min(std::sqrt(std::max(J * std::fabs(vc), 0.0)), A);
  const double t6 = w > 0 ? std::max((std::fabs(vc) - w * w / J) / w, 0.0) : 0.0;
  OtgProfile pr;
  pr.cruise_velocity = vc;
  // The cruise duration is 0 here, so the integration below yields the end position without
  // cruise.
  pr.phases = {{{e * J, t1}, {0, t2}, {-e * J, h / J}, {0, 0}, {s * J, w / J}, {0, t6}, {-s * J, w / J}}};
  double p = x.position, v = v0, a = a0;
  // Integrates each phase exactly as a cubic in time, carrying position, velocity and acceleration
  // from one phase into the next.
  for (const OtgPhase& ph : pr.phases) {
    const double tau = ph.duration, tau2 = tau * tau;
    p += v * tau + a * tau2 / 2 + ph.jerk * tau2 * tau / 6;
    v += a * tau + ph.jerk * tau2 / 2;
    a += ph.jerk * tau;
  }
  pr.shortfall = x.target - p;
  // Cruise time is shortfall/vc, used only when the shortfall has vc's sign and is at least 1e-9
  // in size; e.g. a shortfall of 0.1 at vc = 0.3 gives 0.333 s of cruise.
  pr.phases[3].duration = (vc != 0 && std::fabs(pr.shortfall) >= 1e-9) ? std::max(pr.shortfall / vc, 0.0) : 0.0;
  return pr;
}

// Returns an empty profile at rest on target. If cruising at +V still falls short, that profile is
// used, and likewise −V if it still overshoots. Otherwise it searches for the cruise velocity
// whose shortfall changes sign.
OtgProfile time_optimal(const OtgAxis& x) {
  if (x.position == x.target && x.velocity == 0 && x.acceleration == 0) return {};
  const double V = x.max_velocity, J = x.max_jerk, A = x.max_acceleration;
  const OtgProfile top = profile(x, V);
  if (top.shortfall >= 0) return top;
  const OtgProfile bottom = profile(x, -V);
  if (bottom.shortfall <= 0) return bottom;
  // vb is the velocity reached when the acceleration is brought to zero at full jerk, and K =
  // A²/J. Together they give breakpoints clamped to [−V, V], and each of the four intervals is
  // searched on its own.
  const double vb = x.velocity + x.acceleration * std::fabs(x.acceleration) / (2 * J), K = A * A / J;
  const double breaks[5] = {-V, std::clamp(vb - K, -V, V), std::clamp(vb, -V, V), std::clamp(vb + K, -V, V), V};
  OtgProfile best = bottom;
  bool found = false;
  for (int i = 0; i < 4; ++i) {
    double lo = breaks[i], hi = breaks[i + 1];
    // The shortfall's sign bit decides the side, so a −0 shortfall counts as negative. Intervals
    // that are empty or show no sign change are skipped.
    const bool negative_lo = std::signbit(profile(x, lo).shortfall);
    if (!(lo < hi) || negative_lo == std::signbit(profile(x, hi).shortfall)) continue;
    // Bisects until the interval is narrower than 1e-10·V or 200 halvings have run. It stops early
    // once the midpoint is no longer strictly inside, i.e. the ends are adjacent doubles.
    for (int n = 0; n < 200 && hi - lo > 1e-10 * V; ++n) {
      const double mid = (lo + hi) / 2;
      if (!(mid > lo && mid < hi)) break;
      (std::signbit(profile(x, mid).shortfall) == negative_lo ? lo : hi) = mid;
    }
    const OtgProfile candidate = profile(x, (lo + hi) / 2);
    // Keeps the shortest candidate over all intervals. If no interval qualifies, the profile for
    // −V is returned.
    if (!found || candidate.duration() < best.duration()) best = candidate;
    found = true;
  }
  return best;
}

// Slows a profile to at least the given duration by scaling its cruise velocity by a factor in (0,
// 1]. A profile with zero cruise velocity, or a duration that is not longer (NaN included), is
// returned unchanged.
OtgProfile stretch(const OtgAxis& x, const OtgProfile& pr, double duration) {
  const double vc = pr.cruise_velocity;
  if (vc == 0 || !(duration > pr.duration())) return pr;
  auto acceptable = [&](double factor) {
    const OtgProfile q = profile(x, factor * vc);
    // A factor is acceptable when the cruise time stays non-negative, i.e. the shortfall keeps
    // vc's sign, and the duration reaches the requested one.
    return vc * q.shortfall >= 0 && q.duration() >= duration;
  };
  // If even the factor 1e-9 cannot reach the duration, no stretch is possible and the profile
  // stays as it is.
  if (!acceptable(1e-9)) return pr;
  double lo = 1e-9, hi = 1;
  // Forty halvings keep lo acceptable, so the result lasts at least the requested duration at the
  // largest acceptable factor found.
  for (int n = 0; n < 40; ++n) (acceptable((lo + hi) / 2) ? lo : hi) = (lo + hi) / 2;
  return profile(x, lo * vc);
}

// One step of dt along a profile.
void evaluate(OtgAxis& x, const OtgProfile& pr, double dt) {
  // A step that covers the whole profile snaps exactly onto the target with zero motion, which is
  // why arrivals compare equal.
  if (dt >= pr.duration()) {
    x.position = x.target, x.velocity = 0, x.acceleration = 0;
    return;
  }
  double p = x.position, v = x.velocity, a = x.acceleration, left = dt;
  for (const OtgPhase& ph : pr.phases) {
    // Consumes dt phase by phase; phases after the step's end get zero time and change nothing.
    const double tau = std::min(ph.duration, left), tau2 = tau * tau;
    p += v * tau + a * tau2 / 2 + ph.jerk * tau2 * tau / 6;
    v += a * tau + ph.jerk * tau2 / 2;
    a += ph.jerk * tau;
    left -= tau;
  }
  x.position = p;
  // Rounding in the integration may not push velocity or acceleration past their limits, so both
  // are clamped. The position is not clamped.
  x.velocity = std::clamp(v, -x.max_velocity, x.max_velocity);
  x.acceleration = std::clamp(a, -x.max_acceleration, x.max_acceleration);
}

// One step of every axis: plan, stretch to the longest, evaluate.
template <std::size_t N>
void step(std::array<OtgAxis, N>& axes, bool synchronise) {
  std::array<OtgProfile, N> profiles;
  double longest = 0;
  for (std::size_t i = 0; i < N; ++i) {
    profiles[i] = time_optimal(axes[i]);
    longest = std::max(longest, profiles[i].duration());
  }
  // Stretches only when synchronising and when the longest profile lasts beyond one step;
  // otherwise every axis lands within this step anyway.
  for (std::size_t i = 0; i < N && synchronise && kDt < longest; ++i)
    profiles[i] = stretch(axes[i], profiles[i], longest);
  for (std::size_t i = 0; i < N; ++i) evaluate(axes[i], profiles[i], kDt);
}

}  // namespace plain

// Compares the bit patterns, so +0 against −0, or any last-bit difference, counts as a mismatch.
void expect_same(const OtgProfile& got, const OtgProfile& want, int n) {
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.phases[i].jerk), std::bit_cast<std::uint64_t>(want.phases[i].jerk))
        << "case " << n << " phase " << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.phases[i].duration),
              std::bit_cast<std::uint64_t>(want.phases[i].duration))
        << "case " << n << " phase " << i;
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.cruise_velocity), std::bit_cast<std::uint64_t>(want.cruise_velocity));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.shortfall), std::bit_cast<std::uint64_t>(want.shortfall));
}

// Random axes and states, on and off the limits, with and without the acceleration peak at the limit.
OtgAxis random_axis(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-1, 1), log_scale(0, 1);
  OtgAxis x;
  // Velocity limit in [0.05, 3], acceleration limit in [0.2, 20] and jerk limit in [2, 6000], all
  // drawn log-uniformly.
  x.max_velocity = 0.05 * std::pow(60, log_scale(rng));
  x.max_acceleration = 0.2 * std::pow(100, log_scale(rng));
  x.max_jerk = 2 * std::pow(3000, log_scale(rng));
  x.position = unit(rng);
  const double edge = unit(rng);
  // About one draw in ten puts the velocity exactly at ±V. Another, disjoint, one in ten puts the
  // acceleration exactly at ±A.
  x.velocity = edge > 0.8 ? std::copysign(x.max_velocity, unit(rng)) : x.max_velocity * unit(rng);
  x.acceleration = edge < -0.8 ? std::copysign(x.max_acceleration, unit(rng)) : x.max_acceleration * unit(rng);
  // The distance to the target spans 1e-6 to 10 in size, in either direction.
  x.target = x.position + std::pow(10, -6 + 7 * log_scale(rng)) * unit(rng);
  return x;
}

TEST(Otg, ProfilesMatchAPlainEvaluationBitForBit) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int n = 0; n < case_count(3000); ++n) {
    const OtgAxis x = random_axis(rng);
    // Every tenth case uses a zero cruise velocity: −0.0 when n is a multiple of 20, otherwise
    // +0.0.
    const double vc = n % 10 == 0 ? (n % 20 ? 0.0 : -0.0) : x.max_velocity * unit(rng);
    expect_same(otg::profile_for_cruise(x, vc), plain::profile(x, vc), n);
    const OtgProfile best = otg::time_optimal_profile(x);
    expect_same(best, plain::time_optimal(x), n);
    // The stretch target lies between one and three times the time-optimal duration.
    const double longer = best.duration() * (1 + 2 * std::fabs(unit(rng)));
    expect_same(otg::stretch_profile(x, best, longer), plain::stretch(x, best, longer), n);
    if (HasFailure()) return;
  }
}

// A target a few ulps from where the motion without cruise ends for some cruise velocity puts the
// shortfall's sign change right there: the searches' sign shortcuts must decide every midpoint as
// the profile would. The cruise velocity is drawn anywhere or at a breakpoint, over wide limits.
TEST(Otg, ProfilesMatchAPlainEvaluationWhereTheShortfallVanishes) {
  std::mt19937_64 rng(36);
  std::uniform_real_distribution<double> unit(-1, 1), log_scale(-6, 6);
  for (int n = 0; n < case_count(12000); ++n) {
    OtgAxis x;
    x.max_velocity = std::pow(10, log_scale(rng));
    x.max_acceleration = std::pow(10, log_scale(rng));
    x.max_jerk = std::pow(10, log_scale(rng));
    x.position = 2 * unit(rng);
    x.velocity = x.max_velocity * unit(rng);
    x.acceleration = x.max_acceleration * unit(rng);
    const double V = x.max_velocity, J = x.max_jerk, A = x.max_acceleration;
    const double vb = x.velocity + x.acceleration * std::fabs(x.acceleration) / (2 * J), K = A * A / J;
    // The cruise velocity is either random or one of the search's breakpoints, and is clamped to
    // [−V, V].
    const double anchors[4] = {V * unit(rng), vb, vb - K, vb + K};
    const double vc = std::clamp(anchors[n % 4], -V, V);
    x.target = x.position;
    // Places the target exactly where the motion without cruise ends for vc, so the shortfall at
    // vc is zero.
    x.target -= plain::profile(x, vc).shortfall;
    // Then moves it 0 to 4 ulps, up for n % 8 < 4 and down otherwise, so the sign change sits
    // within a few ulps of vc.
    for (int k = n / 4 % 5; k > 0; --k) x.target = std::nextafter(x.target, n % 8 < 4 ? kInf : -kInf);
    const OtgProfile best = otg::time_optimal_profile(x);
    expect_same(best, plain::time_optimal(x), n);
    const double longer = best.duration() * (1 + 2 * std::fabs(unit(rng)));
    expect_same(otg::stretch_profile(x, best, longer), plain::stretch(x, best, longer), n);
    if (HasFailure()) return;
  }
}

// Position, velocity and acceleration are the same doubles, bit for bit.
::testing::AssertionResult same_bits(const OtgAxis& got, const OtgAxis& want) {
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  if (bits(got.position) == bits(want.position) && bits(got.velocity) == bits(want.velocity) &&
      bits(got.acceleration) == bits(want.acceleration))
    return ::testing::AssertionSuccess();
  // Seventeen significant digits print any two different doubles differently.
  return ::testing::AssertionFailure() << std::setprecision(17) << "got (" << got.position << ", " << got.velocity
                                       << ", " << got.acceleration << "), want (" << want.position << ", "
                                       << want.velocity << ", " << want.acceleration << ")";
}

// Whole steps of differently limited axes, synchronised or not, against the plain evaluation.
TEST(Otg, StepsMatchAPlainEvaluationBitForBit) {
  std::mt19937_64 rng(32);
  for (int n = 0; n < case_count(300); ++n) {
    std::array<OtgAxis, 7> axes;
    std::array<OtgLimits, 7> limits;
    std::array<double, 7> p, v, a, t;
    for (std::size_t i = 0; i < 7; ++i) {
      axes[i] = random_axis(rng);
      // Every fifth case rests one axis (number n % 7) exactly on its target, so that axis has a
      // zero profile.
      if (n % 5 == 0 && i == static_cast<std::size_t>(n % 7)) axes[i].target = axes[i].position, axes[i].velocity = axes[i].acceleration = 0;
      limits[i] = {axes[i].max_velocity, axes[i].max_acceleration, axes[i].max_jerk};
      p[i] = axes[i].position, v[i] = axes[i].velocity, a[i] = axes[i].acceleration, t[i] = axes[i].target;
    }
    // Every fourth case (n % 4 == 3) runs unsynchronised, and `plain::step` follows the
    // generator's own flag.
    auto g = make(limits, p, n % 4 != 3);
    ASSERT_TRUE(g.set_state(p, v, a));
    ASSERT_TRUE(g.set_targets(t));
    for (int cycle = 0; cycle < 20; ++cycle) {
      plain::step(axes, g.synchronise());
      g.step(kDt);
      for (std::size_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(same_bits(g.axis(i), axes[i])) << "case " << n << " cycle " << cycle << " axis " << i;
      }
    }
  }
}

// New limits take effect at the next step, every term derived from them included.
TEST(Otg, StepsAfterNewLimitsMatchAPlainEvaluationBitForBit) {
  std::mt19937_64 rng(35);
  for (int n = 0; n < case_count(100); ++n) {
    std::array<OtgAxis, 6> axes;
    std::array<OtgLimits, 6> old_limits, limits;
    std::array<double, 6> p, v, a, t;
    for (std::size_t i = 0; i < 6; ++i) {
      const OtgAxis before = random_axis(rng);
      old_limits[i] = {before.max_velocity, before.max_acceleration, before.max_jerk};
      axes[i] = random_axis(rng);
      limits[i] = {axes[i].max_velocity, axes[i].max_acceleration, axes[i].max_jerk};
      p[i] = axes[i].position, v[i] = axes[i].velocity, a[i] = axes[i].acceleration, t[i] = axes[i].target;
    }
    // The generator first takes one step under the old limits. The plain axes only ever know the
    // new limits, so any term kept from the old ones would show as a bit difference.
    auto g = make(old_limits, p);
    ASSERT_TRUE(g.step(kDt) == p);  // at rest on its targets
    ASSERT_TRUE(g.set_limits(limits));
    ASSERT_TRUE(g.set_state(p, v, a));
    ASSERT_TRUE(g.set_targets(t));
    for (int cycle = 0; cycle < 10; ++cycle) {
      plain::step(axes, true);
      g.step(kDt);
      for (std::size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(same_bits(g.axis(i), axes[i])) << "case " << n << " cycle " << cycle << " axis " << i;
      }
    }
  }
}

// The joint budget, where a step often ends within the first phase of a stretched profile; some
// states are brought to exactly zero velocity or acceleration by that phase.
TEST(Otg, JointBudgetStepsMatchAPlainEvaluationBitForBit) {
  const std::array<OtgLimits, 7> limits = joint_budget(ArmModel::ZK2, 0.2);
  std::mt19937_64 rng(33);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int n = 0; n < case_count(400); ++n) {
    std::array<OtgAxis, 7> axes;
    std::array<double, 7> p, v, a, t;
    for (std::size_t i = 0; i < 7; ++i) {
      OtgAxis& x = axes[i];
      x.max_velocity = limits[i].max_velocity, x.max_acceleration = limits[i].max_acceleration;
      x.max_jerk = limits[i].max_jerk;
      x.position = 2 * unit(rng), x.target = 2 * unit(rng);
      x.velocity = x.max_velocity * unit(rng), x.acceleration = x.max_acceleration * unit(rng);
      const double jerk = std::copysign(x.max_jerk, unit(rng));
      // This acceleration is what one full step of this jerk cancels: a + jerk·dt = 0.
      if (n % 3 == 1) x.acceleration = -(jerk * kDt);
      // With zero acceleration, this velocity is what one step of this jerk cancels: v +
      // jerk·dt²/2 = 0.
      if (n % 3 == 2) x.acceleration = 0, x.velocity = -(jerk * (kDt * kDt) / 2);
      p[i] = x.position, v[i] = x.velocity, a[i] = x.acceleration, t[i] = x.target;
    }
    auto g = make(limits, p);
    ASSERT_TRUE(g.set_state(p, v, a));
    ASSERT_TRUE(g.set_targets(t));
    for (int cycle = 0; cycle < 3; ++cycle) {
      plain::step(axes, true);
      g.step(kDt);
      for (std::size_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(same_bits(g.axis(i), axes[i])) << "case " << n << " cycle " << cycle << " axis " << i;
      }
    }
  }
}

// A target streamed every cycle, as a follower sends it: most cycles bisect where the peak stays at
// the limit, and the stretch ends with a lane or two still open.
TEST(Otg, MovingTargetStepsMatchAPlainEvaluationBitForBit) {
  const std::array<OtgLimits, 7> limits = joint_budget(ArmModel::ZK2, 0.2);
  std::mt19937_64 rng(34);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int n = 0; n < case_count(4); ++n) {
    std::array<OtgAxis, 7> axes;
    std::array<double, 7> start, swing, rate, target;
    for (std::size_t i = 0; i < 7; ++i) {
      OtgAxis& x = axes[i];
      x.max_velocity = limits[i].max_velocity, x.max_acceleration = limits[i].max_acceleration;
      x.max_jerk = limits[i].max_jerk;
      // Each axis starts at rest on its target, and the target then follows a sine of amplitude up
      // to 0.6 and rate 0.5 to 5.5 rad/s.
      x.position = x.target = start[i] = 2 * unit(rng);
      swing[i] = 0.6 * unit(rng), rate[i] = 0.5 + 5 * std::fabs(unit(rng));
    }
    auto g = make(limits, start);
    for (int cycle = 1; cycle <= 600; ++cycle) {
      for (std::size_t i = 0; i < 7; ++i)
        target[i] = axes[i].target = start[i] + swing[i] * std::sin(rate[i] * cycle * kDt);
      ASSERT_TRUE(g.set_targets(target));
      plain::step(axes, true);
      g.step(kDt);
      for (std::size_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(same_bits(g.axis(i), axes[i])) << "case " << n << " cycle " << cycle << " axis " << i;
      }
    }
  }
}

// Packs a position and the quaternion in x, y, z, w order, scaled. A scale other than 1 tests
// normalisation, and −2 also flips the quaternion's sign.
std::array<double, 7> pose(const Eigen::Vector3d& p, const Eigen::Matrix3d& R, double scale = 1) {
  const Eigen::Quaterniond q(R);
  return {p.x(), p.y(), p.z(), scale * q.x(), scale * q.y(), scale * q.z(), scale * q.w()};
}

TEST(OtgMapping, CartesianTargetIsTheRotationVectorOfTheRelativeRotation) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(-1, 1);
  for (int n = 0; n < 200; ++n) {
    const Eigen::Vector3d axis_ref = Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
    // A random reference rotation. The target is exp(r)·R_ref, so the expected rotational target
    // is r itself.
    const Eigen::Matrix3d R_ref = model::exp_rotation(axis_ref * 2.5);
    Eigen::Vector3d r(unit(rng), unit(rng), unit(rng));
    r *= 3.0 * std::fabs(unit(rng)) / std::max(r.norm(), 1e-3);  // angle below pi
    const Eigen::Matrix3d R_target = model::exp_rotation(r) * R_ref;
    const Eigen::Vector3d p_ref(unit(rng), unit(rng), unit(rng));
    const Eigen::Vector3d p_target(unit(rng), unit(rng), unit(rng));
    // Quaternions are normalised first, and their sign does not matter.
    const auto c = cartesian_coordinates(pose(p_target, R_target, n % 2 ? -2.0 : 1.0), pose(p_ref, R_ref, 0.5));
    for (int i = 0; i < 3; ++i) {
      // The reference maps to its position with a zero rotation vector, and the target to its
      // position followed by r within 1e-9.
      EXPECT_EQ(c.reference[i], p_ref[i]);
      EXPECT_EQ(c.reference[3 + i], 0);
      EXPECT_EQ(c.target[i], p_target[i]);
      EXPECT_NEAR(c.target[3 + i], r[i], 1e-9) << "case " << n;
    }
  }
}

TEST(OtgMapping, JointMappingIsTheIdentity) {
  const std::array<double, 7> target{1, 2, 3, 4, 5, 6, 7}, reference{-1, -2, -3, -4, -5, -6, -7};
  // Both arrays pass through unchanged.
  const auto c = joint_coordinates(target, reference);
  EXPECT_EQ(c.reference, reference);
  EXPECT_EQ(c.target, target);
}

TEST(OtgMapping, CartesianAxisLimitsKeepTheNormWithinTheBudget) {
  const OtgLimits budget{0.3, 0.5, 20}, rotation{0.5, 1.0, 20};
  // Each axis limit times √3 must give the translation budget on axes 0–2 and 0.99 of the rotation
  // limits on axes 3–5. For example, 0.3/√3 ≈ 0.173 per axis, so three axes at that velocity have
  // norm 0.3.
  const auto l = cartesian_axis_limits(budget, rotation);
  const double b[] = {0.3, 0.5, 20}, r[] = {0.5, 1.0, 20};
  for (std::size_t axis = 0; axis < 6; ++axis) {
    const double want[3] = {axis < 3 ? b[0] : 0.99 * r[0], axis < 3 ? b[1] : 0.99 * r[1],
                            axis < 3 ? b[2] : 0.99 * r[2]};
    // The tolerance is four times 1e-15 relative, i.e. only rounding.
    EXPECT_NEAR(std::sqrt(3.0) * l[axis].max_velocity, want[0], 1e-15 * want[0] * 4);
    EXPECT_NEAR(std::sqrt(3.0) * l[axis].max_acceleration, want[1], 1e-15 * want[1] * 4);
    EXPECT_NEAR(std::sqrt(3.0) * l[axis].max_jerk, want[2], 1e-15 * want[2] * 4);
  }
}

}  // namespace
}  // namespace korvex
