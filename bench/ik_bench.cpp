// One Cartesian IK solve with the default options, on both situations the Cartesian controller meets:
// a goal one generator step ahead of the previous joint goal along a smooth random joint path, and goals
// out of reach with joints on their bounds (a joint held at its margin and asked every call to go
// further, then far goals that change now and then). Mean and worst over 100 000 calls of each.
// The runs are deterministic, so each is repeated three times and each call's fastest run counts: a
// preemption by another process does not pass for a call's cost. `worst_raw_us` includes them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "korvex/model/kinematics.hpp"
#include "korvex/model/rotation.hpp"
#include "korvex/robot/target_control/ik/ik.hpp"
#include "sim/description.hpp"

namespace korvex {
namespace {

constexpr int kCalls = 100000;
constexpr int kRuns = 3;
constexpr double kDt = 0.001;
const Vec7 kReady{0.0, -0.3, 0.0, -2.0, 0.0, 1.9, 0.8};
const Pose kTool = model::pose_of(model::RigidTransform{model::exp_rotation({0, 0, -0.785}), {0, 0, 0.1034}});

const model::NativeBackend& zk2() {
  static const model::NativeBackend model = *model::NativeBackend::from_urdf(sim::zk2_description());
  return model;
}

model::RigidTransform ee(const Vec7& q) { return model::transform_of(zk2().ee_pose(q, kTool)); }

template <class F>
double timed(F&& call) {
  const auto begin = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
}

// `run` fills one duration per call [us].
template <class Run>
void measure(benchmark::State& bench, Run run) {
  std::vector<double> best(kCalls, 1e300), us(kCalls);
  double worst_raw = 0;
  for (auto _ : bench) {
    for (int r = 0; r < kRuns; ++r) {
      run(us);
      for (int n = 0; n < kCalls; ++n) {
        best[n] = std::min(best[n], us[n]);
        worst_raw = std::max(worst_raw, us[n]);
      }
    }
  }
  double sum = 0;
  for (const double b : best) sum += b;
  bench.counters["mean_us"] = sum / kCalls;
  bench.counters["worst_us"] = *std::max_element(best.begin(), best.end());
  bench.counters["worst_raw_us"] = worst_raw;
}

ik::CartesianIk anchored(const Vec7& q) {
  ik::CartesianIk ik(zk2(), ArmModel::ZK2, ImpedanceOptions::cartesian_defaults());
  ik.anchor(q, kTool, model::kIdentityPose, kReady);
  return ik;
}

// A joint path towards a new random configuration every 0.5 s at up to 1 rad/s; the goal is the pose
// of the path's next point.
void reachable_run(std::vector<double>& us) {
  const JointRange& range = arm_spec(ArmModel::ZK2).joint_range;
  std::mt19937 random(7);
  Vec7 path = kReady, towards = kReady;
  ik::CartesianIk ik = anchored(path);
  double sink = 0;
  for (int n = 0; n < kCalls; ++n) {
    if (n % 500 == 0)
      for (std::size_t j = 0; j < 7; ++j)
        towards[j] = std::uniform_real_distribution(range.lower[j] + 0.4, range.upper[j] - 0.4)(random);
    for (std::size_t j = 0; j < 7; ++j) path[j] += std::clamp(towards[j] - path[j], -kDt, kDt);
    const model::RigidTransform goal = ee(path);
    us[n] = timed([&] { sink += ik.solve(goal)[0]; });
  }
  benchmark::DoNotOptimize(sink);
}

void out_of_reach_run(std::vector<double>& us) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Vec7 q0 = kReady;
  q0[0] = arm_spec(ArmModel::ZK2).joint_range.upper[0] - ImpedanceOptions::cartesian_defaults().joint_position_margin;
  ik::CartesianIk ik = anchored(q0);
  model::RigidTransform far;
  double sink = 0;
  for (int n = 0; n < kCalls; ++n) {
    model::RigidTransform goal;
    if (n < kCalls / 2) {
      Vec7 beyond = ik.q();
      beyond[0] += 0.01;
      goal = ee(beyond);
    } else {
      if (n % 1000 == 0) {
        const Eigen::Vector3d axis = Eigen::Vector3d(unit(random), unit(random), unit(random)).normalized();
        const model::RigidTransform start = ee(ik.q());
        far = {model::exp_rotation(3.0 * axis) * start.R,
               start.p + 1.5 * Eigen::Vector3d(unit(random), unit(random), unit(random)).normalized()};
      }
      goal = far;
    }
    us[n] = timed([&] { sink += ik.solve(goal)[0]; });
  }
  benchmark::DoNotOptimize(sink);
}

void BM_IkReachableStepAhead(benchmark::State& bench) { measure(bench, reachable_run); }
BENCHMARK(BM_IkReachableStepAhead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IkOutOfReachOnBounds(benchmark::State& bench) { measure(bench, out_of_reach_run); }
BENCHMARK(BM_IkOutOfReachOnBounds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex
