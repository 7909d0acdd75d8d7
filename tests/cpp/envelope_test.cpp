/*
 * Checks JointEnvelope on both arm models with a margin of 0.05, factors of 0.7 and 0.85, and
 * per-joint torque limits. Direction bounds give the allowed speed towards each end of a joint,
 * and velocity thresholds turn them into a fade start and a barrier speed. Torque is faded near
 * the position limits and above the fade start, damped past the barrier, and pushed back by a
 * spring inside the band past the margin. shape_torque's output is checked at rest and deep past a
 * limit. Goal motion is bounded per 1 ms step by goal_step_bounds and shrunk uniformly over all
 * joints by scale_step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "korvex/robot/target_control/envelope.hpp"

namespace korvex {
namespace {

// kMargin is the distance kept from each joint end. A goal step may reach 0.001·kJvf times the
// direction bound, and the barrier at rest is kVbf times that bound.
constexpr double kMargin = 0.05, kJvf = 0.7, kVbf = 0.85;
// Torque limits per joint in Nm: 86 on the first four joints and 11.5 on the last three. Damping
// and spring torque are capped by them.
const Vec7 kLimits{86, 86, 86, 86, 11.5, 11.5, 11.5};
constexpr ArmModel kModels[] = {ArmModel::ZK2, ArmModel::ZK1};

std::string name(ArmModel m) { return m == ArmModel::ZK1 ? "ZK1" : "ZK2"; }
JointEnvelope envelope(ArmModel m, const Vec7& limits = kLimits) { return {m, kMargin, kJvf, kVbf, limits}; }
// Takes the midpoint of the envelope's lower and upper ends on each joint, far from every limit.
Vec7 middle(const JointEnvelope& e) {
  Vec7 q;
  for (std::size_t i = 0; i < 7; ++i) q[i] = 0.5 * (e.lower()[i] + e.upper()[i]);
  return q;
}

TEST(JointEnvelope, DirectionBoundsAtTheEndsAndInTheMiddle) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    const ArmSpec& spec = arm_spec(m);
    const JointEnvelope e = envelope(m);
    const auto [mid_lower, mid_upper] = e.direction_bounds(middle(e));
    for (std::size_t i = 0; i < 7; ++i) {
      // Away from the ends, the bound is the position-based velocity less its tolerance. A model
      // without position-based limits uses its constant joint velocity instead.
      const double cap = spec.has_position_based_limits
                             ? spec.position_based_limits[i].velocity - spec.position_based_tolerance
                             : spec.constant_joint_velocity[i];
      EXPECT_DOUBLE_EQ(mid_lower[i], cap) << i;
      EXPECT_DOUBLE_EQ(mid_upper[i], cap) << i;
    }
    // The end checks below need position-based limits.
    if (!spec.has_position_based_limits) continue;
    // At (and past) the position-based limit's own ends nothing is allowed towards that end.
    Vec7 at_lower, at_upper, past_upper;
    for (std::size_t i = 0; i < 7; ++i) {
      at_lower[i] = spec.position_based_limits[i].lower;
      at_upper[i] = spec.position_based_limits[i].upper;
      // A position 0.1 beyond the upper end checks that the bound towards that end stays exactly
      // zero there.
      past_upper[i] = at_upper[i] + 0.1;
    }
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(e.direction_bounds(at_lower).first[i], 0.0) << i;
      EXPECT_EQ(e.direction_bounds(at_upper).second[i], 0.0) << i;
      EXPECT_EQ(e.direction_bounds(past_upper).second[i], 0.0) << i;
      // Moving away from the lower end stays allowed at the lower end.
      EXPECT_GT(e.direction_bounds(at_lower).second[i], 0.0) << i;
    }
    // Joint 1 half a radian above its lower end: sqrt(2*6*0.5) - 0.6599 - 0.001.
    Vec7 q = middle(e);
    q[0] = spec.position_based_limits[0].lower + 0.5;
    // sqrt(6) ≈ 2.4495, so the allowed speed towards the lower end is about 1.7886 rad/s.
    EXPECT_NEAR(e.direction_bounds(q).first[0], std::sqrt(6.0) - 0.6599 - 0.001, 1e-12);
  }
}

TEST(JointEnvelope, ThresholdsAtRestInTheMiddle) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    const JointEnvelope e = envelope(m);
    const Vec7 q = middle(e);
    const Vec7 w = e.direction_bounds(q).second;
    // At rest, the barrier is 0.85 times the bound and the fade start 0.7 times it. A bound of 2
    // rad/s gives 1.7 and 1.4.
    const VelocityThresholds t = e.velocity_thresholds(q, Vec7{});
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_NEAR(t.barrier[i], kVbf * w[i], 1e-12) << i;
      EXPECT_NEAR(t.fade_start[i], 0.7 * w[i], 1e-12) << i;
    }
    // Nothing acts on a joint at rest in the middle with a torque inside the limits.
    const Vec7 tau{10, -20, 30, -40, 5, -6, 7};
    // The cycle passed is 1000. A joint in the middle, at rest and with torque inside the limits,
    // comes out with its torque unchanged.
    const Vec7 out = e.shape_torque(tau, q, Vec7{}, 1000);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(out[i], tau[i]) << i;
  }
}

TEST(JointEnvelope, FadeStartStaysBetweenZeroAndTheGapBelowTheBarrier) {
  // The seed is fixed, so the 2000 samples per model are the same on every run.
  std::mt19937 rng(7);
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    const JointEnvelope e = envelope(m);
    for (int n = 0; n < 2000; ++n) {
      Vec7 q, dq;
      for (std::size_t i = 0; i < 7; ++i) {
        // Positions span 0.1 beyond each end, so the checks also cover joints outside the
        // envelope.
        const double lo = e.lower()[i] - 0.1, hi = e.upper()[i] + 0.1;
        q[i] = std::uniform_real_distribution<double>(lo, hi)(rng);
        dq[i] = std::uniform_real_distribution<double>(-3, 3)(rng);
      }
      const VelocityThresholds moving = e.velocity_thresholds(q, dq);
      const VelocityThresholds still = e.velocity_thresholds(q, Vec7{});
      const Vec7 w = e.direction_bounds(q).second;
      for (std::size_t i = 0; i < 7; ++i) {
        ASSERT_GE(moving.fade_start[i], 0.0);
        ASSERT_LE(moving.fade_start[i], moving.barrier[i]);
        ASSERT_GE(still.fade_start[i], 0.0);
        // With the barrier at 0.85·w, the cap is 0.7·w. Taking the max with zero keeps the cap
        // from going negative when the barrier drops close to zero near an end.
        ASSERT_LE(still.fade_start[i], std::max(still.barrier[i] - 0.15 * w[i], 0.0) + 1e-12);
      }
    }
  }
}

TEST(JointEnvelope, ThresholdsUseTheOneStepPrediction) {
  // Moving fast towards the upper limit near it: the predicted configuration is closer, so it binds.
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    const JointEnvelope e = envelope(m);
    Vec7 q = middle(e), dq{};
    // The joint sits 0.06 below the upper end, 0.01 inside the margin, moving up at 2 rad/s. The
    // one-step prediction puts it 0.002 further up.
    q[1] = e.upper()[1] - kMargin - 0.01;
    dq[1] = 2.0;
    Vec7 ahead = q;
    ahead[1] += 0.001 * dq[1];
    const VelocityThresholds t = e.velocity_thresholds(q, dq);
    const VelocityThresholds here = e.velocity_thresholds(ahead, Vec7{});  // same direction (dq >= 0)
    EXPECT_LT(t.barrier[1], e.velocity_thresholds(q, Vec7{}).barrier[1]);
    // The barrier is the smaller of the one at rest here and the one at the predicted position.
    // The prediction binds because it is closer to the end.
    EXPECT_NEAR(t.barrier[1], std::min(here.barrier[1], e.velocity_thresholds(q, Vec7{}).barrier[1]), 1e-12);
  }
}

TEST(JointEnvelope, PositionFadeTowardsEachLimit) {
  // Distance to the limit the torque pushes towards -> fade factor.
  const struct { double distance, factor; } cases[] = {
      {kMargin, 1.0}, {kMargin + 0.5, 1.0}, {kMargin - 0.01, 0.5}, {kMargin - 0.02, 0.0}, {0.0, 0.0}, {-0.1, 0.0}};
  // The factor is 1 at and beyond the margin, 0.5 at 0.01 inside it, and 0 from 0.02 inside the
  // margin to past the end.
  for (const ArmModel m : kModels) {
    const JointEnvelope e = envelope(m);
    for (const auto& c : cases) {
      SCOPED_TRACE(name(m) + " distance " + std::to_string(c.distance));
      for (std::size_t i = 0; i < 7; ++i) {
        Vec7 q = middle(e), tau{};
        q[i] = e.upper()[i] - c.distance;
        tau[i] = 3.0;
        EXPECT_NEAR(e.fade_by_position(tau, q)[i], 3.0 * c.factor, 1e-9) << i;
        // A negative torque points away from the upper end and stays untouched. Near the lower
        // end, the same torque points towards that end and fades by the same factor.
        tau[i] = -3.0;  // away from the upper limit: untouched
        EXPECT_DOUBLE_EQ(e.fade_by_position(tau, q)[i], -3.0) << i;
        q[i] = e.lower()[i] + c.distance;
        EXPECT_NEAR(e.fade_by_position(tau, q)[i], -3.0 * c.factor, 1e-9) << i;
      }
    }
  }
}

TEST(JointEnvelope, VelocityFadeAndBarrierDamping) {
  VelocityThresholds t;
  t.fade_start.fill(1.0);
  // Fixed thresholds: the fade starts at 1.0 rad/s and the barrier is at 1.5 rad/s.
  t.barrier.fill(1.5);
  // speed, torque sign along (+1) or against (-1) the motion -> fade factor, damping magnitude (k = 20)
  const struct { double speed, along, factor, damping; } cases[] = {
      {0.5, 1, 1.0, 0.0},   {1.0, 1, 1.0, 0.0}, {1.25, 1, 0.5, 0.0}, {1.5, 1, 0.0, 0.0},
      {1.6, 1, 0.0, 2.0},   {1.6, -1, 1.0, 2.0}, {30.0, 1, 0.0, 86.0}, {1.25, -1, 1.0, 0.0},
  };
  // A torque along the motion fades from 1 at 1.0 rad/s, through 0.5 at 1.25, to 0 at 1.5; a
  // torque against the motion is untouched. Damping is 20 Nm per rad/s above the barrier: 1.6
  // gives 2 Nm, and 30 gives 570, capped at 86 or 11.5 by each joint's limit.
  const JointEnvelope e = envelope(ArmModel::ZK2);
  for (const auto& c : cases) {
    // Each case runs in both directions, and the damping always has the sign opposite to the
    // speed.
    for (const double sign : {1.0, -1.0}) {
      SCOPED_TRACE("speed " + std::to_string(sign * c.speed));
      Vec7 dq, tau;
      dq.fill(sign * c.speed);
      tau.fill(sign * c.along * 2.0);
      const Vec7 faded = e.fade_by_velocity(tau, dq, t);
      const Vec7 damping = e.barrier_damping(dq, t);
      for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_NEAR(faded[i], tau[i] * c.factor, 1e-12) << i;
        EXPECT_NEAR(damping[i], -sign * std::min(c.damping, kLimits[i]), 1e-12) << i;
      }
    }
  }
}

TEST(JointEnvelope, BarrierGainFollowsLowerTorqueLimits) {
  const Vec7 half{43, 43, 43, 43, 5.75, 5.75, 5.75};
  const Vec7 above{100, 100, 100, 100, 12, 12, 12};
  // The gain is 10 when the limits are half of kLimits and 20 when every limit is above it. Both
  // are checked on ZK1.
  const JointEnvelope low = envelope(ArmModel::ZK1, half), high = envelope(ArmModel::ZK1, above);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_DOUBLE_EQ(low.barrier_gains()[i], 10.0);
    EXPECT_DOUBLE_EQ(high.barrier_gains()[i], 20.0);
  }
}

TEST(JointEnvelope, BarrierDampingAtTheRealThresholds) {
  // A joint moving at v_l + 0.1 rad/s: 20 * 0.1 = 2 Nm against the motion on joints with 86 Nm.
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    const JointEnvelope e = envelope(m);
    const Vec7 q = middle(e);
    for (const double sign : {1.0, -1.0}) {
      Vec7 dq{};
      // A unit speed in each direction picks the barrier for that direction. dq then exceeds that
      // barrier by 0.1, on joint 0 only.
      const VelocityThresholds probe = e.velocity_thresholds(q, Vec7{sign, sign, sign, sign, sign, sign, sign});
      dq[0] = sign * (probe.barrier[0] + 0.1);
      const VelocityThresholds t = e.velocity_thresholds(q, dq);
      EXPECT_NEAR(e.barrier_damping(dq, t)[0], -sign * 2.0, 1e-9);
    }
  }
}

TEST(JointEnvelope, LimitSpring) {
  // penetration into the spring band (negative: outside), cycle -> torque magnitude pushing back
  const struct { double penetration; std::uint32_t cycle; double torque; } cases[] = {
      {0.1, 250, 12.5 * 0.5 * 86 * 0.1}, {0.1, 0, 0.0},     {0.05, 500, 12.5 * 86 * 0.05},
      {0.08, 500, 86.0},                 {0.2, 9000, 86.0}, {0.0, 500, 0.0},
      {-0.01, 500, 0.0},                 {0.01, 1000, 12.5 * 86 * 0.01},
  };
  // Spring torque is 12.5·86·penetration, scaled by the cycle (0 at cycle 0, half at 250, full
  // from 500) and capped at 86. A penetration of 0.1 at cycle 250 gives 53.75, and 0.08 reaches
  // exactly 86. A penetration of 0.2 would give 215 and is capped. Zero or negative penetration
  // gives no torque.
  for (const ArmModel m : kModels) {
    const JointEnvelope e = envelope(m);
    for (const auto& c : cases) {
      SCOPED_TRACE(name(m) + " penetration " + std::to_string(c.penetration) + " cycle " + std::to_string(c.cycle));
      Vec7 q = middle(e);
      // Joint 0 sits 0.03 − penetration from its lower end, and joint 3 the same distance from its
      // upper end, so the band starts 0.02 inside the margin. The spring pushes joint 0 up and
      // joint 3 down, while the joints left in the middle get nothing.
      q[0] = e.lower()[0] + kMargin - 0.02 - c.penetration;
      q[3] = e.upper()[3] - kMargin + 0.02 + c.penetration;
      const Vec7 spring = e.limit_spring(q, c.cycle);
      EXPECT_NEAR(spring[0], c.torque, 1e-9);
      EXPECT_NEAR(spring[3], -c.torque, 1e-9);
      for (const std::size_t i : {1, 2, 4, 5, 6}) EXPECT_EQ(spring[i], 0.0) << i;
    }
  }
}

TEST(JointEnvelope, ShapedTorqueStaysWithinTheLimits) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    const JointEnvelope e = envelope(m);
    Vec7 q = middle(e), dq{}, tau;
    // Joint 0 is 0.2 past its lower end and moving further at 3 rad/s, with every torque far below
    // the negative limit.
    q[0] = e.lower()[0] - 0.2;  // deep in the spring band, moving further and pushed further
    dq[0] = -3.0;
    tau.fill(-500);
    const Vec7 out = e.shape_torque(tau, q, dq, 1000);
    EXPECT_DOUBLE_EQ(out[0], kLimits[0]);  // fade, damping and spring all push back
    // The other joints are clipped to their negative limits.
    for (std::size_t i = 1; i < 7; ++i) EXPECT_DOUBLE_EQ(out[i], -kLimits[i]) << i;
  }
}

TEST(JointEnvelope, ScaleStepIsUniform) {
  StepBounds b;
  b.lower.fill(-0.001);
  // Each joint may move at most 0.001 per step in either direction.
  b.upper.fill(0.001);
  const Vec7 g{0.1, 0.2, 0.3, -1.0, 0.5, 1.5, 0.7};
  // steps -> expected factor
  const struct { Vec7 step; double s; } cases[] = {
      {{0.002, 0.0005, -0.0009, 0, 0.001, -0.001, 0}, 0.5},
      {{0.0005, -0.004, 0.0009, 0, 0, 0, 0.0001}, 0.25},
      {{0.001, -0.001, 0, 0, 0, 0, 0}, 1.0},
      {{0.002, -0.004, 0, 0, 0, 0, 0}, 0.25},
  };
  // The factor is the largest that keeps every joint in bounds: a step of 0.002 needs 0.5, and one
  // of −0.004 needs 0.25. cand is rewritten in place to g plus the scaled step.
  for (const auto& c : cases) {
    Vec7 cand;
    for (std::size_t i = 0; i < 7; ++i) cand[i] = g[i] + c.step[i];
    EXPECT_NEAR(JointEnvelope::scale_step(g, cand, b), c.s, 1e-12);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(cand[i] - g[i], c.s * c.step[i], 1e-15) << i;
  }
  b.upper[2] = 0.0;  // a joint at its bound stops the whole step
  Vec7 cand = g;
  cand[2] += 0.001;
  cand[0] += 0.0001;
  EXPECT_EQ(JointEnvelope::scale_step(g, cand, b), 0.0);
  // The candidate is reset to g on every joint, including joint 0, whose own step was within
  // bounds.
  EXPECT_EQ(cand, g);
}

TEST(JointEnvelope, GoalStepBoundsInTheMiddleAreTheVelocityLimit) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    const JointEnvelope e = envelope(m);
    const Vec7 g = middle(e);
    const auto [wl, wu] = e.direction_bounds(g);
    // In the middle, a step may reach 0.001·0.7 times the direction bound each way, and no braking
    // is flagged.
    const StepBounds b = e.goal_step_bounds(g);
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_NEAR(b.lower[i], -0.001 * kJvf * wl[i], 1e-15) << i;
      EXPECT_NEAR(b.upper[i], 0.001 * kJvf * wu[i], 1e-15) << i;
      EXPECT_FALSE(b.lower_braking[i]) << i;
      EXPECT_FALSE(b.upper_braking[i]) << i;
    }
  }
}

TEST(JointEnvelope, GoalStepBoundsAtAndPastTheMarginAreZero) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    const JointEnvelope e = envelope(m);
    // An inside value of 0 puts each joint exactly at the margin; −0.01 puts it 0.01 past the
    // margin.
    for (const double inside : {0.0, -0.01}) {
      Vec7 at_upper, at_lower;
      for (std::size_t i = 0; i < 7; ++i) {
        at_upper[i] = e.upper()[i] - kMargin - inside;
        at_lower[i] = e.lower()[i] + kMargin + inside;
      }
      const StepBounds up = e.goal_step_bounds(at_upper), down = e.goal_step_bounds(at_lower);
      for (std::size_t i = 0; i < 7; ++i) {
        // Towards the near end, the bound is zero and braking is flagged, while moving back away
        // from that end stays allowed.
        EXPECT_NEAR(up.upper[i], 0.0, 1e-15) << i;
        EXPECT_TRUE(up.upper_braking[i]) << i;
        EXPECT_LT(up.lower[i], 0.0) << i;
        EXPECT_NEAR(down.lower[i], 0.0, 1e-15) << i;
        EXPECT_TRUE(down.lower_braking[i]) << i;
        EXPECT_GT(down.upper[i], 0.0) << i;
      }
    }
  }
}

TEST(JointEnvelope, GoalDrivenAtEachLimitBrakesAndNeverPassesTheMargin) {
  // A goal pulled far beyond each limit at every cycle: scaled uniformly, it slows down as it nears the
  // margin, never passes it, and ends up there.
  for (const ArmModel m : kModels) {
    for (const double direction : {1.0, -1.0}) {
      SCOPED_TRACE(name(m) + (direction > 0 ? " up" : " down"));
      const JointEnvelope e = envelope(m);
      const ArmSpec& spec = arm_spec(m);
      Vec7 g = middle(e);
      // Pulls of 0.2 to 1 per cycle are far above any allowed step, so scale_step limits every
      // cycle.
      const Vec7 pull{1.0, 0.3, 0.5, 0.2, 0.9, 0.4, 0.7};  // all joints at once, different amounts
      double last_speed = 0;
      bool braked = false;
      for (int n = 0; n < 20000; ++n) {
        const StepBounds b = e.goal_step_bounds(g);
        Vec7 cand;
        for (std::size_t i = 0; i < 7; ++i) cand[i] = g[i] + direction * pull[i];
        const Vec7 before = g;
        const double s = JointEnvelope::scale_step(g, cand, b);
        ASSERT_LE(s, 1.0);
        for (std::size_t i = 0; i < 7; ++i) {
          const double step = cand[i] - before[i];
          ASSERT_NEAR(step, s * direction * pull[i], 1e-12);  // same direction on every joint
          // Each step stays within 0.001·kJvf times the joint's velocity limit, and no joint ever
          // passes the margin.
          ASSERT_LE(std::abs(step), 0.001 * kJvf * (spec.has_position_based_limits
                                                        ? spec.position_based_limits[i].velocity
                                                        : spec.constant_joint_velocity[i]) + 1e-15);
          ASSERT_LE(cand[i], e.upper()[i] - kMargin + 1e-12) << i;
          ASSERT_GE(cand[i], e.lower()[i] + kMargin - 1e-12) << i;
        }
        const double speed = std::abs(cand[0] - before[0]);
        // Braking shows as a cycle in which joint 0 moves less than it did in the cycle before.
        if (speed < last_speed) braked = true;
        last_speed = speed;
        g = cand;
      }
      EXPECT_TRUE(braked);
      // The binding joint reaches its margin within a small distance.
      double closest = HUGE_VAL;
      for (std::size_t i = 0; i < 7; ++i)
        closest = std::min(closest, direction > 0 ? e.upper()[i] - kMargin - g[i] : g[i] - e.lower()[i] - kMargin);
      // After 20000 cycles, some joint ends within 0.001 of its margin.
      EXPECT_LT(closest, 1e-3);
    }
  }
}

}  // namespace
}  // namespace korvex
