// One robot-backend cycle (follower, callback, the motion loop's shaping) on an arm that tracks every
// command, with a new random target now and then, mid-motion; mean and worst over 100 000 cycles.
// The run is deterministic, so it is repeated three times and each cycle's fastest run counts: a
// preemption by another process does not pass for a cycle's cost. `worst_raw_us` includes them.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "korvex/model/rotation.hpp"
#include "korvex/model/velocity_limits.hpp"
#include "korvex/robot/shaping.hpp"
#include "korvex/robot/target_control/robot_backend.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"
#include "sim/description.hpp"

namespace korvex {
namespace {

constexpr int kCycles = 100000;
constexpr int kRuns = 3;
constexpr double kDt = 0.001;

// Returns the wall time of `cycle` in microseconds, measured with the monotonic `steady_clock`.
template <class F>
double timed(F&& cycle) {
  const auto begin = std::chrono::steady_clock::now();
  cycle();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
}

// `run` fills one duration per cycle [us].
template <class Run>
void measure(benchmark::State& bench, Run run) {
  std::vector<double> best(kCycles, 1e300), us(kCycles);
  double worst_raw = 0;
  for (auto _ : bench) {
    for (int r = 0; r < kRuns; ++r) {
      run(us);
      for (int n = 0; n < kCycles; ++n) {
        best[n] = std::min(best[n], us[n]);
        worst_raw = std::max(worst_raw, us[n]);
      }
    }
  }
  double sum = 0;
  for (const double b : best) sum += b;
  bench.counters["mean_us"] = sum / kCycles;
  bench.counters["worst_us"] = *std::max_element(best.begin(), best.end());
  bench.counters["worst_raw_us"] = worst_raw;
}

// The simulated arm tracks exactly: after each cycle, q and q_d become the shaped command, and
// dq_d and ddq_d are finite differences over 1 ms. Only the backend and the shaper are timed.
void joint_run(std::vector<double>& us) {
  // The limits are parsed once and dereferenced without a check.
  static const auto limits = read_joint_velocity_limits(sim::zk2_description());
  TargetShared shared;
  JointTargetOptions options;
  options.backend = TargetBackend::robot();
  auto backend =
      *JointRobotBackend::create(joint_budget(ArmModel::ZK2, 0.2), options, 10, *limits, shared, FirstCycleSender(shared));
  CommandShaper shaper(10, *limits, 1000, true);

  const JointRange& range = joint_range(ArmModel::ZK2);
  std::mt19937 random(7);
  // Each cycle after the first has a 1 in 400 chance of getting a new target, so there are about
  // 250 over 100 000 cycles, most of them mid-motion.
  std::uniform_int_distribution<int> every(1, 400);
  RobotState s{};
  s.q = s.q_d = {0, -0.3, 0, -2.0, 0, 1.9, 0.8};
  for (int n = 0; n < kCycles; ++n) {
    if (n > 0 && every(random) == 1) {
      TargetValues target;
      for (std::size_t j = 0; j < 7; ++j)
        target[j] = std::uniform_real_distribution(range.lower[j] + 0.1, range.upper[j] - 0.1)(random);
      shared.target.write(target);
    }
    MotionGeneratorCommand sent{};
    us[n] = timed([&] {
      const JointPositions command = backend(s, 1);
      sent = shaper.shape_joint_positions(command, s).value_or(sent);
    });
    for (std::size_t j = 0; j < 7; ++j) {
      // Example: a command 0.0005 rad ahead of q_d gives v = 0.5 rad/s. If dq_d was 0.4 rad/s,
      // ddq_d becomes 100 rad/s².
      const double v = (sent.q_c[j] - s.q_d[j]) / kDt;
      s.ddq_d[j] = (v - s.dq_d[j]) / kDt;
      s.dq_d[j] = v;
    }
    s.q = s.q_d = sent.q_c;
  }
}

// The same scheme as `joint_run`, applied to the end-effector pose, with velocities and
// accelerations as finite-difference twists.
void cartesian_run(std::vector<double>& us) {
  TargetShared shared;
  CartesianTargetOptions options;
  options.backend = TargetBackend::robot();
  auto backend = *CartesianRobotBackend::create(options, shared, FirstCycleSender(shared));
  CommandShaper shaper(10, std::nullopt, 1000, true);

  std::mt19937 random(7);
  std::uniform_int_distribution<int> every(1, 400);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const Eigen::Quaterniond down(Eigen::AngleAxisd(3.1, Eigen::Vector3d::UnitX()));
  RobotState s{};
  // `T_c` is a view onto `s.O_T_EE_c`, not a copy. The differences below are taken before that
  // field is overwritten, so they compare the new command with the previous one.
  Eigen::Map<Eigen::Matrix4d> T_c(s.O_T_EE_c.data());
  T_c.setIdentity();
  T_c.topLeftCorner<3, 3>() = down.toRotationMatrix();
  T_c(0, 3) = 0.4, T_c(2, 3) = 0.3;
  s.O_T_EE = s.O_T_EE_c;
  for (int n = 0; n < kCycles; ++n) {
    if (n > 0 && every(random) == 1) {
      const Eigen::Vector3d axis = Eigen::Vector3d(unit(random), unit(random), unit(random)).normalized();
      // Targets are turned from `down` by up to 0.4 rad about a random axis, and placed within
      // 0.15 m per axis of (0.4, 0, 0.3).
      const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.4 * unit(random), axis)) * down;
      shared.target.write({0.4 + 0.15 * unit(random), 0.15 * unit(random), 0.3 + 0.15 * unit(random), q.x(), q.y(),
                           q.z(), q.w()});
    }
    MotionGeneratorCommand sent{};
    // Starting from the previous command means that when shaping yields nothing, the pose holds
    // still and the twist comes out as zero.
    sent.O_T_EE_c = s.O_T_EE_c;
    us[n] = timed([&] {
      const CartesianPose command = backend(s, 1);
      sent = shaper.shape_cartesian_pose(command, s).value_or(sent);
    });
    const Eigen::Map<const Eigen::Matrix4d> T(sent.O_T_EE_c.data());
    const Eigen::Vector3d v = (T.block<3, 1>(0, 3) - T_c.block<3, 1>(0, 3)) / kDt;
    // The angular velocity is the logarithm of R_new·R_oldᵀ over dt, which is the rotation over
    // the step expressed in the base frame.
    const Eigen::Vector3d w =
        model::log_rotation(T.topLeftCorner<3, 3>() * T_c.topLeftCorner<3, 3>().transpose()) / kDt;
    const Vec6 twist{v[0], v[1], v[2], w[0], w[1], w[2]};
    for (std::size_t i = 0; i < 6; ++i) {
      s.O_ddP_EE_c[i] = (twist[i] - s.O_dP_EE_c[i]) / kDt;
      s.O_dP_EE_c[i] = twist[i];
    }
    s.O_T_EE = s.O_T_EE_c = sent.O_T_EE_c;
  }
}

// `measure` calls `joint_run` three times for its one iteration.
void BM_JointRobotBackendCycle(benchmark::State& bench) { measure(bench, joint_run); }
BENCHMARK(BM_JointRobotBackendCycle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CartesianRobotBackendCycle(benchmark::State& bench) { measure(bench, cartesian_run); }
BENCHMARK(BM_CartesianRobotBackendCycle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex
