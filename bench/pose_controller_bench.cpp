// One Cartesian impedance controller cycle (measured pose, follower with the six-axis generator, inverse
// kinematics, restart bookkeeping, model terms, impedance law, envelope) over 100 000 random robot states,
// each cycle timed on its own; reports the mean, p99 and worst. Three controllers get the same inputs and
// stay in step, and each cycle's fastest of the three counts, so that a preemption by another process
// does not pass for a cycle's cost; `worst_raw_us` includes preemptions.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "controller_cycles.hpp"
#include "korvex/model/kinematics.hpp"
#include "korvex/model/rotation.hpp"
#include "korvex/robot/target_control/torque/pose.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex {
namespace {

using bench::kRuns;

void BM_PoseControllerCycle(benchmark::State& st) {
  const bool project = st.range(0) != 0;
  const auto model = bench::zk2_model();
  CartesianTargetOptions options;
  options.max_deviation = 100.0;  // random states must not freeze the follower
  options.max_angular_deviation = 100.0;
  options.backend.impedance->project_joint_gains = project;
  options.backend.impedance->velocity_feedforward = project;
  if (project) options.backend.impedance->velocity_feedforward_cutoff = 30.0;
  const Pose tool{0.7071, -0.7071, 0, 0, 0.7071, 0.7071, 0, 0, 0, 0, 1, 0, 0, 0, 0.1034, 1};

  bench::ArmWalk walk(joint_range(ArmModel::ZK2));
  for (auto _ : st) {
    std::array<TargetShared, kRuns> shared;
    std::vector<PoseImpedanceController> controllers;
    for (TargetShared& s : shared) {
      s.tuning.write(tuning_values_of(*options.backend.impedance, options.limits, options.rotation_limits));
      controllers.push_back(*PoseImpedanceController::create(options, ArmModel::ZK2, model, s, FirstCycleSender(s)));
    }
    RobotState state{};
    bench::set_tool_and_load(state, tool);
    for (std::size_t i = 0; i < 7; ++i) state.q[i] = walk.in_range(i, -0.5);
    state.O_T_EE = model->ee_pose(state.q, tool);

    bench::time_cycles(
        st, shared, controllers, state, walk,
        [&] {  // some out of reach
          Vec7 q;
          for (std::size_t i = 0; i < 7; ++i) q[i] = walk.in_range(i, -0.05);
          const model::RigidTransform X = model::transform_of(model->ee_pose(q, tool));
          const Eigen::Vector4d r = model::quaternion_of(X.R).normalized();
          return TargetValues{X.p[0] * 1.3, X.p[1] * 1.3, X.p[2], r[0], r[1], r[2], r[3]};
        },
        [&](RobotState& s) { s.O_T_EE = model->ee_pose(s.q, tool); });
  }
}
BENCHMARK(BM_PoseControllerCycle)->ArgName("project")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex
