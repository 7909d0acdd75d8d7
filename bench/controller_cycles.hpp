// What the joint and Cartesian impedance controller benches share: the random walk of the arm's joints
// that feeds them, and the timing of kCycles cycles of kRuns controllers kept in step, each cycle's
// fastest of the kRuns counting, so that a preemption by another process does not pass for a cycle's cost.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "korvex/model/native_backend.hpp"
#include "korvex/robot/target_control/mailbox.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"
#include "sim/description.hpp"

namespace korvex::bench {

inline constexpr int kCycles = 100000;
inline constexpr int kRuns = 3;

inline std::shared_ptr<const model::NativeBackend> zk2_model() {
  return std::make_shared<const model::NativeBackend>(*model::NativeBackend::from_urdf(sim::zk2_description()));
}

// Joints inside, and a little past, the arm's limits, from a fixed seed.
class ArmWalk {
 public:
  explicit ArmWalk(const JointRange& range) : range_(range) {}

  // Joint i drawn uniformly from its range widened by `widen` on each side (narrowed where negative).
  double in_range(std::size_t i, double widen) {
    return range_.lower[i] - widen + (range_.upper[i] - range_.lower[i] + 2 * widen) * unit_(rng_);
  }

  // A new target now and then, mid-motion.
  bool new_target(int cycle) { return cycle > 0 && every_(rng_) == 1; }

  // A random step of each joint, kept within 0.05 rad past its limits, and a random velocity.
  void step(RobotState& state) {
    for (std::size_t i = 0; i < 7; ++i) {
      state.q[i] = std::clamp(state.q[i] + 0.02 * (unit_(rng_) - 0.5), range_.lower[i] - 0.05, range_.upper[i] + 0.05);
      state.dq[i] = 4.0 * (unit_(rng_) - 0.5);
    }
  }

 private:
  const JointRange& range_;
  std::mt19937_64 rng_{42};
  std::uniform_real_distribution<double> unit_{0, 1};
  std::uniform_int_distribution<int> every_{1, 400};
};

// The end effector and load of every bench state.
inline void set_tool_and_load(RobotState& state, const Pose& F_T_EE) {
  state.F_T_EE = F_T_EE;
  state.m_total = 0.73;
  state.F_x_Ctotal = {-0.01, 0, 0.03};
  state.I_total = {0.001, 0, 0, 0, 0.0025, 0, 0, 0, 0.0017};
}

// Times kCycles cycles of the controllers, all on the same inputs; `next_target()` gives a new target when
// the walk asks for one, `measured(state)` fills what the arm would measure after each step. Reports the
// mean, p99 and worst of the fastest per cycle, and `worst_raw_us` with preemptions.
template <class Controller, class NextTarget, class Measured>
void time_cycles(benchmark::State& st, std::array<TargetShared, kRuns>& shared, std::vector<Controller>& controllers,
                 RobotState& state, ArmWalk& walk, NextTarget next_target, Measured measured) {
  std::vector<double> best(kCycles);
  double worst_raw = 0;
  for (int n = 0; n < kCycles; ++n) {
    if (walk.new_target(n)) {
      const TargetValues target = next_target();
      for (TargetShared& s : shared) s.target.write(target);
    }
    walk.step(state);
    measured(state);
    state.time += 1;
    double fastest = std::numeric_limits<double>::infinity();
    for (Controller& c : controllers) {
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

}  // namespace korvex::bench
