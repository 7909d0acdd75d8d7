// The joint generator against ruckig on the same inputs, in the same run: seven axes, ZK2 budget
// (0.2 of the joint table), positions and targets inside the ZK2 joint range, one 0.001 s cycle,
// ruckig with time synchronisation stepping with `update`. Ratios are korvex / ruckig.
//
// The machine may be shared, so the two peers are timed alternately and a preemption is kept out
// of the figures: a situation reports its fastest batch, a random step its fastest of three runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <ruckig/ruckig.hpp>
#include <vector>

#include "korvex/robot/target_control/otg.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex {
namespace {

constexpr double kDt = 0.001;
using Joints = std::array<double, 7>;
using Clock = std::chrono::steady_clock;

const std::array<OtgLimits, 7>& budget() {
  static const auto limits = joint_budget(ArmModel::ZK2, 0.2);
  return limits;
}

JointOtg korvex_at(const Joints& q) { return *JointOtg::create(budget(), q, true); }

struct Peer {
  ruckig::Ruckig<7> otg{kDt};
  ruckig::InputParameter<7> input;
  ruckig::OutputParameter<7> output;

  explicit Peer(const Joints& q) {
    input.synchronization = ruckig::Synchronization::Time;
    for (std::size_t i = 0; i < 7; ++i) {
      input.max_velocity[i] = budget()[i].max_velocity;
      input.max_acceleration[i] = budget()[i].max_acceleration;
      input.max_jerk[i] = budget()[i].max_jerk;
    }
    set_state(q, {}, {});
    input.target_position = q;
  }
  void set_state(const Joints& p, const Joints& v, const Joints& a) {
    input.current_position = p;
    input.current_velocity = v;
    input.current_acceleration = a;
  }
  // Continues from where the last update left.
  ruckig::Result step() {
    const ruckig::Result r = otg.update(input, output);
    output.pass_to_input(input);
    return r;
  }
};

// A state inside the ZK2 range and budget, and a target inside the range.
struct RandomCase {
  Joints p, v, a, target;
};

class Cases {
 public:
  explicit Cases(std::uint64_t seed) : rng_(seed) {}
  Joints inside_range() {
    const JointRange& r = joint_range(ArmModel::ZK2);
    Joints q;
    for (std::size_t i = 0; i < 7; ++i) q[i] = std::uniform_real_distribution<double>(r.lower[i], r.upper[i])(rng_);
    return q;
  }
  RandomCase next() {
    RandomCase c{inside_range(), {}, {}, inside_range()};
    for (std::size_t i = 0; i < 7; ++i) {
      c.v[i] = budget()[i].max_velocity * unit_(rng_);
      c.a[i] = budget()[i].max_acceleration * unit_(rng_);
    }
    return c;
  }

