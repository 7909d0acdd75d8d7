// One restart bookkeeping step with directions blocked, the inverse kinematics' step scaled and the
// generator ahead of the joints: both forward kinematics, the replacement, the rebuilt goal and the stall
// detector run every cycle. Mean and worst over 100 000 cycles of varied inputs. The run is
// deterministic, so it is repeated three times and each cycle's fastest run counts: a preemption by
// another process does not pass for a cycle's cost. `worst_raw_us` includes them.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "korvex/model/rotation.hpp"
#include "korvex/robot/target_control/cartesian.hpp"
#include "korvex/robot/target_control/torque/restart.hpp"
#include "sim/description.hpp"

namespace korvex {
namespace {

// With 1024 inputs, cycle n uses `pool[n % 1024]`, so each run walks the pool about 97.7 times.
constexpr int kCycles = 100000;
constexpr int kRuns = 3;
constexpr std::size_t kInputs = 1024;

// The arguments of one `restart_step` call: the follower's six-axis output and the restart inputs.
struct Input {
  FollowerOutput<6> follower;
  RestartInputs in;
};

// Seed 11 makes the pool the same on every call for a given model. Each entry moves the base
// joints by up to 0.3 rad each to get `previous_q_goal`, then puts `q_goal` within 0.001 rad of
// that.
std::vector<Input> inputs(const model::NativeBackend& model) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  auto vector = [&] { return Eigen::Vector3d(unit(random), unit(random), unit(random)); };
  const Vec7 base{0.1, -0.4, 0.2, -2.1, 0.3, 1.7, 0.8};
  const Pose tool = model::pose_of({model::exp_rotation({0.0, 0.0, -0.785}), {0.0, 0.0, 0.1034}});
  std::vector<Input> out(kInputs);
  for (Input& x : out) {
    Vec7 previous = base;
    for (std::size_t j = 0; j < 7; ++j) {
      previous[j] += 0.3 * unit(random);
      x.in.q_goal[j] = previous[j] + 0.001 * unit(random);
    }
    x.in.previous_q_goal = previous;
    x.in.reference = model::transform_of(model.ee_pose(previous, tool));
    x.in.reference.R = model::nearest_rotation(x.in.reference.R);
    x.in.goal = x.in.reference;
    x.in.F_T_EE = tool;
    // `ik_scale` lies in [0.5, 1.0]: 0.5 + 0.5·|u| with u in [-1, 1].
    x.in.ik_scale = 0.5 + 0.5 * std::abs(unit(random));
    x.in.limit_codes[3] = 1;
    x.in.push = true;
    const Eigen::Vector3d d_t = vector().normalized(), d_r = vector().normalized();
    // Both the translation and the rotation entries are switched on, each with its own random unit
    // direction.
    x.in.translation = {true, {d_t[0], d_t[1], d_t[2]}, {0, 0, 0, 1, 0, 0, 0}};
    x.in.rotation = {true, {d_r[0], d_r[1], d_r[2]}, {0, 0, 0, 0, 0, 0, -1}};
    // Each component of the follower's position lies within 1e-4 of the reference, and its
    // rotation vector within 1e-4 of zero.
    const Eigen::Vector3d p = x.in.reference.p + 1e-4 * vector(), theta = 1e-4 * vector();
    for (int i = 0; i < 3; ++i) {
      x.follower.positions[i] = p[i];
      x.follower.positions[i + 3] = theta[i];
    }
    for (int i = 0; i < 6; ++i) {
      x.follower.velocities[i] = 0.1 * unit(random);
      x.follower.accelerations[i] = 0.5 * unit(random);
    }
    // The target is turned from the reference by a rotation vector with components of up to 0.1,
    // and moved by up to 0.05 per axis.
    const Eigen::Vector4d q = model::quaternion_of(model::exp_rotation(0.1 * vector()) * x.in.reference.R);
    const Eigen::Vector3d t = x.in.reference.p + 0.05 * vector();
    x.follower.target = {t[0], t[1], t[2], q[0], q[1], q[2], q[3]};
  }
  return out;
}

void run(const model::NativeBackend& model, ArmModel arm, benchmark::State& bench) {
  const std::vector<Input> pool = inputs(model);
  // Starting at 1e300 means the first run's time always replaces the initial value.
  std::vector<double> best(kCycles, 1e300);
  double worst_raw = 0, sink = 0;
  for (auto _ : bench) {
    for (int r = 0; r < kRuns; ++r) {
      // A fresh state in each run means every run sees the same sequence of states, so the three
      // timings of cycle n measure the same work.
      RestartState state(arm_spec(arm).joint_range, 0.05, 0.001,
                         cartesian_axis_limits({0.3, 0.5, 20.0}, {0.5, 1.0, 20.0}));
      for (int n = 0; n < kCycles; ++n) {
        const Input& x = pool[static_cast<std::size_t>(n) % kInputs];
        const auto begin = std::chrono::steady_clock::now();
        const model::RigidTransform goal = restart_step(state, x.follower, x.in, model);
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
        // Summing the results keeps `restart_step` from being optimised away; `DoNotOptimize`
        // below consumes the sum.
        sink += goal.p[0] + state.replacement().velocities[0];
        best[n] = std::min(best[n], us);
        worst_raw = std::max(worst_raw, us);
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  double sum = 0;
  for (const double b : best) sum += b;
  bench.counters["mean_us"] = sum / kCycles;
  // The worst of the per-cycle minima, so it leaves out preemptions that did not occur in all
  // three runs.
  bench.counters["worst_us"] = *std::max_element(best.begin(), best.end());
  bench.counters["worst_raw_us"] = worst_raw;
}

void BM_RestartStepBlockedZk1(benchmark::State& bench) {
  // A static model is built once. `Iterations(1)` runs the loop body once in any case.
  static const model::NativeBackend model = model::NativeBackend::builtin_zk1();
  run(model, ArmModel::ZK1, bench);
}
BENCHMARK(BM_RestartStepBlockedZk1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RestartStepBlockedZk2(benchmark::State& bench) {
  static const model::NativeBackend model = *model::NativeBackend::from_urdf(sim::zk2_description());
  run(model, ArmModel::ZK2, bench);
}
BENCHMARK(BM_RestartStepBlockedZk2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex
