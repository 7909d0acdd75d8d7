// The follower on scripted references: first cycle, settle, hold, freeze and the stop-count cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "korvex/robot/target_control/follower.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex {
namespace {

constexpr TargetValues kStart{0.1, -0.3, 0.2, -2.0, 0.1, 1.6, 0.7};

struct Fixture {
  explicit Fixture(Settle settle = {0.001, 5})
      : follower(*Follower<7>::create(joint_budget(ArmModel::ZK2, 0.2), settle, shared, FirstCycleSender(shared))) {}

  // The arm follows perfectly: the next reference is this cycle's output.
  FollowerOutput<7> cycle(bool freeze = false, bool finish_on_unchanged = false) {
    state.time += 1;
    last = follower_cycle(follower, state, reference, freeze, finish_on_unchanged);
    reference = last.positions;
    return last;
  }
  // Cycles until the follower finishes; the number of cycles, or -1 after `limit`.
  int cycles_to_finish(int limit, bool freeze = false) {
    for (int n = 1; n <= limit; ++n)
      if (cycle(freeze).finished) return n;
    return -1;
  }
  void post(const TargetValues& target) { shared.target.write(target); }

  TargetShared shared;
  Follower<7> follower;
  RobotState state{};
  TargetValues reference = kStart;
  FollowerOutput<7> last{};
};

TargetValues offset(double d) {
  TargetValues t = kStart;
  for (double& v : t) v += d;
  return t;
}

TEST(Follower, FirstCyclePublishesTheReferenceAndSignals) {
  Fixture f;
  EXPECT_EQ(f.shared.first_cycle.load(), TargetShared::Pending);
  EXPECT_EQ(f.shared.target.sequence(), 0u);
  const auto out = f.cycle();
  EXPECT_EQ(f.shared.first_cycle.load(), TargetShared::Signalled);
  EXPECT_EQ(f.shared.read_published(1).value(), kStart);
  EXPECT_EQ(out.positions, kStart);
  EXPECT_EQ(out.velocities, Vec7{});
  EXPECT_EQ(out.target, kStart);
  EXPECT_TRUE(f.follower.started());
  EXPECT_FALSE(out.finished);
}

TEST(Follower, DroppedBeforeItsFirstCycleClosesTheChannel) {
  TargetShared shared;
  { auto f = Follower<7>::create(joint_budget(ArmModel::ZK2, 0.2), Settle{}, shared, FirstCycleSender(shared)); }
  EXPECT_EQ(shared.first_cycle.load(), TargetShared::Closed);
}

TEST(Follower, LatestStateIsSkippedWhileAReaderHoldsIt) {
  Fixture f;
  f.cycle();
  {
    const std::lock_guard reader(f.shared.state_mutex);
    f.cycle();
  }
  EXPECT_EQ(f.shared.state.time, 1u);
  f.cycle();
  EXPECT_EQ(f.shared.state.time, 3u);
}

// Stopping settles on the newest target, then holds the reference for `cycles` cycles before done.
TEST(Follower, SettlesOnTheNewestTargetThenHolds) {
  Fixture f({0.001, 5});
  f.cycle();
  f.post(offset(0.05));
  for (int n = 0; n < 20; ++n) f.cycle();
  f.shared.stop_requested = true;
  f.post(offset(0.1));  // taken while stopping
  const int n = f.cycles_to_finish(5000);
  ASSERT_GT(n, 0);
  EXPECT_LT(static_cast<std::uint32_t>(n), Follower<7>::kMaxStopCycles);
  EXPECT_EQ(f.last.target, offset(0.1));
  for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(f.last.positions[j], offset(0.1)[j], 0.001);
  EXPECT_EQ(f.last.velocities, Vec7{});
  EXPECT_FALSE(f.last.done);

  const TargetValues held = f.last.positions;
  for (std::uint32_t hold = 2; hold <= 6; ++hold) {
    f.post(offset(0.3));  // ignored once finished
    const auto out = f.cycle();
    EXPECT_EQ(out.positions, held);
    EXPECT_EQ(f.follower.hold_count(), hold);
    EXPECT_EQ(out.done, hold > 5) << hold;
  }
}

TEST(Follower, FinishRules) {
  const struct {
    const char* name;
    bool finish_on_unchanged;
    bool reference_fixed;  // the arm does not follow: the generator never arrives
    int finishes_after;    // cycles after the stop (or freeze)
    bool short_of_target;  // the stop reports how far from the target it gave up
  } cases[] = {
      {"unchanged target, flag set", true, false, 1, false},
      {"stop-count cap", false, true, static_cast<int>(Follower<7>::kMaxStopCycles), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.cycle();
    f.post(offset(0.2));
    for (int n = 0; n < 10; ++n) f.cycle();
    f.shared.stop_requested = true;
    int n = 0;
    while (n < 10000) {
      ++n;
      const TargetValues reference = f.reference;
      const auto out = f.cycle(false, c.finish_on_unchanged);
      if (c.reference_fixed) f.reference = reference;
      if (out.finished) break;
    }
    EXPECT_EQ(n, c.finishes_after);
    EXPECT_EQ(f.follower.stop_count(), static_cast<std::uint32_t>(c.finishes_after));
    ASSERT_EQ(f.shared.shortfall.has_value(), c.short_of_target);
    if (c.short_of_target) {
      double distance = 0;
      for (std::size_t j = 0; j < 7; ++j) distance = std::max(distance, std::abs(offset(0.2)[j] - f.reference[j]));
      EXPECT_DOUBLE_EQ(f.shared.shortfall->distance, distance);
      EXPECT_GT(distance, 0.1);
    }
  }
}

// A halt ignores the target: every axis brakes at once, never reverses, and rests where the shortest
// jerk-limited stop from its state ends, in the shortest time such a stop takes.
TEST(Follower, HaltBrakesToRestWhereTheShortestStopEnds) {
  Fixture f({0.001, 5});
  f.cycle();
  f.post(offset(1.0));
  for (int n = 0; n < 1500; ++n) f.cycle();  // cruising
  TargetValues rest, direction;
  double longest = 0;  // [s]
  for (std::size_t j = 0; j < 7; ++j) {
    const OtgAxis& a = f.follower.generator().axis(j);
    ASSERT_NEAR(a.acceleration, 0.0, 1e-9) << "not cruising yet";
    rest[j] = stopping_position(a);
    direction[j] = a.velocity > 0 ? 1.0 : -1.0;
    const double v = std::abs(a.velocity), J = a.max_jerk, A = a.max_acceleration;
    longest = std::max(longest, std::sqrt(J * v) <= A ? 2 * std::sqrt(v / J) : A / J + v / A);
  }
  f.shared.halt_requested = true;
  f.shared.stop_requested = true;
  int n = 0;
  TargetValues before = f.reference;
  while (!f.cycle().finished && ++n < 5000) {
    for (std::size_t j = 0; j < 7; ++j) EXPECT_GE((f.reference[j] - before[j]) * direction[j], -1e-12) << j;
    before = f.reference;
  }
  EXPECT_LE(n, static_cast<int>(std::ceil(longest * 1000)) + 2);
  EXPECT_GE(n, static_cast<int>(longest * 1000) - 2);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_NEAR(f.last.positions[j], rest[j], 1e-6) << j;
    EXPECT_GT(std::abs(offset(1.0)[j] - rest[j]), 0.1) << j;
  }
  EXPECT_FALSE(f.shared.shortfall.has_value());
}

// A freeze takes the reference as the target and ignores the mailbox from then on.
TEST(Follower, FreezeHoldsWhereTheCommandWas) {
  Fixture f;
  f.cycle();
  f.post(offset(0.2));
  for (int n = 0; n < 50; ++n) f.cycle();
  const TargetValues where = f.reference;
  f.cycle(true);
  EXPECT_TRUE(f.follower.frozen());
  EXPECT_EQ(f.last.target, where);
  f.post(offset(-0.2));
  ASSERT_GT(f.cycles_to_finish(5000), 0);
  EXPECT_EQ(f.last.target, where);
  EXPECT_EQ(f.shared.stop_requested.load(), false);
}

// A non-finite target in the slot leaves the generator's targets as they were.
TEST(Follower, NonFiniteTargetKeepsThePreviousOne) {
  Fixture f;
  f.cycle();
  f.post(offset(0.01));
  f.cycle();
  TargetValues bad = offset(0.02);
  bad[2] = std::numeric_limits<double>::quiet_NaN();
  f.post(bad);
  for (int n = 0; n < 500; ++n) f.cycle();
  for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(f.follower.generator().axis(j).target, offset(0.01)[j]);
  for (std::size_t j = 0; j < 7; ++j) EXPECT_TRUE(std::isfinite(f.last.positions[j]));
}

}  // namespace
}  // namespace korvex