 private:
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{-1, 1};
};

const Joints kHome{0, -0.3, 0, -2.2, 0, 2.0, 0.8};
const Joints kFar{1.2, 0.4, -0.9, -1.1, 1.5, 3.1, -1.0};

Joints moving_target(double t) {
  Joints x;
  for (std::size_t i = 0; i < 7; ++i) x[i] = kHome[i] + 0.5 * std::sin(0.7 * t + double(i)) + 0.1 * std::sin(9.0 * t * i);
  return x;
}

// Runs the two peers' cycles in alternating batches; reports each one's fastest batch mean.
template <class KorvexCycle, class PeerCycle>
void alternate(benchmark::State& state, KorvexCycle korvex, PeerCycle peer) {
  constexpr int kBatch = 500, kBatches = 40;
  auto batch = [](auto& cycle) {
    const auto t0 = Clock::now();
    for (int n = 0; n < kBatch; ++n) cycle();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBatch;
  };
  double best_k = std::numeric_limits<double>::infinity(), best_r = best_k;
  for (auto _ : state) {
    for (int b = 0; b < kBatches; ++b) {
      best_k = std::min(best_k, batch(korvex));
      best_r = std::min(best_r, batch(peer));
    }
  }
  state.counters["korvex_ns"] = best_k;
  state.counters["ruckig_ns"] = best_r;
  state.counters["ratio"] = best_k / best_r;
}

// Both at rest on their target. ruckig samples its cached trajectory (its input does not change).
void BM_StepAtRestOnTarget(benchmark::State& state) {
  JointOtg g = korvex_at(kHome);
  Peer r(kHome);
  alternate(
      state, [&] { benchmark::DoNotOptimize(g.step(kDt)); }, [&] { benchmark::DoNotOptimize(r.step()); });
}
BENCHMARK(BM_StepAtRestOnTarget)->Iterations(1);

// The first cycle towards a far target from rest; both plan anew every time.
void BM_StepFarTargetFromRest(benchmark::State& state) {
  JointOtg start = korvex_at(kHome);
  (void)start.set_targets(kFar);
  Peer r(kHome);
  r.input.target_position = kFar;
  alternate(
      state,
      [&] {
        JointOtg g = start;
        benchmark::DoNotOptimize(g.step(kDt));
      },
      [&] {
        r.otg.reset();
        benchmark::DoNotOptimize(r.otg.update(r.input, r.output));
      });
}
BENCHMARK(BM_StepFarTargetFromRest)->Iterations(1);

// A streamed target that moves every cycle; both plan anew every cycle.
void BM_StepMovingTarget(benchmark::State& state) {
  JointOtg g = korvex_at(kHome);
  Peer r(kHome);
  double tk = 0, tr = 0;
  alternate(
      state,
      [&] {
        tk += kDt;
        (void)g.set_targets(moving_target(tk));
        benchmark::DoNotOptimize(g.step(kDt));
      },
      [&] {
        tr += kDt;
        r.input.target_position = moving_target(tr);
        benchmark::DoNotOptimize(r.step());
      });
}
BENCHMARK(BM_StepMovingTarget)->Iterations(1);

struct Spread {
  double mean, p99, worst;
};

Spread spread_of(std::vector<double>& us) {
  double total = 0;
  for (double x : us) total += x;
  const std::size_t at = us.size() * 99 / 100;
  std::nth_element(us.begin(), us.begin() + at, us.end());
  const double p99 = us[at];
  return {total / us.size(), p99, *std::max_element(us.begin(), us.end())};
}

// A step's fastest of three runs from the same state, so that a preemption does not pass for its cost.
template <class Call>
double fastest_of_three(Call&& call) {
  double best = std::numeric_limits<double>::infinity();
  for (int run = 0; run < 3; ++run) best = std::min(best, call());
  return best;
}

template <class Step>
double timed_us(Step&& step) {
  const auto t0 = Clock::now();
  step();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void report_steps(benchmark::State& state, std::vector<double>& korvex_us, std::vector<double>& ruckig_us) {
  const Spread k = spread_of(korvex_us), p = spread_of(ruckig_us);
  state.counters["korvex_mean_us"] = k.mean;
  state.counters["korvex_p99_us"] = k.p99;
  state.counters["korvex_worst_us"] = k.worst;
  state.counters["ruckig_mean_us"] = p.mean;
  state.counters["ruckig_p99_us"] = p.p99;
  state.counters["ruckig_worst_us"] = p.worst;
  state.counters["ratio_mean"] = k.mean / p.mean;
  state.counters["ratio_p99"] = k.p99 / p.p99;
  state.counters["ratio_worst"] = k.worst / p.worst;
}

// The moving target again, each step timed on its own.
void BM_MovingTargetSteps(benchmark::State& state) {
  constexpr int kSteps = 20000;
  std::vector<double> korvex_us(kSteps), ruckig_us(kSteps);
  for (auto _ : state) {
    JointOtg g = korvex_at(kHome);
    Peer r(kHome);
    for (int n = 0; n < kSteps; ++n) {
      const Joints target = moving_target((n + 1) * kDt);
      (void)g.set_targets(target);
      JointOtg next = g;
      korvex_us[n] = fastest_of_three([&] {
        next = g;
        return timed_us([&] { benchmark::DoNotOptimize(next.step(kDt)); });
      });
      g = next;
      // The input changed, so ruckig plans anew; the runs after the first are told to.
      r.input.target_position = target;
      ruckig_us[n] = fastest_of_three([&] {
        r.otg.reset();
        return timed_us([&] { benchmark::DoNotOptimize(r.otg.update(r.input, r.output)); });
      });
      r.output.pass_to_input(r.input);
    }
  }
  report_steps(state, korvex_us, ruckig_us);
}
BENCHMARK(BM_MovingTargetSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100 000 re-plans from a random state towards a random target: both plan anew every step.
void BM_RandomSteps(benchmark::State& state) {
  constexpr int kSteps = 100000;
  std::vector<double> korvex_us(kSteps), ruckig_us(kSteps);
  int ruckig_errors = 0;
  for (auto _ : state) {
    Cases cases(42);
    JointOtg g = korvex_at(kHome);
    Peer r(kHome);
    for (int n = 0; n < kSteps; ++n) {
      const RandomCase c = cases.next();
      korvex_us[n] = fastest_of_three([&] {
        JointOtg next = g;
        const auto t0 = Clock::now();
        (void)next.set_state(c.p, c.v, c.a);
        (void)next.set_targets(c.target);
        benchmark::DoNotOptimize(next.step(kDt));
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      });
      r.set_state(c.p, c.v, c.a);
      r.input.target_position = c.target;
      ruckig::Result result{};
      ruckig_us[n] = fastest_of_three([&] {
        r.otg.reset();
        const auto t0 = Clock::now();
        result = r.otg.update(r.input, r.output);
        benchmark::DoNotOptimize(result);
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      });
      ruckig_errors += result < 0;
    }
  }
  report_steps(state, korvex_us, ruckig_us);
  state.counters["ruckig_errors"] = ruckig_errors;
}
BENCHMARK(BM_RandomSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

// Rest-to-rest moves: cycles until korvex lands at rest on the target, against ruckig's duration.
void BM_MoveDurations(benchmark::State& state) {
  constexpr int kMoves = 150, kMaxCycles = 60000;
  std::vector<double> ratios;
  int unfinished = 0;
  for (auto _ : state) {
    Cases cases(7);
    ratios.clear();
    for (int m = 0; m < kMoves; ++m) {
      const Joints from = cases.inside_range(), to = cases.inside_range();
      JointOtg g = korvex_at(from);
      (void)g.set_targets(to);
      int cycles = 0;
      auto landed = [&] {
        for (std::size_t i = 0; i < 7; ++i) {
          const OtgAxis& a = g.axis(i);
          if (a.position != a.target || a.velocity != 0 || a.acceleration != 0) return false;
        }
        return true;
      };
      while (!landed() && cycles < kMaxCycles) {
        g.step(kDt);
        ++cycles;
      }
      unfinished += !landed();
      Peer r(from);
      r.input.target_position = to;
      ruckig::Trajectory<7> trajectory;
      if (r.otg.calculate(r.input, trajectory) < 0) continue;
      ratios.push_back(cycles * kDt / trajectory.get_duration());
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["moves"] = double(ratios.size());
  state.counters["duration_ratio_median"] = ratios.empty() ? NAN : ratios[ratios.size() / 2];
  state.counters["duration_ratio_worst"] = ratios.empty() ? NAN : ratios.back();
  state.counters["duration_ratio_best"] = ratios.empty() ? NAN : ratios.front();
  state.counters["korvex_unfinished"] = unfinished;
}
BENCHMARK(BM_MoveDurations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvex
