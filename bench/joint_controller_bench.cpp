// One joint impedance controller cycle (follower, envelope, model terms, impedance law) over 100 000
// random robot states, each cycle timed on its own; reports the mean, p99 and worst. Three controllers
// get the same inputs and stay in step, and each cycle's fastest of the three counts, so that a
// preemption by another process does not pass for a cycle's cost; `worst_raw_us` includes preemptions.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "controller_cycles.hpp"
#include "korvex/robot/target_control/torque/joint.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex {
namespace {

using bench::kRuns;

void BM_JointControllerCycle(benchmark::State& st) {
  const bool project = st.range(0) != 0;
  const auto model = bench::zk2_model();
  JointTargetOptions options;
  options.max_deviation = 100.0;  // random states must not freeze the follower
  options.backend.impedance->project_joint_gains = project;
  options.backend.impedance->velocity_feedforward = project;

  bench::ArmWalk walk(joint_range(ArmModel::ZK2));
  for (auto _ : st) {
    std::array<TargetShared, kRuns> shared;
    std::vector<JointImpedanceController> controllers;
    for (TargetShared& s : shared)
      controllers.push_back(*JointImpedanceController::create(joint_budget(ArmModel::ZK2, 0.2), options, ArmModel::ZK2,
                                                              model, s, FirstCycleSender(s)));
    RobotState state{};
    bench::set_tool_and_load(state, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0.1034, 1});
    for (std::size_t i = 0; i < 7; ++i) state.q[i] = walk.in_range(i, -0.5);

    bench::time_cycles(
        st, shared, controllers, state, walk,
        [&] {
          TargetValues target;
          for (std::size_t i = 0; i < 7; ++i) target[i] = walk.in_range(i, -0.05);
          return target;
        },
        [](RobotState&) {});
  }
}
BENCHMARK(BM_JointControllerCycle)->ArgName("project")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex
