// Cost of one trajectory-generator cycle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "korvex/robot/target_control/cartesian.hpp"
#include "korvex/robot/target_control/otg.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex {
namespace {

constexpr double kDt = 0.001;

JointOtg joint_generator(const std::array<double, 7>& q) {
  return *JointOtg::create(joint_budget(ArmModel::ZK2, 0.2), q, true);
}

void BM_JointStepAtRestOnTarget(benchmark::State& state) {
  auto g = joint_generator({0, -0.3, 0, -2.2, 0, 2.0, 0.8});
  for (auto _ : state) benchmark::DoNotOptimize(g.step(kDt));
}
BENCHMARK(BM_JointStepAtRestOnTarget);

// First cycle towards a far target: every axis bisects and all but the longest are stretched.
void BM_JointStepFarTargetFromRest(benchmark::State& state) {
  auto start = joint_generator({0, -0.3, 0, -2.2, 0, 2.0, 0.8});
  (void)start.set_targets({1.2, 0.4, -0.9, -1.1, 1.5, 3.1, -1.0});
  for (auto _ : state) {
    JointOtg g = start;
    benchmark::DoNotOptimize(g.step(kDt));
  }
}
BENCHMARK(BM_JointStepFarTargetFromRest);

// The target moves every cycle, as a streamed target does.
void BM_JointStepMovingTarget(benchmark::State& state) {
  auto g = joint_generator({0, -0.3, 0, -2.2, 0, 2.0, 0.8});
  double t = 0;
  for (auto _ : state) {
    t += kDt;
    std::array<double, 7> target;
    for (std::size_t i = 0; i < 7; ++i) target[i] = 0.5 * std::sin(0.7 * t + double(i)) + 0.1 * std::sin(9.0 * t * i);
    (void)g.set_targets(target);
    benchmark::DoNotOptimize(g.step(kDt));
  }
}
BENCHMARK(BM_JointStepMovingTarget);

// One Cartesian cycle: map (target, reference), reset the positions, step; the target circles.
void BM_CartesianStep(benchmark::State& state) {
  auto g = *CartesianOtg::create(cartesian_axis_limits({0.3, 0.5, 20}, {0.5, 1.0, 20}), {0.4, 0, 0.3, 0, 0, 0}, true);
  std::array<double, 7> reference{0.4, 0, 0.3, 1, 0, 0, 0};
  double t = 0;
  for (auto _ : state) {
    t += kDt;
    const double half = 0.2 * std::sin(t) / 2;
    const std::array<double, 7> target{0.4 + 0.1 * std::cos(t), 0.1 * std::sin(t), 0.3, std::cos(half), 0,
                                       std::sin(half), 0};
    const auto c = cartesian_coordinates(target, reference);
    (void)g.set_state(c.reference, g.velocities(), g.accelerations());
    (void)g.set_targets(c.target);
    const auto p = g.step(kDt);
    reference[0] = p[0], reference[1] = p[1], reference[2] = p[2];
    benchmark::DoNotOptimize(reference);
  }
}
BENCHMARK(BM_CartesianStep);

// 100 000 steps from random reachable states towards random targets, each timed on its own;
// reports the mean and the worst step seen. A step is timed three times from the same state and
// its fastest run counts, so that a preemption by another process does not pass for the step's
// cost; `worst_raw_us` is the worst single run, preemptions included.
void BM_JointRandomSteps(benchmark::State& state) {
  constexpr int kSteps = 100000;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> every(1, 400);
  for (auto _ : state) {
    auto g = joint_generator({0, -0.3, 0, -2.2, 0, 2.0, 0.8});
    double total = 0, worst = 0, worst_raw = 0;
    for (int n = 0; n < kSteps; ++n) {
      if (every(rng) == 1) {  // a new random target now and then, mid-motion
        std::array<double, 7> target;
        for (double& x : target) x = 2 * unit(rng);
        (void)g.set_targets(target);
      }
      double best = std::numeric_limits<double>::infinity();
      JointOtg next = g;
      for (int run = 0; run < 3; ++run) {
        next = g;
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(next.step(kDt));
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, us);
        worst_raw = std::max(worst_raw, us);
      }
      g = next;
      total += best;
      worst = std::max(worst, best);
    }
    state.counters["mean_us"] = total / kSteps;
    state.counters["worst_us"] = worst;
    state.counters["worst_raw_us"] = worst_raw;
  }
}
BENCHMARK(BM_JointRandomSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex
