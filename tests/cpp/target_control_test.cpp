// The target mailbox and the handle's checks, without an arm.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "korvex/robot/target_control/follower.hpp"
#include "korvex/robot/target_control/mailbox.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr TargetValues kMid{0.0, 0.0, 0.0, -1.5, 0.0, 2.0, 0.0};  // inside both arms' ranges

// A handle on a mailbox whose control thread has published `first`; no thread behind it.
TargetControl handle(std::shared_ptr<TargetShared> shared, TargetKind kind, const TargetValues& first) {
  // running is set before the write so the handle sees a live loop, and the write moves the
  // mailbox's sequence, which the set_target cases compare against. The 0.02 matches the margin in
  // the first case's message: ZK2's joint 4 limits of -3.0481 and -0.1458 narrow to [-3.0281,
  // -0.1658].
  shared->running = true;
  shared->target.write(first);
  return TargetControl(std::move(shared), nullptr, kind, ArmModel::ZK2, 0.02, {});
}

// Each case gets a fresh mailbox seeded with a target of its own kind, so one case's write cannot
// leak into the next.
TEST(TargetMailbox, SetTargetChecks) {
  const TargetValues pose{0.4, 0.0, 0.3, 0.0, 0.0, 0.0, 1.0};
  const struct {
    TargetKind kind;
    TargetValues target;
    ErrorKind error;  // InvalidOperation with an empty message: accepted
    std::string message;
  } cases[] = {
      {TargetKind::Joint, {0.0, 0.0, 0.0, -0.1, 0.0, 2.0, 0.0}, ErrorKind::InvalidArgument,
       "target control: the target puts joint 4 at -0.1 rad, outside [-3.0281, -0.1658] (0.02 rad inside the arm's "
       "limits)"},
      {TargetKind::Joint, {0.0, kNaN, 0.0, 0.0, 0.0, 2.0, 0.0}, ErrorKind::InvalidArgument,
       "target control: the target must be finite, got [0.0, NaN, 0.0, 0.0, 0.0, 2.0, 0.0]"},
      {TargetKind::Cartesian, {0.4, 0.0, 0.3, 0.0, 0.0, 0.0, 1.002}, ErrorKind::InvalidArgument,
       "target control: the orientation [0.0, 0.0, 0.0, 1.002] is not a unit quaternion (norm 1.002); the order is "
       "[x, y, z, w]"},
      {TargetKind::Cartesian, {0.4, 0.0, 0.3, kNaN, 0.0, 0.0, 1.0}, ErrorKind::InvalidArgument,
       "target control: the orientation must be finite, got [NaN, 0.0, 0.0, 1.0]"},
      {TargetKind::Cartesian, {0.4, INFINITY, 0.3, 0.0, 0.0, 0.0, 1.0}, ErrorKind::InvalidArgument,
       "target control: the target must be finite, got [0.4, inf, 0.3, 0.0, 0.0, 0.0, 1.0]"},
      {TargetKind::Joint, kMid, ErrorKind::InvalidOperation, ""},
      {TargetKind::Cartesian, {0.4, 0.0, 0.3, 0.0, 0.0, 0.0, 1.0009}, ErrorKind::InvalidOperation, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto shared = std::make_shared<TargetShared>();
    TargetControl t = handle(shared, c.kind, c.kind == TargetKind::Joint ? kMid : pose);
    // Captured so that a rejected target can be shown to leave the mailbox unwritten, which is
    // checked at the end of the loop.
    const std::uint64_t before = shared->target.sequence();
    const Status s = t.set_target(c.target);
    if (c.message.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      const TargetValues stored = t.read_target();
      // A Cartesian target is stored normalised. x, y and z are zero here, so w alone must come
      // back as 1 from 1.0009, while the 1.002 case above falls outside the accepted norm.
      if (c.kind == TargetKind::Joint) EXPECT_EQ(stored, c.target);
      else EXPECT_NEAR(std::hypot(stored[3], stored[4], stored[5]) + stored[6], 1.0, 1e-15);  // normalised
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), c.error);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(shared->target.sequence(), before);
  }
}

TEST(TargetMailbox, EndedLoopRefusesTargetsAndStopsAtOnce) {
  auto shared = std::make_shared<TargetShared>();
  TargetControl t = handle(shared, TargetKind::Joint, kMid);
  // Clearing running after the first publication mimics a loop that has ended while the handle is
  // still held.
  shared->running = false;
  const Status s = t.set_target(kMid);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(s.error().message(), "korvex target control: the control loop has ended; stop() returns its result.");
  EXPECT_FALSE(t.is_running());
  // stop() succeeds on an ended loop and again on a second call, so it can be repeated.
  EXPECT_TRUE(t.stop().has_value());
  EXPECT_TRUE(t.stop().has_value());
}

// Two writers and the control thread's follower hammer the slot: every target the follower takes, and
// every target a writer reads back, is one complete write.
TEST(TargetMailbox, ConcurrentWritersNeverTearATarget) {
  auto shared = std::make_shared<TargetShared>();
  shared->running = true;
  auto follower = Follower<7>::create(joint_budget(ArmModel::ZK2, 0.2), Settle{}, *shared, FirstCycleSender(*shared));
  ASSERT_TRUE(follower.has_value());
  RobotState state{};
  // A start hands out the handle only after the first cycle's publication, as here.
  (void)follower_cycle(*follower, state, kMid, false, false);
  TargetControl t(shared, nullptr, TargetKind::Joint, ArmModel::ZK2, 0.02, {});

  // Writer w posts kMid + k*1e-6 on every joint with k = w (mod 2).
  auto whole = [](const TargetValues& v) {
    // A whole write shifts every joint by the same offset, so each joint's offset must match joint
    // 0's. Mixing the writes k=3 and k=4 would leave some joints 3e-6 off kMid and others 4e-6.
    for (std::size_t j = 1; j < 7; ++j)
      if (std::abs((v[j] - kMid[j]) - (v[0] - kMid[0])) > 1e-9) return false;
    return true;
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn_reads{0}, writes{0};
  auto writer = [&](int w) {
    for (int k = w; !done; k += 2) {
      TargetValues v = kMid;
      for (double& x : v) x += (k % 100000) * 1e-6;
      // A refused target adds 1000, so the final zero check on torn_reads also fails on
      // rejections, not only on torn reads.
      if (!t.set_target(v)) torn_reads += 1000;
      ++writes;
      if (!whole(t.read_target())) ++torn_reads;
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);

  // The test thread acts as the control thread, taking 50000 targets while both writers run; done
  // is set only afterwards.
  int torn_cycles = 0;
  for (int n = 0; n < 50000; ++n) {
    const auto out = follower_cycle(*follower, state, kMid, false, false);
    if (!whole(out.target)) ++torn_cycles;
  }
  done = true;
  a.join();
  b.join();
  EXPECT_EQ(torn_cycles, 0);
  EXPECT_EQ(torn_reads, 0);
  // Guards against the writers barely running, which would let the torn counts pass without
  // testing anything.
  EXPECT_GT(writes, 100);
}

}  // namespace
}  // namespace korvex
