// One Cartesian impedance controller cycle (measured pose, follower with the six-axis generator, inverse
// kinematics, restart bookkeeping, model terms, impedance law, envelope) over 100 000 random robot states,
// each cycle timed on its own; reports the mean, p99 and worst. Three controllers get the same inputs and
// stay in step, and each cycle's fastest of the three counts, so that a preemption by another process
// does not pass for a cycle's cost; `worst_raw_us` includes preemptions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "korvex/model/kinematics.hpp"
#include "korvex/model/native_backend.hpp"
#include "korvex/model/rotation.hpp"
#include "korvex/robot/target_control/torque/pose.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"
#include "sim/description.hpp"

namespace korvex {
namespace {

constexpr int kCycles = 100000;
constexpr int kRuns = 3;

void BM_PoseControllerCycle(benchmark::State& st) {
  const bool project = st.range(0) != 0;
  const auto model =
      std::make_shared<const model::NativeBackend>(*model::NativeBackend::from_urdf(sim::zk2_description()));
  const JointRange& range = joint_range(ArmModel::ZK2);
  CartesianTargetOptions options;
  options.max_deviation = 100.0;  // random states must not freeze the follower
  options.max_angular_deviation = 100.0;
  options.backend.impedance->project_joint_gains = project;
  options.backend.impedance->velocity_feedforward = project;
  if (project) options.backend.impedance->velocity_feedforward_cutoff = 30.0;
  const Pose tool{0.7071, -0.7071, 0, 0, 0.7071, 0.7071, 0, 0, 0, 0, 1, 0, 0, 0, 0.1034, 1};

  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> every(1, 400);
  const auto in_range = [&](std::size_t i, double widen) {
    return range.lower[i] - widen + (range.upper[i] - range.lower[i] + 2 * widen) * unit(rng);
  };

  for (auto _ : st) {
    std::array<TargetShared, kRuns> shared;
    std::vector<PoseImpedanceController> controllers;
    for (TargetShared& s : shared) {
      s.tuning.write(tuning_values_of(*options.backend.impedance, options.limits, options.rotation_limits));
      controllers.push_back(*PoseImpedanceController::create(options, ArmModel::ZK2, model, s, FirstCycleSender(s)));
    }
    RobotState state{};
    state.F_T_EE = tool;
    state.m_total = 0.73;
    state.F_x_Ctotal = {-0.01, 0, 0.03};
    state.I_total = {0.001, 0, 0, 0, 0.0025, 0, 0, 0, 0.0017};
    for (std::size_t i = 0; i < 7; ++i) state.q[i] = in_range(i, -0.5);
    state.O_T_EE = model->ee_pose(state.q, tool);

    std::vector<double> best(kCycles);
    double worst_raw = 0;
    for (int n = 0; n < kCycles; ++n) {
      if (n > 0 && every(rng) == 1) {  // a new target now and then, mid-motion, some out of reach
        Vec7 q;
        for (std::size_t i = 0; i < 7; ++i) q[i] = in_range(i, -0.05);
        const model::RigidTransform X = model::transform_of(model->ee_pose(q, tool));
        const Eigen::Vector4d r = model::quaternion_of(X.R).normalized();
        const TargetValues target{X.p[0] * 1.3, X.p[1] * 1.3, X.p[2], r[0], r[1], r[2], r[3]};
        for (TargetShared& s : shared) s.target.write(target);
      }
      for (std::size_t i = 0; i < 7; ++i) {
        state.q[i] = std::clamp(state.q[i] + 0.02 * (unit(rng) - 0.5), range.lower[i] - 0.05, range.upper[i] + 0.05);
        state.dq[i] = 4.0 * (unit(rng) - 0.5);
      }
      state.O_T_EE = model->ee_pose(state.q, tool);
      state.time += 1;
      double fastest = std::numeric_limits<double>::infinity();
      for (PoseImpedanceController& c : controllers) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(c(state, 1));
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        fastest = std::min(fastest, us);
        worst_raw = std::max(worst_raw, us);
      }
      best[static_cast<std::size_t>(n)] = fastest;
    }
    double total = 0;
    for (const double us : best) total += us;
    std::sort(best.begin(), best.end());
    st.counters["mean_us"] = total / kCycles;
    st.counters["p99_us"] = best[static_cast<std::size_t>(0.99 * (kCycles - 1))];
    st.counters["worst_us"] = best.back();
    st.counters["worst_raw_us"] = worst_raw;
  }
}
BENCHMARK(BM_PoseControllerCycle)->ArgName("project")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex
